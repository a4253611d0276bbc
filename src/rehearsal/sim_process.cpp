/*
 * Finds the activity-sim executable and runs it as a child process on loopback, then talks to its
 * control port over plain HTTP. Start forks and execs the simulator with port 0 for each listener.
 * It reads one JSON line from the child's stdout naming the chosen ports and a bearer token, and
 * keeps them in the object; Endpoint, WssHost and Control build on those values. The child's
 * lifetime is tied to the object: the destructor calls Stop, which signals and reaps it, and the
 * kernel also kills the child if this process dies.
 */
#include "rehearsal/sim_process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

namespace quillot::rehearsal {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Upper bound on a buffered control reply: 64 << 20 is 67,108,864 bytes, and Control gives up once
// the received bytes pass it.
constexpr std::size_t kMaxControlReply = 64u << 20;

// Formats errno into the message, so it must be called right after the failing system call, before
// anything else can overwrite errno.
std::unexpected<Error> sysFail(std::string_view what) {
  return Fail(ErrorCode::kTransport,
              "rehearsal: " + std::string(what) + ": " + std::strerror(errno));
}

// Owns one descriptor and closes it on scope exit, so every early return below releases the socket
// or pipe end; -1 means there is nothing to close.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) close(fd);
  }
};

// One line from fd within the time limit, unless cancelFd becomes readable first.
Result<std::string> readLine(int fd, int cancelFd, std::chrono::milliseconds limit) {
  std::string line;
  // The deadline is fixed once, so retries after EINTR or after a partial line only get the time
  // that is left: with a 15 s limit and a first chunk after 10 s, later polls wait at most about 5
  // s.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // A remaining time that rounds down below one millisecond counts as expired; this is also how
    // the loop ends after a poll that timed out (n == 0).
    if (left <= 0ms)
      return Fail(ErrorCode::kSystem, "rehearsal: the simulated service did not start in time");
    pollfd pfd[2] = {{fd, POLLIN, 0}, {cancelFd, POLLIN, 0}};
    // With cancelFd at -1 only the first entry is polled.
    const int n = poll(pfd, cancelFd >= 0 ? 2 : 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return sysFail("poll");
    if (n == 0) continue;
    // Cancellation wins even when output is ready at the same time.
    if (cancelFd >= 0 && pfd[1].revents != 0)
      return Fail(ErrorCode::kCanceled,
                  "rehearsal: interrupted while the simulated service started");
    char buf[256];
    const ssize_t r = read(fd, buf, sizeof buf);
    if (r < 0 && errno == EINTR) continue;
    // Zero bytes means the child closed its stdout, normally because it exited; this is seen only
    // because Start closed the parent's copy of the write end.
    if (r <= 0)
      return Fail(ErrorCode::kSystem, "rehearsal: the simulated service ended before it listened");
    line.append(buf, static_cast<std::size_t>(r));
    // Bytes after the first newline are dropped; only the first line is returned.
    if (auto nl = line.find('\n'); nl != std::string::npos) return line.substr(0, nl);
    // Caps a child that writes without a newline at a little over 4096 bytes, instead of letting
    // the line grow until the deadline.
    if (line.size() > 4096)
      return Fail(ErrorCode::kSystem, "rehearsal: unexpected output of the simulated service");
  }
}

// Returns 0 for a missing key, a value that is not a non-negative integer, 0 itself, or anything
// above 65535 such as 70000; Start treats 0 as a failed start.
std::uint16_t port(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_number_unsigned()) return 0;
  const auto v = it->get<std::uint64_t>();
  return v > 0 && v <= 65535 ? static_cast<std::uint16_t>(v) : 0;
}

}  // namespace

// Resolves /proc/self/exe to this program's real path, tries three locations relative to its
// folder in order, and returns the first that this process may execute.
Result<fs::path> FindSimulator() {
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec)
    return Fail(ErrorCode::kSystem,
                "rehearsal: cannot find this program's folder: " + ec.message());
  const fs::path dir = self.parent_path();
  for (const fs::path& candidate :
       {dir / "activity-sim", dir.parent_path() / "lib" / "quillot" / "activity-sim",
        dir.parent_path() / "tools" / "activity-sim" / "activity-sim"}) {
    // access checks the real user's execute permission, so a file that is present but not
    // executable is skipped.
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return Fail(ErrorCode::kSystem,
              "rehearsal: the simulated service (activity-sim) was not found beside " +
                  self.string() + "; build it with the program (cmake --build)");
}

Result<std::unique_ptr<SimProcess>> SimProcess::Start(const fs::path& exe, const fs::path& cert,
                                                      const fs::path& key, int cancelFd) {
  // Port 0 for each listener lets the simulator pick free ports and report them on its first
  // stdout line.
  std::vector<std::string> args = {exe.string(),  "--https-port",   "0",         "--wss-port",
                                   "0",           "--control-port", "0",         "--cert",
                                   cert.string(), "--key",          key.string()};
  std::vector<char*> argv;
  // argv points into args, so args must stay alive until execv; after fork the child's copy of
  // memory keeps the pointers valid.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  int pipefd[2];
  // O_CLOEXEC keeps the read end out of the simulator; in the child the write end loses the flag
  // when dup2 copies it onto stdout.
  if (pipe2(pipefd, O_CLOEXEC) < 0) return sysFail("pipe");
  Fd readEnd{pipefd[0]};
  // Recorded before fork so the child can tell whether its parent died before PR_SET_PDEATHSIG
  // took effect.
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid < 0) {
    close(pipefd[1]);
    return sysFail("fork");
  }
  if (pid == 0) {
    // Only async-signal-safe calls from here to exec.
    prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlives the run
    // If the parent exited between fork and prctl, the death signal will never come, so the child
    // quits instead of running orphaned.
    if (getppid() != parent) _exit(1);
    setpgid(0, 0);  // a Ctrl-C at the terminal is ours to handle, not the child's
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);  // the program blocks stop signals
    dup2(pipefd[1], STDOUT_FILENO);
    // Stdin comes from /dev/null so the simulator never reads the terminal; if the open fails, the
    // inherited stdin stays.
    const int devnull = open("/dev/null", O_RDONLY);
    if (devnull >= 0) dup2(devnull, STDIN_FILENO);
    // Nothing but the three standard streams: whatever descriptor a library
    // (Asio's sockets, GLib's) opened without close-on-exec stays here.
    close_range(3, ~0U, 0);
    execv(argv[0], argv.data());
    // Reached only when execv fails; _exit skips the atexit handlers and stdio buffers that fork
    // copied from the parent.
    _exit(127);
  }
  // The parent must drop its copy of the write end, or readLine would never see end of file when
  // the child dies and would wait out the full 15 s.
  close(pipefd[1]);
  std::unique_ptr<SimProcess> sim(new SimProcess());
  // Set before waiting, so every failure return below destroys sim, whose destructor stops and
  // reaps the child.
  sim->pid_ = pid;
  auto line = readLine(readEnd.fd, cancelFd, 15s);
  if (!line) return std::unexpected(line.error());
  // Parses without exceptions: text that is not JSON becomes a discarded value and fails
  // is_object. All ports then stay 0 and the start fails below.
  const auto ports = nlohmann::json::parse(*line, nullptr, false);
  if (ports.is_object()) {
    sim->https_ = port(ports, "https");
    sim->wss_ = port(ports, "wss");
    sim->control_ = port(ports, "control");
    if (auto it = ports.find("token"); it != ports.end() && it->is_string()) sim->token_ = *it;
  }
  // Without a token its log, which the run fills, would be open to any local
  // process and to web pages that reach the loopback port.
  if (!sim->https_ || !sim->wss_ || !sim->control_ || sim->token_.empty())
    return Fail(ErrorCode::kSystem, "rehearsal: unexpected output of the simulated service");
  return sim;
}

SimProcess::~SimProcess() {
  Stop();
}

void SimProcess::Stop() {
  // pid_ is -1 before Start records a child and after an earlier Stop, so repeated calls do
  // nothing.
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  // Polls up to 100 times with 20 ms sleeps, about two seconds, for the child to exit after
  // SIGTERM.
  for (int i = 0; i < 100; ++i) {
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(20ms);
  }
  // Still running after the grace period; SIGKILL cannot be caught, so the blocking waitpid
  // returns promptly and reaps the child.
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

void SimProcess::Kill() const {
  // Neither reaps nor clears pid_; the destructor's later Stop sends SIGTERM to the already dead
  // child and reaps it in its first waitpid.
  if (pid_ > 0) kill(pid_, SIGKILL);
}

std::string SimProcess::Endpoint() const {
  return "https://127.0.0.1:" + std::to_string(https_) + "/";
}

std::string SimProcess::WssHost() const {
  return "127.0.0.1:" + std::to_string(wss_);
}

Result<nlohmann::json> SimProcess::Control(std::string_view method, std::string_view path,
                                           const nlohmann::json& body) const {
  // A fresh connection for each call; the request says Connection: close, so the reply ends when
  // the simulator closes the socket.
  Fd s{socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  if (s.fd < 0) return sysFail("socket");
  timeval tv{10, 0};  // a wedged simulator fails the rehearsal instead of hanging it
  // Both directions get the limit: a recv or send that times out returns -1 and ends in sysFail.
  setsockopt(s.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(s.fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(control_);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(s.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0)
    return sysFail("control connect");

  // A null body, the default, sends no payload and Content-Length 0.
  const std::string payload = body.is_null() ? std::string() : body.dump();
  const std::string req = std::string(method) + " " + std::string(path) +
                          " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(control_) +
                          "\r\nAuthorization: Bearer " + token_ +
                          "\r\nConnection: close\r\nContent-Type: application/json\r\n"
                          "Content-Length: " +
                          std::to_string(payload.size()) + "\r\n\r\n" + payload;
  // send may write only part of the request, so the loop resumes from off; MSG_NOSIGNAL turns a
  // closed peer into an error instead of SIGPIPE.
  for (std::size_t off = 0; off < req.size();) {
    const ssize_t n = send(s.fd, req.data() + off, req.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return sysFail("control send");
    off += static_cast<std::size_t>(n);
  }
  std::string raw;
  char buf[16384];
  // Reads until the peer closes, since the reply length is never taken from the headers.
  while (true) {
    const ssize_t n = recv(s.fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return sysFail("control receive");
    if (n == 0) break;
    raw.append(buf, static_cast<std::size_t>(n));
    if (raw.size() > kMaxControlReply)
      return Fail(ErrorCode::kSystem, "rehearsal: control reply too large");
  }
  const auto headEnd = raw.find("\r\n\r\n");
  // At least 12 bytes guarantee three characters after "HTTP/1.1 " for the status code.
  if (!raw.starts_with("HTTP/1.1 ") || headEnd == std::string::npos || raw.size() < 12)
    return Fail(ErrorCode::kSystem, "rehearsal: control reply is not HTTP");
  // "HTTP/1.1 " is 9 characters, so atoi starts at the code: "HTTP/1.1 204 No Content" gives 204.
  const int status = std::atoi(raw.c_str() + 9);
  // The body is everything after the blank line; it is parsed without exceptions, so an HTML error
  // page becomes a discarded value.
  auto json = nlohmann::json::parse(std::string_view(raw).substr(headEnd + 4), nullptr, false);
  if (status < 200 || status > 299) {
    // A refusal quotes the JSON error field when the body is an object carrying one, and otherwise
    // says no reason.
    const std::string why = json.is_object() && json.contains("error") ? json["error"].dump()
                                                                       : std::string("no reason");
    return Fail(ErrorCode::kSystem, "rehearsal: the simulated service refused " +
                                        std::string(method) + " " + std::string(path) + " (" +
                                        std::to_string(status) + ": " + why + ")");
  }
  // A 2xx reply whose body is empty or not JSON is reported as an error as well.
  if (json.is_discarded()) return Fail(ErrorCode::kSystem, "rehearsal: control reply is not JSON");
  return json;
}

}  // namespace quillot::rehearsal
