// Program start: the facade, the window settings and the shell that shows
// the page and binds the facade to it.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <span>
#include <string_view>
#include <thread>

#include "app/app.hpp"
#include "app/bindings.hpp"
#include "app/service_options.hpp"
#include "cli/cli.hpp"
#include "cli/history_command.hpp"
#include "desktop/login_window.hpp"
#include "history/location.hpp"
#include "shell/shell.hpp"
#include "shell/startup_env.hpp"

namespace {

// Ends the process without running destructors: a monitor cancelled by
// Shutdown, or a page call still waiting on the service, ends with it.
// Shutdown has written the history by then.
[[noreturn]] void End(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

// The commands beside the window, each with a --help of its own.
constexpr const char* kCommandsUsage =
    "commands:\n"
    "  run OP ...    run one operation without a window (see quillot run --help)\n"
    "  history ...   show the kept runs (see quillot history --help)\n";

}  // namespace

int main(int argc, char** argv) {
  // Before any thread exists, so that every thread inherits the block.
  quillot::shell::BlockStopSignals();
  // The development switches, read here once and handed down.
  const quillot::app::ServiceOptions service = quillot::app::ServiceOptionsFromEnvironment();

  // `quillot run …` is the headless front end, with options of its own.
  if (argc > 1 && std::string_view(argv[1]) == "run")
    End(quillot::cli::Run(
        std::span<const char* const>(const_cast<const char* const*>(argv) + 2, argc - 2), service));

  if (argc == 2 && std::string_view(argv[1]) == "--version") {
    std::puts("quillot " QUILLOT_VERSION);
    End(0);
  }

  // `quillot history …` shows the kept runs.
  if (argc > 1 && std::string_view(argv[1]) == "history")
    End(quillot::cli::History(
        std::span<const char* const>(const_cast<const char* const*>(argv) + 2, argc - 2)));

  auto options = quillot::shell::ParseOptions(
      std::span<const char* const>(const_cast<const char* const*>(argv) + 1, argc - 1));
  if (!options) {
    quillot::shell::LogLine(options.error().message);
    End(1);
  }
  if (options->help) {
    std::fputs(quillot::shell::Usage().data(), stdout);
    std::fputs(kCommandsUsage, stdout);
    End(0);
  }

  // Before the facade starts its threads: no bus means no autolaunch tries.
  quillot::shell::SettleBusEnvironment();
  auto app = std::make_unique<quillot::app::App>(service);
  // The history file opens (and is checked) beside the toolkit's start; the
  // page is loaded only after the join in startup, so it always finds it.
  std::thread historyOpening([&] {
    app->OpenHistory({quillot::history::DefaultFile(), std::nullopt, nullptr});
  });
  const quillot::shell::WindowSettings window{
      .title = "Quillot", .width = 1280, .height = 820, .minWidth = 1024, .minHeight = 680};
  quillot::shell::Application bound{
      .windowOpening =
          [&] {
            // The login window trusts the test CA the program's own calls trust.
            auto login = quillot::desktop::NewWebLoginWindow({.extraCaFile = service.trustFile});
            if (login)
              app->SetLoginWindow(std::move(*login));
            else
              quillot::shell::LogLine("登录添加不可用: " + login.error().message);
          },
      .startup =
          [&](std::shared_ptr<quillot::app::Emitter> emitter) {
            historyOpening.join();
            app->Startup(emitter);
            app->StartLoadingRememberedAccounts();
          },
      .shutdown =
          [&] {
            app->Shutdown();
            // The exit runs no destructors: a rehearsal's child and its
            // folder (certificate and key) go here.
            app->AbortRehearsal();
          },
      .bindings = quillot::app::Bindings(*app),
  };

  auto status = quillot::shell::Run(window, std::move(bound), *options);
  if (!status) {
    quillot::shell::LogLine(status.error().message);
    End(1);
  }
  End(0);
}
