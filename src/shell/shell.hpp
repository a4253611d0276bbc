// The window shell: runs the bridge, hands the facade its event sink, and
// shows the page in a native window (or only serves it, for a browser).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/bindings.hpp"
#include "app/emitter.hpp"
#include "core/error.hpp"
#include "shell/window.hpp"

namespace quillot::shell {

// The page's usual address is http://127.0.0.1:27183/. Settings the page saves
// belong to its origin, port included, so a fixed port is what lets them come
// back after a restart.
inline constexpr std::uint16_t kDefaultPort = 27183;

// The shell's own switches; they are development aids, not product settings.
struct ShellOptions {
  bool serve = false;  // --serve: no window; print the page URL and serve until stopped
  // --port N: that port only (0 picks a free one). Without it: kDefaultPort,
  // or a free port when that one is taken.
  std::optional<std::uint16_t> port;
  bool devtools = false;                        // --devtools: the page inspector in the window
  std::optional<std::filesystem::path> assets;  // --assets DIR: page files from a folder
  bool help = false;                            // --help
};

// args excludes the program name.
Result<ShellOptions> ParseOptions(std::span<const char* const> args);
std::string_view Usage();

// What the shell runs: the start and shutdown hooks and the bound operations.
struct Application {
  // Called once before startup when the program shows its own window (not
  // when it only serves the page): the window toolkit is ready by then, and
  // its main loop runs on this thread until the window closes.
  std::function<void()> windowOpening;
  std::function<void(std::shared_ptr<app::Emitter>)> startup;
  std::function<void()> shutdown;
  std::vector<app::Binding> bindings;
};

// Blocks SIGINT and SIGTERM in the calling thread, so that every thread
// started afterwards inherits the block and the shell alone decides what a
// stop signal does. Call first thing in main.
void BlockStopSignals();

// Serves the page and shows the window; returns once the window has closed or
// a stop signal arrived, after calling shutdown. An error means the shell
// could not start.
Status Run(const WindowSettings& window, Application app, const ShellOptions& options);

// One line on standard error with the date and time in front.
void LogLine(std::string_view text);

}  // namespace quillot::shell
