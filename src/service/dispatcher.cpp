/*
 * Turns one request into exactly one reply. handle looks up the printer and parses the payload,
 * perform branches on the command kind, print checks copies and submits a job to the printer's
 * worker, and render runs template rendering on the blocking pool and maps its failures to
 * replies. Each command reads the template store from the cell once and keeps that snapshot for
 * the rest of its work. template_infos and base64 build parts of the templates list and render
 * results.
 */
#include "service/dispatcher.hpp"

#include <asio/co_spawn.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <exception>

#include "render/layout.hpp"
#include "worker/worker_json.hpp"

namespace tp::service {
namespace {

using mqtt::Reply;
namespace replies = mqtt::replies;

// The printer status document as a reply result: the same members, in
// ascending name order.
nlohmann::json sorted(const nlohmann::ordered_json& doc) {
  // nlohmann::json keeps object members in a sorted map, so copying each member across is what
  // puts them in ascending name order.
  nlohmann::json out = nlohmann::json::object();
  for (const auto& [key, value] : doc.items())
    out[key] = nlohmann::json(value);
  return out;
}

}  // namespace

std::vector<mqtt::TemplateInfo> template_infos(const TemplateStore& store) {
  std::vector<mqtt::TemplateInfo> out;
  // Origin is Local when the loaded template has a file path and Bundled otherwise; entries follow
  // the order store.list() yields them.
  for (const auto& loaded : store.list()) {
    const Template& doc = loaded->document;
    out.push_back(mqtt::TemplateInfo{
        .id = doc.id,
        .version = doc.version,
        .description = doc.description,
        .hash = loaded->hash,
        .origin = loaded->path ? mqtt::TemplateOrigin::Local : mqtt::TemplateOrigin::Bundled,
        .required = doc.required,
    });
  }
  return out;
}

std::string base64(std::span<const std::uint8_t> bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Four characters per started group of three bytes: 4 input bytes reserve (4 + 2) / 3 × 4 = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // Each full group of three bytes becomes a 24-bit value, split into four 6-bit alphabet indexes,
  // high bits first.
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t v = bytes[i] << 16 | bytes[i + 1] << 8 | bytes[i + 2];
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // One leftover byte gives two characters and "==", two give three characters and "="; for 4
  // input bytes the loop writes 4 characters and this tail 4 more.
  if (std::size_t rest = bytes.size() - i; rest > 0) {
    std::uint32_t v = bytes[i] << 16 | (rest == 2 ? bytes[i + 1] << 8 : 0);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

asio::awaitable<Reply> Dispatcher::handle(mqtt::IncomingRequest request) const {
  auto printer = printers_.find(request.printer);
  // An unknown printer id is answered before the payload is parsed, so a bad payload sent to a
  // missing printer still reports the printer.
  if (printer == printers_.end()) co_return replies::unknown_printer(request.printer);
  auto command = mqtt::parse_request(request.payload);
  if (!command) co_return std::move(command.error());
  try {
    co_return co_await perform(printer->first, printer->second, request.request_id,
                               std::move(*command));
  } catch (const std::exception& e) {
    // Nothing below throws on purpose; if something does, the client still
    // gets its one reply.
    co_return replies::render_failed(std::string("request failed: ") + e.what());
  }
}

asio::awaitable<Reply> Dispatcher::perform(const std::string& printer_id,
                                           const PrinterEntry& printer,
                                           const std::string& request_id,
                                           mqtt::Command command) const {
  // A worker that returns no snapshot is reported as offline.
  if (std::holds_alternative<mqtt::command::Status>(command)) {
    auto snapshot = co_await printer.worker.status();
    if (!snapshot) co_return replies::printer_offline();
    co_return Reply::result(sorted(snapshot_json(*snapshot)));
  }

  if (std::holds_alternative<mqtt::command::TemplatesList>(command)) {
    auto store = templates_->get();
    co_return Reply::result(mqtt::templates_list_result(template_infos(*store)));
  }

  if (auto* render = std::get_if<mqtt::command::Render>(&command)) {
    auto loaded = templates_->get()->get(render->template_id);
    if (!loaded) co_return replies::template_not_found(render->template_id);
    // A null data member renders the template's sample data; either way the canvas is as wide as
    // this printer in dots.
    nlohmann::json data = render->data.is_null() ? loaded->document.sample : render->data;
    auto canvas = co_await this->render(loaded, std::move(data), printer.config.width_dots);
    if (!canvas) co_return std::move(canvas.error());
    auto png = canvas->to_png();
    if (!png) co_return replies::render_failed(png.error().message);
    co_return Reply::result(
        mqtt::render_result(canvas->width(), canvas->height(), base64(*png), render->template_id));
  }

  if (auto* cancel = std::get_if<mqtt::command::Cancel>(&command)) {
    auto removed = co_await printer.worker.cancel(cancel->job_id);
    // A cancel the worker cannot answer is reported as nothing removed.
    co_return Reply::result(mqtt::cancel_result(removed.value_or(false), cancel->job_id));
  }

  if (auto* test_page = std::get_if<mqtt::command::TestPage>(&command)) {
    auto snapshot = co_await printer.worker.status();
    // When the printer is offline, or a key is absent from its status, that field of the test page
    // data is null.
    nlohmann::json status = snapshot ? sorted(snapshot_json(*snapshot)) : nlohmann::json();
    nlohmann::json data = {{"printer_id", printer_id}};
    for (const char* key : {"vendor", "model", "firmware", "device", "usb", "paper"}) {
      data[key] = status.is_object() && status.contains(key) ? status[key] : nlohmann::json();
    }
    data["width_dots"] = printer.config.width_dots;
    data["service_version"] = mqtt::kServiceVersion;
    // Named before the co_await: g++ 12 destroys aggregate temporaries in a
    // co_await expression twice.
    mqtt::command::Print page{
        .template_id = "test-page",
        .data = std::move(data),
        .job_id = request_id,
        .copies = test_page->copies,
        .source = "test-page",
        .cut = std::nullopt,
    };
    // The test page uses the request id as its job id and the request's copies, so it passes the
    // same copy limit and queue as any print.
    co_return co_await print(printer, std::move(page));
  }

  // Every other alternative has returned above, so this is a Print; a job without its own id takes
  // the request id, which print dereferences.
  auto& request = std::get<mqtt::command::Print>(command);
  if (!request.job_id) request.job_id = request_id;
  co_return co_await print(printer, std::move(request));
}

asio::awaitable<Reply> Dispatcher::print(const PrinterEntry& printer,
                                         mqtt::command::Print request) const {
  // Copies must lie in 1..max_copies_; 0 is refused like an overlarge count.
  if (request.copies == 0 || request.copies > max_copies_) {
    co_return replies::copies_out_of_range(max_copies_);
  }
  auto loaded = templates_->get()->get(request.template_id);
  if (!loaded) co_return replies::template_not_found(request.template_id);
  auto canvas = co_await render(loaded, std::move(request.data), printer.config.width_dots);
  if (!canvas) co_return std::move(canvas.error());

  // Cut precedence: the request's value, then the template's, then the printer's configured
  // default.
  Cut cut = request.cut.value_or(loaded->document.cut.value_or(printer.config.cut));
  const std::string job_id = *request.job_id;
  Job job{
      .job_id = job_id,
      .template_id = request.template_id,
      .source = std::move(request.source),
      .canvas = std::make_shared<const Canvas>(std::move(*canvas)),
      .copies = request.copies,
      .cut = cut,
  };
  auto outcome = co_await printer.worker.submit(std::move(job));
  // An empty result from submit, and any outcome that is neither Queued nor Duplicate, is answered
  // as a full queue.
  if (!outcome) co_return replies::queue_full();
  if (auto* queued = std::get_if<SubmitOutcome::Queued>(&outcome->value)) {
    co_return Reply::result(mqtt::queued_result(job_id, queued->ahead));
  }
  if (std::holds_alternative<SubmitOutcome::Duplicate>(outcome->value)) {
    co_return replies::duplicate_job(job_id);
  }
  co_return replies::queue_full();
}

asio::awaitable<std::expected<Canvas, Reply>> Dispatcher::render(
    std::shared_ptr<const LoadedTemplate> loaded, nlohmann::json data, std::uint32_t width) const {
  // The lambda holds its own copies of the template and font pointers and owns the data, so they
  // stay alive while it runs on the pool even if the store is swapped meanwhile.
  auto fonts = fonts_;
  // Rendering is CPU work: it runs on the blocking pool, with "now" taken
  // there just before it starts.
  auto job = [loaded, fonts, data = std::move(data),
              width]() -> asio::awaitable<std::expected<Canvas, RenderError>> {
    co_return render_template(*loaded, *fonts, data, width, std::chrono::system_clock::now());
  };
  std::expected<Canvas, RenderError> result;
  try {
    // An exception thrown inside the pooled coroutine is rethrown here through use_awaitable and
    // becomes a render_failed reply.
    result =
        co_await asio::co_spawn(render_pool_.get_executor(), std::move(job), asio::use_awaitable);
  } catch (const std::exception& e) {
    co_return std::unexpected(replies::render_failed(e.what()));
  }
  if (!result) {
    // Missing fields become an invalid-data reply; every other render error is a render failure.
    if (result.error().kind == RenderError::Kind::MissingFields) {
      co_return std::unexpected(replies::invalid_data(result.error().message));
    }
    co_return std::unexpected(replies::render_failed(result.error().message));
  }
  co_return std::move(*result);
}

}  // namespace tp::service
