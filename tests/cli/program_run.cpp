/*
 * Runs the given executable as a child whose standard input, output and error are pipes, writes
 * the input, and reads both outputs until both close or the time limit passes. While it reads, it
 * can send SIGINTs that are triggered by text on standard error. Finally it reaps the child and
 * turns its wait status into ProgramResult.status.
 */
#include "program_run.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace quillot::testing {

ProgramResult RunProgram(const std::string& exe, const ProgramRun& run) {
  ProgramResult result;
  int in[2], out[2], err[2];
  // The pipes are close-on-exec, so the parent's ends vanish in the child after exec, while the
  // dup2 copies stay open. If a pipe cannot be made, the result keeps status -1 and empty output.
  if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) return result;
  std::vector<std::string> args = {exe};
  args.insert(args.end(), run.args.begin(), run.args.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  const pid_t pid = fork();
  if (pid == 0) {
    for (const auto& [k, v] : run.env) {
      // An empty value removes the variable from the child's environment instead of setting it to
      // "".
      if (v.empty()) {
        unsetenv(k.c_str());
      } else {
        setenv(k.c_str(), v.c_str(), 1);
      }
    }
    dup2(in[0], STDIN_FILENO);
    dup2(out[1], STDOUT_FILENO);
    dup2(err[1], STDERR_FILENO);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  close(err[1]);
  // If the child exits before reading all its input, the write fails with an error instead of
  // SIGPIPE killing the test process.
  signal(SIGPIPE, SIG_IGN);
  for (std::size_t off = 0; pid > 0 && off < run.input.size();) {
    const ssize_t n = write(in[1], run.input.data() + off, run.input.size() - off);
    if (n <= 0) break;
    off += static_cast<std::size_t>(n);
  }
  // Closing the write end gives the child end-of-file. With keepInputOpen it stays open until the
  // output loop ends.
  if (!run.keepInputOpen) close(in[1]);
  if (pid < 0) return result;

  bool hung = false;
  int signalled = 0;
  const auto began = std::chrono::steady_clock::now();
  const auto deadline = began + run.limit;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  int open = 2;
  while (open > 0) {
    // Past the limit the child is killed, and the run reports status -1 rather than its signal
    // status.
    if (std::chrono::steady_clock::now() > deadline) {
      hung = true;
      kill(pid, SIGKILL);
      break;
    }
    if (poll(fds, 2, 100) < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      // POLLHUP is accepted too, so a closed end is read to 0, closed and dropped; `open` counts
      // the ends still live.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
      char buf[8192];
      const ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open;
        continue;
      }
      (i == 0 ? result.out : result.err).append(buf, static_cast<std::size_t>(n));
    }
    if (signalled == 0 && run.signals > 0 && result.err.find(run.signalWhen) != std::string::npos &&
        std::chrono::steady_clock::now() - began >= run.signalAfter) {
      kill(pid, SIGINT);
      ++signalled;
      // Without an answer to wait for, the others follow at a pace the child
      // can tell apart (signals sent closer may merge into one).
      for (; run.ackedWhen.empty() && signalled < run.signals; ++signalled) {
        usleep(20'000);
        kill(pid, SIGINT);
      }
    }
    // The child has taken the first one: the next ones reach it while it acts on it.
    if (signalled > 0 && signalled < run.signals &&
        result.err.find(run.ackedWhen) != std::string::npos) {
      for (; signalled < run.signals; ++signalled) kill(pid, SIGINT);
    }
  }
  for (auto& f : fds)
    if (f.fd >= 0) close(f.fd);
  if (run.keepInputOpen) close(in[1]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (hung) {
    result.status = -1;
  } else if (WIFEXITED(status)) {
    result.status = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    // A signal death maps to 128 plus the signal number; SIGKILL (9) gives 137.
    result.status = 128 + WTERMSIG(status);
  }
  return result;
}

}  // namespace quillot::testing
