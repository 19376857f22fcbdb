/*
 * Runs one printer worker as a coroutine on a strand. The coroutine alone owns the job queue, the
 * printer link and the last known status. Other coroutines reach it only through a Mailbox of
 * print, status and cancel commands, each answered over a one-shot reply channel, and the worker
 * reports snapshots and job events through an EventSender. Each round of run reconnects when due,
 * expires stale jobs, prints the head job when the printer is ready, runs a due status poll or one
 * command, and otherwise sleeps until the doorbell rings or its next wake time. WorkerHandle packs
 * commands through ask. WorkerTask cancels the coroutine and waits for its completion handler to
 * close a channel.
 */
#include "worker/worker.hpp"

#include <algorithm>
#include <atomic>
#include <deque>
#include <exception>
#include <map>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "escpos/escpos.hpp"
#include "logging/logging.hpp"
#include "worker/supervision.hpp"

namespace tp {
namespace {

using namespace std::chrono_literals;
using asio::experimental::awaitable_operators::operator||;
using Instant = Clock::Instant;

// Waits return their error code in a tuple instead of throwing, so cancellations and closed
// channels are checked by value.
constexpr auto kNoThrow = asio::experimental::as_tuple(asio::use_awaitable);
// Note for every coroutine here: g++ 12 destroys an aggregate temporary that is
// built inside a co_await expression twice, so such values are named first.
const logging::Logger kLog{"thermal_printer::worker"};

// ask creates these with capacity 1, so the single answer can be buffered without a receiver
// waiting.
template <typename T>
using ReplyChannel = asio::experimental::concurrent_channel<void(asio::error_code, T)>;

// The answering end of a one-shot reply. Dropping it unanswered closes the
// channel, so the asking side learns the worker is gone instead of waiting.
template <typename T>
class Reply {
 public:
  Reply() = default;
  explicit Reply(std::shared_ptr<ReplyChannel<T>> channel) : channel_(std::move(channel)) {}
  Reply(Reply&&) noexcept = default;
  Reply& operator=(Reply&&) = delete;
  // An unanswered reply closes its channel, so ask's async_receive fails and returns
  // WorkerNotRunning.
  ~Reply() {
    if (channel_) channel_->close();
  }

  // A second send, or a send on a moved-from or default reply, does nothing because channel_ is
  // already empty.
  void send(T value) {
    if (!channel_) return;
    channel_->try_send(asio::error_code{}, std::move(value));
    channel_.reset();  // not closed: that would discard the answer
  }

 private:
  std::shared_ptr<ReplyChannel<T>> channel_;
};

struct PrintCommand {
  Job job;
  Reply<SubmitOutcome> reply;
};
struct StatusCommand {
  Reply<PrinterSnapshot> reply;
};
struct CancelCommand {
  std::string job_id;
  Reply<bool> reply;
};
using WorkerCommand = std::variant<StatusCommand, PrintCommand, CancelCommand>;

// The worker's inbox. Commands wait in a bounded channel; the doorbell (one
// latched ring at most) tells the worker to look. The worker never races a
// receive on the command channel against its timer: when both finish at once
// the losing receive's command would be thrown away. A lost ring costs
// nothing, since the worker looks at the channel on every round.
struct Mailbox {
  explicit Mailbox(const asio::any_io_executor& executor)
      : commands(executor, kCommandChannelCapacity), doorbell(executor, 1) {}
  asio::experimental::concurrent_channel<void(asio::error_code, WorkerCommand)> commands;
  asio::experimental::concurrent_channel<void(asio::error_code, bool)> doorbell;

  // The doorbell holds one value, so try_send fails while a ring is pending and repeated rings
  // collapse into one.
  void ring() { doorbell.try_send(asio::error_code{}, true); }
  // Closing the command channel is what run's is_open check stops on.
  void close() {
    commands.close();
    doorbell.close();
  }
};

std::chrono::seconds ttl_duration(std::uint64_t job_ttl_s) {
  // Beyond this the sum with a monotonic instant would overflow; no job waits
  // that long anyway.
  constexpr std::uint64_t kMax = 1'000'000'000ULL;
  // 1e9 s is about 31 years; larger TTLs are clamped to it.
  return std::chrono::seconds(static_cast<std::int64_t>(std::min(job_ttl_s, kMax)));
}

// Reads the current coroutine's cancellation state. After WorkerTask::abort, run leaves its loop,
// and publish_status and emit stop sending.
asio::awaitable<bool> aborted() {
  auto state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

struct QueuedJob {
  Job job;
  Instant enqueued_at;
  // The last reason announced for this job in a Waiting event, so the same reason is not announced
  // twice.
  std::optional<std::string_view> waiting_reason;
};

// A fault the printer reported (a job error code) or nothing: printed.
using PrintResult = device::LinkResult<std::optional<std::string_view>>;

class Worker {
 public:
  // reconnect_at_ and next_poll_ start at now, so the first round tries to connect at once.
  Worker(std::string id, PrinterConfig config, device::DeviceTarget target, EventSender events,
         WorkerOptions options, std::shared_ptr<Mailbox> mailbox)
      : id_(std::move(id)),
        config_(std::move(config)),
        target_(std::move(target)),
        events_(std::move(events)),
        clock_(options.clock ? options.clock : system_clock()),
        roots_(std::move(options.roots)),
        link_timings_(options.link_timings),
        mailbox_(std::move(mailbox)),
        reconnect_at_(clock_->now()),
        next_poll_(clock_->now()) {}

  asio::awaitable<void> run();
  const std::string& id() const { return id_; }

 private:
  // Supervision.
  asio::awaitable<void> connect();
  asio::awaitable<void> poll_status();
  asio::awaitable<void> scheduled_poll();  // a poll at its time, then the next one planned
  asio::awaitable<void> link_lost(const std::string& error);
  std::optional<std::string_view> not_ready_reason() const {
    return supervision::not_ready_reason(link_.has_value(), status_);
  }
  PrinterSnapshot snapshot() const;
  asio::awaitable<void> publish_status();

  // Jobs.
  asio::awaitable<void> expire();
  bool ready_to_print() const {
    return !queue_.empty() && link_ && status_ && !status_->offline && status_->errors.empty();
  }
  asio::awaitable<void> print_first();
  asio::awaitable<PrintResult> print_job(const Job& job, Instant start);
  asio::awaitable<void> refresh_waiting_reason();
  asio::awaitable<void> handle(WorkerCommand command);
  asio::awaitable<void> handle_print(PrintCommand command);
  asio::awaitable<void> emit(const Job& job, JobState state,
                             std::optional<std::string_view> reason = std::nullopt,
                             std::optional<std::string> message = std::nullopt);

  logging::Field printer_field() const { return logging::text("printer", id_); }

  std::string id_;
  PrinterConfig config_;
  device::DeviceTarget target_;
  EventSender events_;
  std::shared_ptr<Clock> clock_;
  device::DiscoveryRoots roots_;
  std::optional<device::LinkTimings> link_timings_;
  std::shared_ptr<Mailbox> mailbox_;

  std::deque<QueuedJob> queue_;
  // Job id mapped to acceptance time, pruned only in handle_print. An entry outlives its job, so
  // an id is refused for kDuplicateWindow even after it printed or was cancelled.
  std::map<std::string, Instant> recent_jobs_;

  // Holding a link means connected. Every loss of the link goes through link_lost.
  std::optional<device::PrinterLink> link_;
  device::PrinterIdentity identity_;
  std::optional<std::string> device_;
  std::optional<std::string> usb_;
  std::optional<PrinterStatus> status_;
  std::uint32_t missed_polls_ = 0;
  std::chrono::milliseconds backoff_ = supervision::kFirstBackoff;
  Instant reconnect_at_;
  Instant next_poll_;
  // True only while print_first runs, which makes derive_state report Busy.
  bool busy_ = false;
  // The last snapshot sent, compared by publish_status to skip repeats.
  std::optional<PrinterSnapshot> last_published_;
};

asio::awaitable<void> Worker::run() {
  // Publishes the initial offline snapshot before any connection attempt.
  co_await publish_status();
  next_poll_ = clock_->now();
  while (!co_await aborted()) {
    // Reconnection waits out the backoff that connect or link_lost scheduled.
    if (!link_ && clock_->now() >= reconnect_at_) co_await connect();
    co_await expire();
    if (ready_to_print()) {
      // Printing holds the whole loop; commands stay buffered until it ends. continue re-checks
      // cancellation, reconnection and expiry first.
      co_await print_first();
      continue;
    }

    auto now = clock_->now();
    // With no link the worker wakes to reconnect. With an idle queue it wakes for the next poll.
    // With jobs waiting it wakes at most 1 s ahead, so a printer coming back is noticed quickly;
    // for example, with a 5 s poll interval and a queued job, it wakes within 1 s.
    Instant wake = !link_           ? reconnect_at_
                   : queue_.empty() ? next_poll_
                                    : std::min(next_poll_, now + supervision::kWaitingPollInterval);
    // A due poll goes before pending commands, so a stream of commands cannot
    // hold it off.
    if (link_ && now >= wake) {
      co_await scheduled_poll();
      continue;
    }

    std::optional<WorkerCommand> command;
    // try_receive does not block; the handler runs only when a command is already buffered.
    mailbox_->commands.try_receive(
        [&](asio::error_code, WorkerCommand received) { command.emplace(std::move(received)); });
    if (command) {
      co_await handle(std::move(*command));
      continue;
    }
    // Reached only when no command was available. A closed channel here means the last handle is
    // gone or the task ended.
    if (!mailbox_->commands.is_open()) {
      kLog.debug("worker stopping", {printer_field()});
      co_return;
    }

    // Races the doorbell, not the command channel, against the timer, so the race can cost at most
    // a ring. Index 1 means the sleep finished first.
    auto woke = co_await (mailbox_->doorbell.async_receive(kNoThrow) || clock_->sleep_until(wake));
    // Without a link the next round's reconnect check takes over instead.
    if (woke.index() == 1 && link_) co_await scheduled_poll();
  }
}

asio::awaitable<void> Worker::scheduled_poll() {
  co_await poll_status();
  // The next poll is counted from the end of this one, not from when it was due.
  next_poll_ = clock_->now() + supervision::poll_interval(config_.poll_interval_ms);
}

asio::awaitable<void> Worker::connect() {
  auto opened = device::open_link(co_await asio::this_coro::executor, target_, roots_);
  if (!opened) {
    kLog.debug("printer not available: " + opened.error().message, {printer_field()});
    // Uses the current backoff for this retry, then doubles it for the next one, up to 15 s.
    reconnect_at_ = clock_->now() + backoff_;
    backoff_ = supervision::next_backoff(backoff_);
    co_await publish_status();
    // Also pushes the next poll past this failed attempt.
    next_poll_ = clock_->now() + supervision::poll_interval(config_.poll_interval_ms);
    co_return;
  }
  device::PrinterLink link = std::move(*opened);
  if (link_timings_) link.timings = *link_timings_;

  auto identity = co_await link.read_identity();
  // link_ is still empty here, so link_lost logs nothing and only clears the status and schedules
  // the retry with backoff.
  if (!identity) {
    // The new link is dropped here; it was never held, so nothing is reported lost.
    co_await link_lost(identity.error().message);
    co_return;
  }
  identity_ = std::move(*identity);
  device_ = link.name;
  usb_ = link.usb;
  link_ = std::move(link);
  // Backoff resets only once the identity was read, so a device that opens but never identifies
  // keeps backing off.
  backoff_ = supervision::kFirstBackoff;

  if (identity_.model) {
    kLog.info("printer connected", {printer_field(), logging::text("device", *device_),
                                    logging::text("model", *identity_.model)});
  } else {
    kLog.info("printer connected", {printer_field(), logging::text("device", *device_)});
  }
  // Polls at once so a status is known before the first job can print.
  co_await poll_status();
  next_poll_ = clock_->now() + supervision::poll_interval(config_.poll_interval_ms);
}

// Three outcomes: a link error drops the link; no answer counts a miss, and the third consecutive
// miss drops the link; an answer resets the count, is decoded and is published.
asio::awaitable<void> Worker::poll_status() {
  if (!link_) co_return;
  auto word = co_await link_->status();
  if (!word) {
    co_await link_lost(word.error().message);
  } else if (!*word) {
    ++missed_polls_;
    kLog.debug("no answer to a status poll (" + std::to_string(missed_polls_) + ")",
               {printer_field()});
    if (missed_polls_ >= supervision::kMaxMissedPolls) {
      co_await link_lost("printer stopped answering status queries");
    }
  } else {
    missed_polls_ = 0;
    status_ = escpos::decode_status(**word);
    co_await publish_status();
  }
  // Runs after every outcome, so after a lost link the head job is announced as waiting with
  // printer-offline.
  co_await refresh_waiting_reason();
}

asio::awaitable<void> Worker::link_lost(const std::string& error) {
  if (link_) {
    kLog.warn("printer link lost: " + error, {printer_field()});
    link_.reset();
  }
  // The status is cleared even when no link was held, so snapshots and readiness see the printer
  // as offline.
  status_.reset();
  missed_polls_ = 0;
  reconnect_at_ = clock_->now() + backoff_;
  // Backoff keeps growing across repeated losses until a connect gets the identity.
  backoff_ = supervision::next_backoff(backoff_);
  co_await publish_status();
}

PrinterSnapshot Worker::snapshot() const {
  PrinterSnapshot s;
  s.printer = id_;
  // Online needs a decoded status as well as a link, so a new link reads offline until its first
  // poll answers.
  s.online = link_.has_value() && status_.has_value();
  s.state = supervision::derive_state(link_.has_value(), status_, busy_);
  if (status_) {
    s.paper = status_->paper;
    s.cover_open = status_->cover_open;
    s.errors = status_->errors;
  }
  s.vendor = identity_.vendor;
  s.model = identity_.model;
  s.firmware = identity_.firmware;
  s.device = device_;
  s.usb = usb_;
  s.width_dots = config_.width_dots;
  // Counts queued jobs only; print_first pops the printing job before publishing.
  s.queue = queue_.size();
  s.timestamp = clock_->wall_ms();
  return s;
}

asio::awaitable<void> Worker::publish_status() {
  auto current = snapshot();
  // Compared without timestamps, so a snapshot that differs only in time is not sent again.
  if (last_published_ && same_state(*last_published_, current)) co_return;
  // When cancelled, nothing is sent and last_published_ stays as it was.
  if (co_await aborted()) co_return;
  last_published_ = current;
  WorkerEvent event{std::move(current)};
  // May suspend the worker while the event channel is full.
  co_await events_.send(std::move(event));
}

asio::awaitable<void> Worker::emit(const Job& job, JobState state,
                                   std::optional<std::string_view> reason,
                                   std::optional<std::string> message) {
  if (co_await aborted()) co_return;
  JobEvent event;
  event.job_id = job.job_id;
  event.printer = id_;
  event.state = state;
  event.template_id = job.template_id;
  event.source = job.source;
  // Reasons are views of the job_error constants; the event keeps its own copy.
  if (reason) event.reason = std::string(*reason);
  event.message = std::move(message);
  event.timestamp = clock_->wall_ms();
  WorkerEvent item{std::move(event)};
  co_await events_.send(std::move(item));
}

asio::awaitable<void> Worker::expire() {
  const auto ttl = ttl_duration(config_.job_ttl_s);
  // Only the front is checked: jobs are pushed in acceptance order, so the front is the oldest.
  // With a 60 s TTL, a job accepted 60 s ago has waited == ttl and expires.
  while (!queue_.empty()) {
    // Clamped at zero so a negative difference can never count as waiting time.
    auto waited =
        std::max(clock_->now() - queue_.front().enqueued_at, Clock::Instant::duration::zero());
    if (waited < ttl) break;
    QueuedJob expired = std::move(queue_.front());
    queue_.pop_front();
    co_await emit(expired.job, JobState::Failed, job_error::kJobExpired,
                  supervision::expiry_message(config_.job_ttl_s, not_ready_reason()));
    co_await publish_status();
  }
}

asio::awaitable<void> Worker::refresh_waiting_reason() {
  if (queue_.empty()) co_return;
  auto reason = not_ready_reason();
  auto& head = queue_.front();
  // Only the head job gets Waiting events. Once the printer is ready, reason is empty and
  // waiting_reason stays unchanged, so a later identical fault is not announced again.
  if (!reason || reason == head.waiting_reason) co_return;
  head.waiting_reason = reason;
  co_await emit(head.job, JobState::Waiting, reason);
}

asio::awaitable<void> Worker::print_first() {
  QueuedJob queued = std::move(queue_.front());
  // Popped before printing, so the job can no longer be cancelled and snapshots leave it out of
  // the queue count.
  queue_.pop_front();
  const Job& job = queued.job;
  busy_ = true;
  co_await publish_status();
  co_await emit(job, JobState::Printing);

  auto result = co_await print_job(job, clock_->now());
  busy_ = false;
  if (!result) {
    // A link error fails the job as printer-offline with the link's message, then drops the link.
    co_await emit(job, JobState::Failed, job_error::kPrinterOffline, result.error().message);
    co_await link_lost(result.error().message);
  } else if (auto fault = *result) {
    kLog.warn("job failed: " + std::string(*fault),
              {printer_field(), logging::text("job", job.job_id)});
    co_await emit(job, JobState::Failed, *fault);
    co_await publish_status();
  } else {
    kLog.info("printed", {printer_field(), logging::text("job", job.job_id),
                          logging::text("template", job.template_id)});
    co_await emit(job, JobState::Done);
    co_await publish_status();
  }
}

asio::awaitable<PrintResult> Worker::print_job(const Job& job, Instant start) {
  // An empty canvas is used when the job has none, so the code below never dereferences null.
  static const Canvas kNothing;
  const Canvas& canvas = job.canvas ? *job.canvas : kNothing;
  std::vector<escpos::Bytes> bands;
  {
    auto rows = canvas.to_raster_rows();
    // Bands are built once and resent for every copy.
    bands = escpos::raster_bands(canvas.bytes_per_row(), canvas.height(), rows);
  }
  const auto initialise = escpos::initialize_command();
  const auto cut = escpos::cut_command(job.cut, config_.feed_before_cut);
  const std::uint32_t copies = std::max(job.copies, 1u);

  for (std::uint32_t copy = 0; copy < copies; ++copy) {
    if (auto sent = co_await link_->send(initialise); !sent)
      co_return std::unexpected(sent.error());
    for (std::size_t i = 0; i < bands.size(); ++i) {
      if (auto sent = co_await link_->send(bands[i]); !sent)
        co_return std::unexpected(sent.error());
      // No check follows the last band; the full status read after the paper wait covers it.
      if (i + 1 == bands.size()) break;
      for (std::uint8_t n : {std::uint8_t{4}, std::uint8_t{2}}) {
        auto reply = co_await link_->status_byte(n);
        if (!reply) co_return std::unexpected(reply.error());
        // An unanswered query is skipped rather than counted as a fault.
        if (!*reply) continue;
        auto checked = escpos::decode_single_status(n, **reply);
        if (!checked.errors.empty()) {
          // Keep what the printer just said, so the next job is not sent into
          // the same fault before the next poll reads the full status.
          status_ = checked;
          co_return error_code(checked.errors.front());
        }
      }
    }
    if (auto sent = co_await link_->send(cut); !sent) co_return std::unexpected(sent.error());
  }

  co_await clock_->sleep_until(
      start + supervision::paper_time(canvas.height(), job.copies, config_.speed_mm_s));

  auto word = co_await link_->status();
  if (!word) co_return std::unexpected(word.error());
  // No answer here still counts as printed.
  if (*word) {
    status_ = escpos::decode_status(**word);
    if (!status_->errors.empty()) co_return error_code(status_->errors.front());
  }
  co_return std::nullopt;
}

asio::awaitable<void> Worker::handle(WorkerCommand command) {
  if (auto* print = std::get_if<PrintCommand>(&command)) {
    co_await handle_print(std::move(*print));
  } else if (auto* status = std::get_if<StatusCommand>(&command)) {
    // Polls first when linked, so the snapshot returned is fresh.
    if (link_) co_await poll_status();
    status->reply.send(snapshot());
  } else if (auto* cancel = std::get_if<CancelCommand>(&command)) {
    std::vector<QueuedJob> removed;
    std::deque<QueuedJob> kept;
    // Every queued job with the id is removed; the job that is printing is not in the queue and
    // cannot be cancelled.
    for (auto& queued : queue_) {
      if (queued.job.job_id == cancel->job_id) {
        removed.push_back(std::move(queued));
      } else {
        kept.push_back(std::move(queued));
      }
    }
    queue_ = std::move(kept);
    for (const auto& queued : removed)
      co_await emit(queued.job, JobState::Cancelled);
    if (!removed.empty()) co_await publish_status();
    // Answers true only if at least one job was removed. The id stays in recent_jobs_, so
    // resubmitting it still counts as a duplicate.
    cancel->reply.send(!removed.empty());
  }
}

asio::awaitable<void> Worker::handle_print(PrintCommand command) {
  const Instant now = clock_->now();
  // Entries are pruned only here, on each print command.
  std::erase_if(recent_jobs_, [&](const auto& entry) {
    return now - entry.second >= supervision::kDuplicateWindow;
  });
  // Duplicates are refused before capacity is checked, and a job refused as full is not recorded,
  // so it can be resubmitted at once.
  if (recent_jobs_.contains(command.job.job_id)) {
    command.reply.send(SubmitOutcome{SubmitOutcome::Duplicate{}});
    co_return;
  }
  // With queue_max 2 and two jobs queued, size 2 >= 2 gives QueueFull; a queue_max of 0 refuses
  // every job.
  if (queue_.size() >= config_.queue_max) {
    command.reply.send(SubmitOutcome{SubmitOutcome::QueueFull{}});
    co_return;
  }
  const std::uint64_t ahead = queue_.size();
  recent_jobs_.emplace(command.job.job_id, now);
  // The Queued event goes out before the snapshot that counts the job.
  co_await emit(command.job, JobState::Queued);
  queue_.push_back(QueuedJob{std::move(command.job), now, std::nullopt});
  co_await publish_status();
  command.reply.send(SubmitOutcome{SubmitOutcome::Queued{ahead}});
}

}  // namespace

namespace detail {

// Shared by the copies of a WorkerHandle; the last one closes the channel.
struct CommandQueue {
  explicit CommandQueue(std::shared_ptr<Mailbox> m) : mailbox(std::move(m)) {}
  CommandQueue(const CommandQueue&) = delete;
  CommandQueue& operator=(const CommandQueue&) = delete;
  std::shared_ptr<Mailbox> mailbox;
  // Runs when the last handle copy is gone; run then stops the next time it finds no command.
  ~CommandQueue() { mailbox->close(); }
};

struct WorkerTaskState {
  asio::strand<asio::any_io_executor> strand;
  asio::cancellation_signal signal;
  // Atomic because finished() may be read from other threads.
  std::atomic<bool> done{false};
  asio::experimental::concurrent_channel<void(asio::error_code, bool)>
      finished;  // closed at the end

  explicit WorkerTaskState(const asio::any_io_executor& executor)
      : strand(asio::make_strand(executor)), finished(executor, 1) {}
};

}  // namespace detail

namespace {

template <typename T, typename Make>
asio::awaitable<WorkerResult<T>> ask(std::shared_ptr<detail::CommandQueue> queue, Make make) {
  // A default-constructed handle has no queue.
  if (!queue) co_return std::unexpected(WorkerNotRunning{});
  auto reply_channel = std::make_shared<ReplyChannel<T>>(co_await asio::this_coro::executor, 1);
  // Suspends while the command channel is full; an error means the mailbox is closed.
  auto sent = co_await queue->mailbox->commands.async_send(asio::error_code{},
                                                           make(Reply<T>(reply_channel)), kNoThrow);
  if (std::get<0>(sent)) co_return std::unexpected(WorkerNotRunning{});
  // Rings after the send, so the worker finds the command when it looks.
  queue->mailbox->ring();
  auto answer = co_await reply_channel->async_receive(kNoThrow);
  // An error means the worker dropped the Reply unanswered.
  if (std::get<0>(answer)) co_return std::unexpected(WorkerNotRunning{});
  WorkerResult<T> result(std::move(std::get<1>(answer)));
  co_return result;
}

}  // namespace

// Builds the handle and task objects, whose insides are private.
class WorkerSpawner {
 public:
  static SpawnedWorker spawn(const asio::any_io_executor& executor, std::string printer_id,
                             PrinterConfig config, device::DeviceTarget target, EventSender events,
                             WorkerOptions options) {
    auto mailbox = std::make_shared<Mailbox>(executor);
    auto state = std::make_shared<detail::WorkerTaskState>(executor);
    auto worker =
        std::make_unique<Worker>(std::move(printer_id), std::move(config), std::move(target),
                                 std::move(events), std::move(options), mailbox);

    SpawnedWorker spawned;
    spawned.handle.queue_ = std::make_shared<detail::CommandQueue>(mailbox);
    spawned.task.state_ = state;

    // The coroutine owns the Worker, so the Worker lives exactly as long as run.
    auto body = [](std::unique_ptr<Worker> w) -> asio::awaitable<void> { co_await w->run(); };
    auto id = worker->id();
    asio::co_spawn(state->strand, body(std::move(worker)),
                   asio::bind_cancellation_slot(
                       state->signal.slot(), [state, mailbox, id](std::exception_ptr failure) {
                         if (failure) {
                           try {
                             std::rethrow_exception(failure);
                           } catch (const std::system_error& e) {
                             if (e.code() != asio::error::operation_aborted) {
                               kLog.error(std::string("worker failed: ") + e.what(),
                                          {logging::text("printer", id)});
                             }
                           } catch (const std::exception& e) {
                             kLog.error(std::string("worker failed: ") + e.what(),
                                        {logging::text("printer", id)});
                           }
                         }
                         // Later commands must find the worker gone, not wait.
                         mailbox->close();
                         state->done = true;
                         state->finished.close();
                       }));
    return spawned;
  }
};

SpawnedWorker spawn_worker(const asio::any_io_executor& executor, std::string printer_id,
                           PrinterConfig config, device::DeviceTarget target, EventSender events,
                           WorkerOptions options) {
  return WorkerSpawner::spawn(executor, std::move(printer_id), std::move(config), std::move(target),
                              std::move(events), std::move(options));
}

asio::awaitable<WorkerResult<SubmitOutcome>> WorkerHandle::submit(Job job) const {
  return ask<SubmitOutcome>(queue_, [job = std::move(job)](Reply<SubmitOutcome> reply) mutable {
    return WorkerCommand{PrintCommand{std::move(job), std::move(reply)}};
  });
}

asio::awaitable<WorkerResult<PrinterSnapshot>> WorkerHandle::status() const {
  return ask<PrinterSnapshot>(queue_, [](Reply<PrinterSnapshot> reply) {
    return WorkerCommand{StatusCommand{std::move(reply)}};
  });
}

asio::awaitable<WorkerResult<bool>> WorkerHandle::cancel(std::string job_id) const {
  return ask<bool>(queue_, [id = std::move(job_id)](Reply<bool> reply) mutable {
    return WorkerCommand{CancelCommand{std::move(id), std::move(reply)}};
  });
}

void WorkerTask::abort() const {
  if (!state_) return;
  // Emitted on the worker's strand. Terminal cancellation makes aborted() true and ends the
  // awaited operations of run.
  asio::post(state_->strand,
             [state = state_] { state->signal.emit(asio::cancellation_type::terminal); });
}

bool WorkerTask::finished() const {
  // A default-constructed task counts as finished.
  return !state_ || state_->done.load();
}

asio::awaitable<void> WorkerTask::wait() const {
  if (!state_) co_return;
  // Holds its own reference, so the wait survives the task object being destroyed.
  auto state = state_;
  co_await state->finished.async_receive(kNoThrow);
}

}  // namespace tp
