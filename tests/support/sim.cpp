/*
 * Starts the activity-sim executable as a child process with a per-process CA and server
 * certificate, learns its three ports and its control token from one JSON line the child writes to
 * stdout, and drives its bearer-token HTTP control API. MakeCerts runs the openssl command through
 * Run once per process and sets SSL_CERT_FILE before any simulator is spawned. Start forks the
 * simulator and reads its port line with ReadLine, and the Sim it returns owns the child until the
 * destructor kills and reaps it. Control wraps ControlRequest and turns non-2xx statuses into
 * errors. The named helpers are thin calls on Control, with Drop discarding bodies that callers do
 * not need.
 */
#include "support/sim.hpp"

#include "redact.hpp"

#include <gtest/gtest.h>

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
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#ifndef QUILLOT_ACTIVITY_SIM
// Without a build-time path the value is empty, and Start then reports that activity-sim was not
// built instead of trying to exec nothing.
#define QUILLOT_ACTIVITY_SIM ""
#endif

namespace quillot::testsupport {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Reads errno when called, so callers build the text right after the failing call, before anything
// else can overwrite errno.
std::string ErrnoText(std::string_view what) {
  return std::string(what) + ": " + std::strerror(errno);
}

// Runs argv without a shell and waits for it; stdout/stderr are discarded.
Status Run(const std::vector<std::string>& args) {
  // The argv entries point into the strings of args, so args must stay alive until execv. The
  // const_cast is only there because execv takes non-const char pointers.
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = fork();
  if (pid < 0) return Fail(ErrorCode::kSystem, ErrnoText("fork"));
  if (pid == 0) {
    // If /dev/null cannot be opened, the child keeps the test's own stdout and stderr rather than
    // failing.
    int devnull = open("/dev/null", O_RDWR);
    if (devnull >= 0) {
      dup2(devnull, STDOUT_FILENO);
      dup2(devnull, STDERR_FILENO);
    }
    execv(argv[0], argv.data());
    // Reached only when execv failed. _exit skips atexit handlers in this forked copy of the test
    // process, so MakeCerts' handler cannot delete the certificate directory the parent is still
    // using.
    _exit(127);
  }
  int status = 0;
  // Retrying on EINTR keeps a stray signal from abandoning the child as an unreaped zombie.
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return Fail(ErrorCode::kSystem, ErrnoText("waitpid"));
  }
  // The message names args[1] (the openssl subcommand, such as req or x509) rather than the long
  // executable path. The number shown is the raw waitpid status, not the exit code; for example,
  // exit code 1 shows as 256.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return Fail(ErrorCode::kSystem, (args.size() > 1 ? args[1] : args[0]) + " failed (status " +
                                        std::to_string(status) + ")");
  return Ok();
}

// dir is the mkdtemp directory, and every other path, including the intermediate key, CSR and
// extension files, lives inside it.
struct CertFiles {
  fs::path dir, ca, cert, key;
};

// One CA per process: SSL_CERT_FILE is process-wide, so every Sim of the
// process must present a certificate that this one CA signed.
Result<CertFiles> MakeCerts() {
  // The result is cached whether it succeeded or failed, so a failed attempt is reported again to
  // later callers and never retried within the process.
  static std::mutex mu;
  static std::optional<Result<CertFiles>> made;
  std::lock_guard lock(mu);
  if (made) return *made;

  auto make = []() -> Result<CertFiles> {
    std::string openssl = QUILLOT_OPENSSL_EXE;
    // A value ending in NOTFOUND is the build system's marker for a program it could not find, so
    // it is treated like an empty path.
    if (openssl.empty() || openssl.ends_with("NOTFOUND"))
      return Fail(ErrorCode::kSystem, "openssl command not found");
    std::string tmpl = (fs::temp_directory_path() / "quillot-sim-XXXXXX").string();
    // mkdtemp rewrites the trailing XXXXXX in place, so afterwards tmpl holds the name of the
    // directory it created.
    if (mkdtemp(tmpl.data()) == nullptr) return Fail(ErrorCode::kSystem, ErrnoText("mkdtemp"));
    CertFiles f{tmpl, fs::path(tmpl) / "ca.pem", fs::path(tmpl) / "cert.pem",
                fs::path(tmpl) / "key.pem"};
    // The handler is registered after the statics mu and made exist, so it runs before they are
    // destroyed. It checks both the optional and the result because it is registered before made
    // is assigned.
    std::atexit([] {
      std::error_code ec;
      if (made && *made) fs::remove_all((*made)->dir, ec);
    });
    auto p = [&](const char* name) { return (f.dir / name).string(); };
    {
      std::ofstream ext(p("ext.cnf"));
      ext << "subjectAltName=IP:127.0.0.1,DNS:localhost\n"
             "basicConstraints=CA:FALSE\n"
             "extendedKeyUsage=serverAuth\n";
      // The stream is checked while still open. The block then closes and flushes it before
      // openssl reads the file.
      if (!ext) return Fail(ErrorCode::kSystem, "cannot write certificate extensions");
    }
    // These options are inserted right after the openssl path and req, giving each request a fresh
    // P-256 key written without a passphrase.
    const std::vector<std::string> ec = {"-newkey", "ec", "-pkeyopt",
                                         "ec_paramgen_curve:prime256v1", "-nodes"};
    std::vector<std::string> ca = {
        openssl,   "req",       "-x509", "-days",      "2", "-subj", "/CN=quillot-test-ca",
        "-keyout", p("ca.key"), "-out",  f.ca.string()};
    // Self-signs the CA, which is valid for two days, into ca.pem, keeping its key beside it.
    ca.insert(ca.begin() + 2, ec.begin(), ec.end());
    if (auto s = Run(ca); !s) return std::unexpected(s.error());
    std::vector<std::string> csr = {openssl,   "req",          "-subj", "/CN=localhost",
                                    "-keyout", f.key.string(), "-out",  p("srv.csr")};
    // Makes the server key and a signing request for CN=localhost.
    csr.insert(csr.begin() + 2, ec.begin(), ec.end());
    if (auto s = Run(csr); !s) return std::unexpected(s.error());
    // Signs the request with the CA and applies ext.cnf. -CAcreateserial lets openssl create the
    // serial file it needs in the directory.
    if (auto s = Run({openssl, "x509", "-req", "-in", p("srv.csr"), "-CA", f.ca.string(), "-CAkey",
                      p("ca.key"), "-CAcreateserial", "-days", "2", "-out", f.cert.string(),
                      "-extfile", p("ext.cnf")});
        !s)
      return std::unexpected(s.error());
    return f;
  };
  made = make();
  // SSL_CERT_FILE is set only on success, and before any simulator is forked, so both this process
  // and its children trust the one CA.
  if (*made) setenv("SSL_CERT_FILE", (*made)->ca.c_str(), 1);
  return *made;
}

// Reads one line from fd within the time limit.
Result<std::string> ReadLine(int fd, std::chrono::milliseconds limit) {
  // Reading one byte at a time leaves nothing after the newline consumed from the pipe.
  std::string line;
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    // The remaining time is recomputed on every pass, so EINTR retries and wakeups do not stretch
    // the overall limit.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left <= 0ms)
      return Fail(ErrorCode::kSystem, "activity-sim did not report its ports in time");
    pollfd pfd{fd, POLLIN, 0};
    int n = poll(&pfd, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(ErrorCode::kSystem, ErrnoText("poll"));
    // Zero means poll timed out. The next pass then sees no time left and fails.
    if (n == 0) continue;
    char c;
    ssize_t r = read(fd, &c, 1);
    if (r < 0 && errno == EINTR) continue;
    // A read of 0 is end of file: every write end is closed, which in Start means the simulator
    // exited or closed its stdout.
    if (r <= 0) return Fail(ErrorCode::kSystem, "activity-sim exited before reporting its ports");
    if (c == '\n') return line;
    // The size is checked before the push, so the longest accepted line is 4097 characters.
    if (line.size() > 4096) return Fail(ErrorCode::kSystem, "activity-sim port line too long");
    line.push_back(c);
  }
}

}  // namespace

Result<ControlReply> ControlRequest(std::uint16_t port, std::string_view token,
                                    std::string_view method, std::string_view path,
                                    const nlohmann::json& body) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(ErrorCode::kSystem, ErrnoText("socket"));
  // Closes the socket on every return path below, including the error returns.
  struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } closer{fd};
  // Both timeouts are best effort, because the setsockopt results are not checked.
  timeval tv{10, 0};  // a wedged simulator fails the test instead of hanging it
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0)
    return Fail(ErrorCode::kSystem, ErrnoText("control connect"));

  // A null body sends no payload and Content-Length 0.
  std::string payload = body.is_null() ? std::string() : body.dump();
  // Connection: close lets the reader treat end of stream as the end of the reply, without reading
  // Content-Length or chunking.
  std::string req =
      std::string(method) + " " + std::string(path) +
      " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
      (token.empty() ? std::string() : "\r\nAuthorization: Bearer " + std::string(token)) +
      "\r\nConnection: close\r\nContent-Type: application/json\r\nContent-Length: " +
      std::to_string(payload.size()) + "\r\n\r\n" + payload;
  for (std::size_t off = 0; off < req.size();) {
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE that
    // would kill the test binary.
    ssize_t n = send(fd, req.data() + off, req.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Fail(ErrorCode::kSystem, ErrnoText("control send"));
    off += static_cast<std::size_t>(n);
  }
  std::string raw;
  char buf[16384];
  while (true) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(ErrorCode::kSystem, ErrnoText("control recv"));
    if (n == 0) break;
    raw.append(buf, static_cast<std::size_t>(n));
    // The cap is 512 << 20 = 536870912 bytes.
    if (raw.size() > (512u << 20)) return Fail(ErrorCode::kSystem, "control reply too large");
  }
  auto head_end = raw.find("\r\n\r\n");
  // The 12-byte minimum guarantees the three status digits at offsets 9 to 11. For example,
  // "HTTP/1.1 404 Not Found" gives atoi("404 Not…") = 404.
  if (!raw.starts_with("HTTP/1.1 ") || head_end == std::string::npos || raw.size() < 12)
    return Fail(ErrorCode::kProtocol, "control reply is not HTTP");
  ControlReply reply;
  reply.status = std::atoi(raw.c_str() + 9);
  std::string_view text(raw);
  text.remove_prefix(head_end + 4);
  // Parsing without exceptions marks bad JSON as discarded, which the next line turns into null.
  // The body is taken raw, so a chunked reply would not parse.
  if (!text.empty()) reply.body = nlohmann::json::parse(text, nullptr, false);
  if (reply.body.is_discarded()) reply.body = nullptr;
  return reply;
}

Sim* Sim::Shared() {
  // The function-static initializer runs once. A failed start adds one test failure and caches
  // null, so later calls get null without retrying.
  static std::unique_ptr<Sim> sim = [] {
    auto started = Start();  // also sets SSL_CERT_FILE for the children
    if (!started) {
      ADD_FAILURE() << "simulator: " << started.error().message;
      return std::unique_ptr<Sim>();
    }
    return std::move(*started);
  }();
  return sim.get();
}

Result<std::unique_ptr<Sim>> Sim::Start() {
  std::string exe = QUILLOT_ACTIVITY_SIM;
  if (exe.empty()) return Fail(ErrorCode::kSystem, "activity-sim was not built");
  auto certs = MakeCerts();
  if (!certs) return std::unexpected(certs.error());

  // Port 0 is passed for every listener, and the actual ports are learned from the child's port
  // line.
  std::vector<std::string> args = {
      exe,      "--https-port",       "0",     "--wss-port",       "0", "--control-port", "0",
      "--cert", certs->cert.string(), "--key", certs->key.string()};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  int pipefd[2];
  // O_CLOEXEC closes both pipe ends at exec. The dup2 copy on stdout does not carry the flag, so
  // it is the only write end the simulator keeps.
  if (pipe2(pipefd, O_CLOEXEC) < 0) return Fail(ErrorCode::kSystem, ErrnoText("pipe"));
  // The parent's pid is taken before fork so the child can notice a parent that died before prctl
  // ran, because the death signal would never come in that case.
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid < 0) {
    close(pipefd[0]);
    close(pipefd[1]);
    return Fail(ErrorCode::kSystem, ErrnoText("fork"));
  }
  if (pid == 0) {
    // The simulator must not outlive a test process that crashed.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent) _exit(1);
    dup2(pipefd[1], STDOUT_FILENO);
    execv(argv[0], argv.data());
    _exit(127);
  }
  // Closing the parent's write end is what lets ReadLine see end of file when the child dies.
  close(pipefd[1]);
  std::unique_ptr<Sim> sim(new Sim());
  // The Sim owns the child from here on, so each error return below still kills and reaps it in
  // the destructor.
  sim->pid_ = pid;
  auto line = ReadLine(pipefd[0], 15s);
  close(pipefd[0]);
  if (!line) return std::unexpected(line.error());
  auto ports = nlohmann::json::parse(*line, nullptr, false);
  if (!ports.is_object() || !ports.contains("https") || !ports.contains("wss") ||
      !ports.contains("control"))
    return Fail(ErrorCode::kSystem, "activity-sim port line is not as expected: " + *line);
  sim->https_ = ports["https"].get<std::uint16_t>();
  sim->wss_ = ports["wss"].get<std::uint16_t>();
  sim->control_ = ports["control"].get<std::uint16_t>();
  // A missing token reads as empty and fails. Every control call depends on the token.
  sim->token_ = ports.value("token", "");
  if (sim->token_.empty())
    return Fail(ErrorCode::kSystem, "activity-sim started without a control token");
  return sim;
}

Sim::~Sim() {
  // pid_ stays -1 for a Sim that never got a child.
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  // Polls up to 100 times, 30 ms apart (about 3 s), before SIGKILL. The blocking waitpid
  // afterwards makes sure the child is reaped.
  for (int i = 0; i < 100; ++i) {
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) return;
    std::this_thread::sleep_for(30ms);
  }
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
}

std::string Sim::Endpoint() const {
  return "https://127.0.0.1:" + std::to_string(https_) + "/";
}
std::string Sim::WssHost() const {
  return "127.0.0.1:" + std::to_string(wss_);
}

std::string Sim::CaFile() {
  // Uses the same cached MakeCerts result. On a first call this creates the certificates and sets
  // SSL_CERT_FILE. A failure gives an empty path.
  auto certs = MakeCerts();
  return certs ? certs->ca.string() : std::string();
}

Result<nlohmann::json> Sim::Control(std::string_view method, std::string_view path,
                                    const nlohmann::json& body) {
  auto reply = ControlRequest(control_, token_, method, path, body);
  if (!reply) return std::unexpected(reply.error());
  if (reply->status < 200 || reply->status > 299) {
    // The "error" value is dumped as JSON, so text keeps its quotes. For example, a 400 reply with
    // {"error":"bad"} ends in status 400 "bad".
    std::string why = reply->body.is_object() && reply->body.contains("error")
                          ? reply->body["error"].dump()
                          : std::string("(no reason)");
    return Fail(ErrorCode::kStatus, "control " + std::string(method) + " " + std::string(path) +
                                        ": status " + std::to_string(reply->status) + " " + why);
  }
  // A 2xx reply with an empty or non-JSON body yields null.
  return std::move(reply->body);
}

namespace {
// Keeps only whether the call failed and drops the reply body.
Status Drop(Result<nlohmann::json> r) {
  if (!r) return std::unexpected(r.error());
  return Ok();
}
}  // namespace

Status Sim::SetState(const nlohmann::json& state) {
  return Drop(Control("PUT", "/state", state));
}
Result<nlohmann::json> Sim::State() {
  return Control("GET", "/state");
}
Status Sim::ClearLog() {
  return Drop(Control("DELETE", "/log"));
}
Status Sim::Reset() {
  return Drop(Control("POST", "/reset"));
}
Status Sim::ClearFaults() {
  return Drop(Control("DELETE", "/faults"));
}
Result<nlohmann::json> Sim::Stats() {
  return Control("GET", "/stats");
}

Result<nlohmann::json> Sim::Log(std::int64_t since) {
  // A since of 0 or below asks for the whole log. For example, 42 becomes /log?since=42.
  auto r = Control("GET", since > 0 ? "/log?since=" + std::to_string(since) : std::string("/log"));
  if (!r) return r;
  // contains is false on a null or non-object body, so those also give this error.
  if (!r->contains("requests"))
    return Fail(ErrorCode::kProtocol, "control GET /log: no requests array");
  return std::move((*r)["requests"]);
}

Result<nlohmann::json> Sim::LogFor(std::string_view fn) {
  auto all = Log();
  if (!all) return all;
  nlohmann::json out = nlohmann::json::array();
  // An entry without "function" counts as "", so an empty fn matches exactly those entries.
  // Matches keep the log's order.
  for (auto& e : *all)
    if (e.value("function", "") == fn) out.push_back(std::move(e));
  return out;
}

Result<std::int64_t> Sim::Fault(const nlohmann::json& fault) {
  auto r = Control("POST", "/faults", fault);
  if (!r) return std::unexpected(r.error());
  if (!r->contains("id")) return Fail(ErrorCode::kProtocol, "control POST /faults: no id");
  // The id is what a test later uses to refer to this fault.
  return (*r)["id"].get<std::int64_t>();
}

nlohmann::json ExampleState() {
  // Returns a fresh parsed copy each call, so tests can edit it before passing it to SetState.
  return nlohmann::json::parse(R"({"activities":[{"sid":100,"prizes":[
   {"id":1,"name":"测试奖品A","score":0,"new_score":100,"num":10,"left_num":10,"status":1},
   {"id":2,"name":"限量礼包B","score":500,"new_score":0,"num":1,"left_num":1,"status":1}]}],
   "users":[{"uid":1001,"gain":1000,"used":0},{"uid":1002,"gain":50,"used":0}],
   "records":[]})");
}

std::string LoggedSecret(std::string_view value) {
  // Shares sim::SecretDigest with the simulator, so a test's expected text is computed exactly the
  // way the log writes it.
  return sim::SecretDigest(value);
}

}  // namespace quillot::testsupport
