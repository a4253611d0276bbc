// A private D-Bus for tests: a dbus-daemon on a socket of its own with the
// stand-in notification service on it. Nothing touches the user's session bus.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// Declared here so that spawn can hand the test's own environment to each child it starts.
extern char** environ;

namespace quillot::testing {

class PrivateBus {
 public:
  // standIn: path of the stand-in service program; empty for a bus without it.
  explicit PrivateBus(const std::string& standIn) {
    // mkdtemp fills in the six X's in place, which is why the template is a writable array and not
    // a pointer to a literal.
    char tmpl[] = "/tmp/quillot-bus-XXXXXX";
    dir_ = mkdtemp(tmpl);
    const auto socket = dir_ / "bus";
    address_ = "unix:path=" + socket.string();
    std::ofstream(dir_ / "bus.conf")
        << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
           "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig><type>session</type><listen>"
        << address_
        << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
           "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
           "<allow own=\"*\"/></policy></busconfig>\n";
    daemon_ = spawn({"dbus-daemon", "--nofork", "--config-file=" + (dir_ / "bus.conf").string()});
    if (!waitFor(socket)) return;
    if (standIn.empty()) {
      ready_ = true;
      return;
    }
    service_ = spawn({standIn, address_, Record().string()});
    ready_ = waitFor(Record().string() + ".ready");
  }

  ~PrivateBus() {
    // The service goes down before the daemon it is connected to. A pid of -1, from a failed or
    // skipped spawn, is passed over.
    for (pid_t pid : {service_, daemon_}) {
      if (pid <= 0) continue;
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
    // The error_code overload keeps a failed cleanup from throwing out of a destructor.
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  bool Ready() const { return ready_; }
  const std::string& Address() const { return address_; }
  std::filesystem::path Record() const { return dir_ / "calls.txt"; }

  // The recorded calls, one "summary<TAB>body" per call.
  std::vector<std::string> Calls() const {
    std::ifstream in(Record());
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

 private:
  // args is taken by value, so the char pointers from data() stay valid while posix_spawnp runs.
  // posix_spawnp looks argv[0] up on PATH and returns -1 on failure.
  static pid_t spawn(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
    return pid;
  }
  // Polls 100 times, 50 ms apart, so it gives up after about 5 s.
  static bool waitFor(const std::filesystem::path& p) {
    for (int i = 0; i < 100; ++i) {
      if (std::filesystem::exists(p)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  std::filesystem::path dir_;
  std::string address_;
  pid_t daemon_ = -1;
  pid_t service_ = -1;
  bool ready_ = false;
};

}  // namespace quillot::testing
