#include "cli/printer.hpp"

#include <cstdio>

#include "app/emitter.hpp"
#include "cli/table.hpp"

namespace quillot::cli {

namespace {

void put(std::FILE* f, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), f);
}

std::string str(const nlohmann::ordered_json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

void Printer::jsonLine(const nlohmann::ordered_json& line) {
  // Service texts were made valid UTF-8 by the facade; replace rather than
  // throw should anything else slip through.
  put(stdout, line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n");
  std::fflush(stdout);
}

void Printer::Event(std::string_view name, const nlohmann::ordered_json& data) {
  std::lock_guard lock(mu_);
  // The outcome is the last line; a late event (a notice sent after the run
  // ended, say) must not follow it.
  if (ended_) return;
  if (json_) {
    jsonLine({{"event", name}, {"data", data}});
    return;
  }
  std::string line;
  if (name == app::kEventLog) {
    line = str(data, "time") + " [" + str(data, "level") + "] " + str(data, "message");
  } else if (name == app::kEventMonitorState) {
    line = "monitor: " + str(data, "message");
  } else {
    return;  // monitor results show as log lines and in the progress line
  }
  put(stderr, TerminalSafe(line) + "\n");
  std::fflush(stderr);
}

void Printer::Progress(std::string_view line) {
  if (json_) return;
  std::lock_guard lock(mu_);
  put(stderr, TerminalSafe(line) + "\n");
  std::fflush(stderr);
}

void Printer::Result(std::string_view text, const nlohmann::ordered_json& value) {
  std::lock_guard lock(mu_);
  ended_ = true;
  if (json_) {
    jsonLine({{"result", value}});
    return;
  }
  put(stdout, text);
  std::fflush(stdout);
}

void Printer::Error(std::string_view text) {
  std::lock_guard lock(mu_);
  ended_ = true;
  if (json_) jsonLine({{"error", text}});
  put(stderr, "error: " + TerminalSafe(text) + "\n");
  std::fflush(stderr);
}

void Printer::Extra(std::string_view key, const nlohmann::ordered_json& value,
                    std::string_view text) {
  std::lock_guard lock(mu_);
  if (json_) {
    jsonLine({{key, value}});
    return;
  }
  put(stdout, text);
  std::fflush(stdout);
}

void Printer::Note(std::string_view text) {
  std::lock_guard lock(mu_);
  put(stderr, TerminalSafe(text) + "\n");
  std::fflush(stderr);
}

void Printer::NoteLines(std::string_view text) {
  std::string out;
  for (std::size_t at = 0;;) {
    const auto nl = text.find('\n', at);
    out += TerminalSafe(text.substr(at, nl == std::string_view::npos ? nl : nl - at)) + "\n";
    if (nl == std::string_view::npos) break;
    at = nl + 1;
  }
  std::lock_guard lock(mu_);
  put(stderr, out);
  std::fflush(stderr);
}

void Printer::Flush() {
  std::lock_guard lock(mu_);
  std::fflush(stdout);
  std::fflush(stderr);
}

}  // namespace quillot::cli
