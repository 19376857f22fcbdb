/*
 * Implements the render subcommand. It finds a template, picks its job data and renders it with
 * Fonts::load() at the given width and the current time. It then writes the canvas as a PNG and
 * prints one summary line. Every step returns its first failure as plain text for the caller to
 * prefix.
 */
#include "commands/render_command.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "render/layout.hpp"
#include "render/text.hpp"
#include "template/store.hpp"
#include "util/files.hpp"
#include "util/utf8.hpp"

namespace tp::commands {

namespace {

namespace fs = std::filesystem;

std::string os_error(const fs::path& path, int error) {
  return path.string() + ": " + std::error_code(error, std::generic_category()).message();
}

std::expected<std::shared_ptr<const LoadedTemplate>, std::string> find_template(
    const RenderArgs& args) {
  const fs::path folder = args.template_name;
  std::error_code ec;
  // A folder holding template.yaml wins over a store id of the same name; a filesystem error while
  // checking counts as no folder.
  if (fs::is_regular_file(folder / "template.yaml", ec)) {
    auto loaded = load_template_folder(folder);
    if (!loaded) return std::unexpected(loaded.error().message);
    return std::make_shared<const LoadedTemplate>(std::move(*loaded));
  }
  // Otherwise the name is looked up as an id in the store loaded from templates_dir, which may be
  // unset.
  const TemplateStore store = TemplateStore::load(args.templates_dir);
  auto found = store.get(args.template_name);
  if (!found) return std::unexpected("no template " + args.template_name);
  return found;
}

// One JSON value with nothing but white space after it.
std::expected<nlohmann::json, std::string> read_data(const fs::path& path) {
  auto text = util::read_file(path);
  if (!text) return std::unexpected(path.string() + ": " + text.error().message());
  if (!utf8::valid(*text)) return std::unexpected(path.string() + ": the file is not valid UTF-8");
  try {
    // parse takes the whole text, so anything but white space after the value is an error.
    return nlohmann::json::parse(*text);
  } catch (const nlohmann::json::exception& e) {
    // Drop the library's "[json.exception.parse_error.101] " tag.
    std::string_view message = e.what();
    // A message without a closing "] " is kept whole.
    if (message.starts_with("[json.exception.")) {
      if (const auto end = message.find("] "); end != std::string_view::npos)
        message.remove_prefix(end + 2);
    }
    return std::unexpected(path.string() + ": " + std::string(message));
  }
}

std::expected<void, std::string> write_file(const fs::path& path,
                                            const std::vector<std::uint8_t>& bytes) {
  // Created with mode 0666 before the umask and truncated, so an existing file is replaced in
  // place.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(os_error(path, errno));
  std::size_t done = 0;
  while (done < bytes.size()) {
    // write may take fewer bytes than asked, so the loop continues from done; EINTR retries the
    // same write.
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // errno is saved first because close may change it.
      const int error = errno;
      ::close(fd);
      return std::unexpected(os_error(path, error));
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) return std::unexpected(os_error(path, errno));
  return {};
}

}  // namespace

std::expected<void, std::string> render(const RenderArgs& args) {
  auto loaded = find_template(args);
  if (!loaded) return std::unexpected(loaded.error());

  // The template's sample is the data unless --data names a file, which replaces it whole.
  nlohmann::json data = (*loaded)->document.sample;
  if (args.data) {
    auto parsed = read_data(*args.data);
    if (!parsed) return std::unexpected(parsed.error());
    data = std::move(*parsed);
  }

  auto fonts = Fonts::load();
  if (!fonts) return std::unexpected(fonts.error().message);

  auto canvas =
      render_template(**loaded, **fonts, data, args.width, std::chrono::system_clock::now());
  if (!canvas) return std::unexpected(canvas.error().message);

  auto png = canvas->to_png();
  if (!png) return std::unexpected(png.error().message);
  if (auto written = write_file(args.output, *png); !written)
    return std::unexpected(written.error());

  // 80 rows make a centimetre at 8 dots per millimetre; tenths rounded half up
  // in integers, so 20 rows show 0.3 and never suffer a binary tie.
  const std::uint64_t tenths = (std::uint64_t{canvas->height()} + 4) / 8;
  const std::string line = fmt::format("{} ({}×{} dots, {}.{} cm)\n", args.output.string(),
                                       canvas->width(), canvas->height(), tenths / 10, tenths % 10);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
  return {};
}

}  // namespace tp::commands
