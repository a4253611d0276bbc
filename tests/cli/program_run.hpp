// Runs the quillot program as a child process the way a user or a timer unit
// would, and collects what it printed and how it ended.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace quillot::testing {

struct ProgramRun {
  ProgramRun() = default;
  explicit ProgramRun(std::vector<std::string> a, std::string in = "")
      : args(std::move(a)), input(std::move(in)) {}

  std::vector<std::string> args;  // after the program name
  std::string input;              // written to standard input, which is then closed
  std::vector<std::pair<std::string, std::string>> env;  // set in the child only
  bool keepInputOpen = false;  // standard input stays open (a terminal nobody types at)
  // Once standard error contains signalWhen (at once when it is empty), the
  // child gets `signals` SIGINTs: the first one then, the others once standard
  // error also shows ackedWhen (the child's answer to the first), or 20 ms
  // apart when ackedWhen is empty.
  std::string signalWhen;
  int signals = 0;
  std::string ackedWhen;
  std::chrono::milliseconds signalAfter{0};  // and not before this much time has passed
  std::chrono::seconds limit{60};            // then SIGKILL, and the run counts as hung
};

struct ProgramResult {
  int status = -1;  // exit status, 128+N for signal N, -1 when it hung
  std::string out, err;
};

ProgramResult RunProgram(const std::string& exe, const ProgramRun& run);

}  // namespace quillot::testing
