/*
 * Parses the command line and runs the program: it starts the bridge, then either prints the page
 * address and waits for a stop signal, or opens a window on that address. Run fixes the order:
 * page files and display are settled first, the facade's startup hook gets the event hub before
 * the page can load, and the bridge stops before the shutdown hook runs. Stop signals are taken
 * with sigwait instead of handlers, so the waiting thread wakes in ordinary code.
 */
#include "shell/shell.hpp"

#include <pthread.h>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <utility>

#include <string>

#include "core/command_line.hpp"
#include "core/stop_signals.hpp"
#include "core/time_text.hpp"
#include "shell/assets.hpp"
#include "shell/bridge.hpp"

namespace quillot::shell {
namespace {

void WaitForStopSignal() {
  sigset_t set = StopSignalSet();
  // The signals must be blocked before sigwait can take them; the loop retries until sigwait
  // succeeds.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  int signal = 0;
  while (sigwait(&set, &signal) != 0) {
  }
}

}  // namespace

std::string_view Usage() {
  return "usage: quillot [--serve] [--port N] [--devtools] [--assets DIR] | --version\n"
         "  --serve       serve the page without a window and print its address\n"
         "  --port N      listen on 127.0.0.1:N (default: 27183, or a free port when it\n"
         "                is taken; 0: any free port)\n"
         "  --devtools    enable the page inspector in the window\n"
         "  --assets DIR  serve the page files from DIR instead of the built-in ones\n"
         "  --version     print the version and exit\n";
}

Result<ShellOptions> ParseOptions(std::span<const char* const> args) {
  ShellOptions options;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    const OptionArg option = SplitOption(arg);
    // Flags are compared whole, so "--serve=1" is an unknown option; only --port and --assets go
    // through the split name.
    if (arg == "--serve") {
      options.serve = true;
    } else if (arg == "--devtools") {
      options.devtools = true;
    } else if (arg == "--help" || arg == "-h") {
      options.help = true;
    } else if (option.name == "--port") {
      auto value = TakeValue(args, i, option);
      unsigned port = 0;
      const char* end = value ? value->data() + value->size() : nullptr;
      // from_chars must consume the whole value: "80x" fails, and "70000" fails the range test.
      if (!value || value->empty() || std::from_chars(value->data(), end, port).ptr != end ||
          port > 65535) {
        return Fail(ErrorCode::kInvalidInput, "--port needs a number from 0 to 65535");
      }
      options.port = static_cast<std::uint16_t>(port);
    } else if (option.name == "--assets") {
      auto value = TakeValue(args, i, option);
      if (!value || value->empty())
        return Fail(ErrorCode::kInvalidInput, "--assets needs a folder");
      options.assets = std::filesystem::path(*value);
    } else {
      return Fail(ErrorCode::kInvalidInput, "unknown option: " + std::string(arg));
    }
  }
  return options;
}

void BlockStopSignals() {
  sigset_t set = StopSignalSet();
  // Threads created after this inherit the mask, so the stop signals stay pending for sigwait
  // instead of ending the process.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void LogLine(std::string_view text) {
  // Each line is stamped with local time and flushed at once.
  const std::string stamp = FormatTime(std::time(nullptr), Zone::kLocal, "%Y/%m/%d %H:%M:%S");
  std::fprintf(stderr, "%s %.*s\n", stamp.c_str(), static_cast<int>(text.size()), text.data());
  std::fflush(stderr);
}

namespace {

// Listens where asked; without --port on the usual port, falling back to any
// free one (with a line saying why the page's saved settings are not there).
Result<std::unique_ptr<Bridge>> StartBridge(BridgeOptions bridgeOptions,
                                            std::optional<std::uint16_t> port) {
  // An explicit --port, including 0, gets a single attempt and no fallback.
  if (port) {
    bridgeOptions.port = *port;
    return Bridge::Start(std::move(bridgeOptions));
  }
  bridgeOptions.port = kDefaultPort;
  // The options are copied here, not moved, so that a second attempt still has the bindings and
  // assets.
  auto started = Bridge::Start(bridgeOptions);
  // Any failure of the first attempt, not only a port in use, leads to the fallback.
  if (started) return started;
  LogLine("the usual port " + std::to_string(kDefaultPort) + " is not free (" +
          started.error().message +
          "); serving on another port, where settings saved on the page are not found");
  bridgeOptions.port = 0;
  return Bridge::Start(std::move(bridgeOptions));
}

}  // namespace

Status Run(const WindowSettings& window, Application app, const ShellOptions& options) {
  BridgeOptions bridgeOptions;
  bridgeOptions.bindings = std::move(app.bindings);
  // A folder that cannot be opened ends the run before any display or port is touched.
  if (options.assets) {
    auto folder = DirectoryAssets::Open(*options.assets);
    if (!folder) return std::unexpected(folder.error());
    bridgeOptions.assets = std::move(*folder);
  }

  bool serve = options.serve;
  // With --serve the display is never initialised.
  if (!serve) {
    auto display = InitDisplay();
    if (!display) return std::unexpected(display.error());
    if (*display == Display::Absent) {
      LogLine(
          "no display (neither DISPLAY nor WAYLAND_DISPLAY is set); serving the page without a "
          "window");
      serve = true;
    }
  }

  auto started = StartBridge(std::move(bridgeOptions), options.port);
  if (!started) return std::unexpected(started.error());
  std::unique_ptr<Bridge> bridge = std::move(*started);

  // windowOpening runs only when a window will be shown.
  if (!serve && app.windowOpening) app.windowOpening();
  // Before the page can load: from here on the facade's events reach it.
  if (app.startup) app.startup(bridge->Events());

  Status status = Ok();
  if (serve) {
    // The one line a script or a browser needs; the token travels only here
    // and in the window's address, never in a log.
    std::printf("%s\n", bridge->PageUrl().c_str());
    std::fflush(stdout);
    WaitForStopSignal();
  } else {
    status = RunWindow(window, bridge->PageUrl(), options.devtools);
  }

  // Stop comes before shutdown and returns without waiting, so shutdown can run while facade calls
  // are still in progress.
  bridge->Stop();
  if (app.shutdown) app.shutdown();
  // Releasing the pointer skips the destructor, which would wait for those calls.
  if (bridge->PendingCalls() > 0) {
    // A page call still blocked in the facade would hold the exit up until
    // its own deadline; it ends with the process instead.
    static_cast<void>(bridge.release());
  }
  return status;
}

}  // namespace quillot::shell
