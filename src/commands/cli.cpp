/*
 * Turns the command line into one command and runs it. parse_command_line builds a CLI11 parser
 * with serve, render, probe and help subcommands. It reads options into local strings and copies
 * only the given ones into a Serve, Render or Probe value; help, version and usage errors come
 * back as a ParseExit instead. run prints a ParseExit or dispatches the command: serve loads the
 * config, starts a Runtime thread pool with a shutdown signal and hands both to the app, while
 * render and probe run once and end through one_shot.
 */
#include "commands/cli.hpp"

#include <CLI/CLI.hpp>
#include <asio/io_context.hpp>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <limits>
#include <sstream>
#include <thread>
#include <vector>

#include "app/app.hpp"
#include "app/shutdown_signal.hpp"
#include "commands/probe_command.hpp"
#include "config/config.hpp"
#include "logging/logging.hpp"

namespace tp::commands {
namespace {

constexpr std::string_view kProgram = "movri-thermal-printer";
constexpr std::string_view kVersion = "0.1.0";
constexpr std::string_view kDescription = "MQTT print service for ESC/POS thermal printers";

const logging::Logger kLog{"movri_thermal_printer"};

// Decimal digits only: CLI11's own integer parsing also takes 0x10, 010
// (as octal) and +5.
std::optional<std::uint32_t> parse_width(std::string_view text) {
  std::uint32_t value = 0;
  // Base 10 only: "0x10" stops at 'x' and fails the end check, "+5" is refused, "010" reads as
  // ten, and "4294967296" fails as out of range.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::string program_name(int argc, const char* const* argv) {
  // Usage lines show the called name cut to its file name, so "/usr/bin/tp" gives "tp". An absent
  // or empty argv[0], or a file name that comes out empty, falls back to kProgram.
  if (argc > 0 && argv[0] != nullptr && argv[0][0] != '\0') {
    std::string name = std::filesystem::path(argv[0]).filename().string();
    if (!name.empty()) return name;
  }
  return std::string(kProgram);
}

void write_all(std::FILE* stream, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

// One io_context run by one thread per processor until stop().
class Runtime {
 public:
  // The thread count is also the io_context's concurrency hint. The work guard keeps run() from
  // returning while no task is queued, so threads wait until stop().
  Runtime() : io_(static_cast<int>(thread_count())), work_(asio::make_work_guard(io_)) {
    try {
      for (unsigned i = 0; i < thread_count(); ++i) {
        threads_.emplace_back([this] { run_thread(); });
      }
    } catch (...) {
      // Threads already started must be joined here: the destructor does not run for a half-built
      // object, and destroying a joinable std::thread ends the program.
      stop();
      throw;
    }
  }
  ~Runtime() { stop(); }
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& io() { return io_; }

  // Called by serve and again by the destructor; joinable() skips threads already joined. Dropping
  // the guard and stopping the context makes every run() return.
  void stop() {
    work_.reset();
    io_.stop();
    for (auto& thread : threads_) {
      if (thread.joinable()) thread.join();
    }
  }

 private:
  // hardware_concurrency() may report 0, so at least one thread runs.
  static unsigned thread_count() { return std::max(1u, std::thread::hardware_concurrency()); }

  void run_thread() {
    // run() is re-entered after an exception so the thread keeps serving; only a normal return,
    // which follows stop(), ends the loop.
    for (;;) {
      try {
        io_.run();
        return;
      } catch (const std::exception& e) {
        // Tasks catch their own failures; this only keeps a stray one from
        // taking the whole process down.
        kLog.error("task failed", {logging::text("error", e.what())});
      }
    }
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

int serve(const Serve& args) {
  auto path = find_config_path(args.config);
  auto config = path ? Config::load(*path) : std::unexpected(path.error());
  // Logging is not set up before the config loads, so the failure is logged at info level and the
  // status is 1.
  if (!config) {
    logging::init("info");
    kLog.error(config.error().message);
    return 1;
  }
  logging::init(config->logging.level);

  // A failure to start threads is printed to stderr and aborts rather than returning a status.
  std::optional<Runtime> runtime;
  try {
    runtime.emplace();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Failed building the Runtime: %s\n", e.what());
    std::abort();
  }
  // Subscribed before the first line so that a signal sent as soon as the
  // service announces itself is already caught.
  app::ShutdownSignal shutdown(runtime->io());

  kLog.info("starting movri-thermal-printer",
            {logging::raw("config", path->string()), logging::text("version", kVersion)});

  auto outcome = app::run(runtime->io(), *config, *path, shutdown);
  runtime->stop();  // before the signal goes away

  // The outcome's error text is logged and gives status 1.
  if (!outcome) {
    kLog.error(outcome.error());
    return 1;
  }
  return 0;
}

int one_shot(const std::expected<void, std::string>& outcome) {
  if (outcome) return 0;
  write_all(stderr, "error: " + outcome.error() + "\n");
  return 1;
}

}  // namespace

std::expected<Cli, ParseExit> parse_command_line(int argc, const char* const* argv) {
  const std::string name = program_name(argc, argv);
  CLI::App app{std::string(kDescription), name};
  app.set_version_flag("-V,--version", std::string(kProgram) + " " + std::string(kVersion),
                       "Print version");
  // Exactly one subcommand: none or two make a usage error.
  app.require_subcommand(1);

  Serve serve_args;
  std::string config_path;
  CLI::App* serve = app.add_subcommand("serve", "Run the service");
  serve->add_option("CONFIG", config_path,
                    "config.yaml (default: ./config.yaml, then "
                    "/etc/movri/thermal-printer/config.yaml)");

  Render render_args;
  std::string template_name;
  std::string data;
  std::string output = render_args.output.string();
  std::string templates_dir;
  // Kept as text so parse_width, not CLI11, decides what a number is; the default text is the
  // struct's default and passes.
  std::string width = std::to_string(render_args.width);
  CLI::App* render =
      app.add_subcommand("render", "Render a template to PNG, exactly as it would print");
  render
      ->add_option("TEMPLATE", template_name,
                   "A template id (bundled or under --templates-dir) or a template folder")
      ->required();
  render->add_option("--data", data, "Job data as JSON; defaults to the template's `sample`")
      ->type_name("DATA");
  render->add_option("-o,--output", output)->type_name("OUTPUT")->capture_default_str();
  render->add_option("--templates-dir", templates_dir)->type_name("TEMPLATES_DIR");
  render->add_option("--width", width, "Printer width in dots")
      ->type_name("WIDTH")
      ->default_str(width)
      ->check(CLI::Validator(
          [](std::string& value) -> std::string {
            if (parse_width(value)) return {};
            return "invalid value '" + value + "': expected an integer from 0 to " +
                   std::to_string(std::numeric_limits<std::uint32_t>::max());
          },
          "", ""));

  Probe probe_args;
  CLI::App* probe =
      app.add_subcommand("probe", "Query a printer's identity and status and print them as JSON");
  probe
      ->add_option("--device", probe_args.device, "`auto` (by the default USB id) or a device path")
      ->type_name("DEVICE")
      ->capture_default_str();

  std::string help_topic;
  CLI::App* help =
      app.add_subcommand("help", "Print this message or the help of the given subcommand");
  help->add_option("SUBCOMMAND", help_topic, "The subcommand whose help to print");

  std::ostringstream out;
  std::ostringstream err;
  // No arguments shows the full help, but with status 2, so it goes to standard error.
  if (argc <= 1) return std::unexpected(ParseExit{2, app.help()});
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // exit writes help or version to out with code 0 and errors to err; any nonzero CLI11 code
    // becomes 2.
    const int code = app.exit(e, out, err);
    if (code == 0) return std::unexpected(ParseExit{0, out.str()});
    return std::unexpected(ParseExit{2, err.str()});
  }

  if (help->parsed()) {
    if (help_topic.empty()) {
      app.clear();  // otherwise the help of `help` itself is shown
      return std::unexpected(ParseExit{0, app.help()});
    }
    // The topic must equal a subcommand name; its help is headed by the program name.
    for (CLI::App* sub : {serve, render, probe, help}) {
      if (sub->get_name() == help_topic) return std::unexpected(ParseExit{0, sub->help(name)});
    }
    return std::unexpected(
        ParseExit{2, "The subcommand " + help_topic +
                         " does not exist\nRun with --help for more information.\n"});
  }

  if (serve->parsed()) {
    // Options are copied only when given: an unset config path makes serve search the default
    // locations.
    if (serve->count("CONFIG") > 0) serve_args.config = config_path;
    return Cli{serve_args};
  }
  if (render->parsed()) {
    render_args.template_name = template_name;
    if (render->count("--data") > 0) render_args.data = data;
    render_args.output = output;
    if (render->count("--templates-dir") > 0) render_args.templates_dir = templates_dir;
    // Cannot fail: the validator accepted this text, or it is the default.
    render_args.width = *parse_width(width);
    return Cli{render_args};
  }
  // Exactly one subcommand was required and the others are checked above, so this is probe.
  return Cli{probe_args};
}

int run(int argc, char** argv) {
  // Log lines must reach a pipe (a journal, a supervisor) as they happen.
  std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);

  auto cli = parse_command_line(argc, argv);
  if (!cli) {
    write_all(cli.error().status == 0 ? stdout : stderr, cli.error().output);
    return cli.error().status;
  }
  return std::visit(
      [](const auto& command) -> int {
        using T = std::decay_t<decltype(command)>;
        if constexpr (std::is_same_v<T, Serve>) {
          return serve(command);
        } else if constexpr (std::is_same_v<T, Render>) {
          // One-shot commands log only warnings and worse; serve takes its level from the config.
          logging::init("warn");
          return one_shot(render(command));
        } else {
          logging::init("warn");
          return one_shot(probe(command.device));
        }
      },
      cli->command);
}

}  // namespace tp::commands
