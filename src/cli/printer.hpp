// Where a headless run writes. Results go to standard output, diagnostics to
// standard error. With JSON output every line on standard output is one
// object: {"event","data"}, then {"result"} or {"error"}.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace quillot::cli {

class Printer {
 public:
  explicit Printer(bool json) : json_(json) {}
  bool Json() const { return json_; }

  // One event as the page would get it: a log line or a monitor state change
  // (text), or the event object (JSON).
  void Event(std::string_view name, const nlohmann::ordered_json& data);
  // A progress line on standard error (text output only).
  void Progress(std::string_view line);
  // The final outcome: text for the terminal, or the value under "result".
  void Result(std::string_view text, const nlohmann::ordered_json& value);
  // A failure: "error: …" on standard error, and {"error": …} with JSON.
  void Error(std::string_view text);
  // Any other object line of JSON output, {key: value}, or text on stdout.
  void Extra(std::string_view key, const nlohmann::ordered_json& value, std::string_view text);
  // A diagnostic line on standard error, whatever the output form.
  void Note(std::string_view text);
  // The same for a text of several lines: each made safe on its own, the
  // line breaks kept (a notice's body lists one grant per line).
  void NoteLines(std::string_view text);
  void Flush();

 private:
  void jsonLine(const nlohmann::ordered_json& line);  // with mu_ held

  const bool json_;
  std::mutex mu_;       // one line at a time, from any thread
  bool ended_ = false;  // with mu_: the outcome has been written
};

}  // namespace quillot::cli
