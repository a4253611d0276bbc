// Looking at a private keyring session from outside: secret-tool's answers,
// and the files under the throwaway home that hold a canary.
#pragma once

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace quillot::testing {

// True inside with_keyring.sh, whose home is a throwaway folder.
inline bool UnderPrivateKeyring() {
  const char* home = std::getenv("HOME");
  return home && std::string(home).starts_with("/tmp/quillot-keyring-");
}

// A command's standard output; commands are fixed text of the tests.
inline std::string RunCommand(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  std::array<char, 512> buf{};
  while (std::size_t n = fread(buf.data(), 1, buf.size(), p)) out.append(buf.data(), n);
  pclose(p);
  return out;
}

// The process id of the Secret Service on this session bus: the private
// daemon of with_keyring.sh, never another session's. 0 when none answers.
inline int SecretServicePID() {
  const auto out = RunCommand(
      "gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus "
      "--method org.freedesktop.DBus.GetConnectionUnixProcessID org.freedesktop.secrets "
      "2>/dev/null");
  const auto at = out.find("uint32 ");
  return at == std::string::npos ? 0 : std::atoi(out.c_str() + at + 7);
}

inline void LockLoginKeyring() {
  RunCommand(
      "gdbus call --session --dest org.freedesktop.secrets --object-path /org/freedesktop/secrets "
      "--method org.freedesktop.Secret.Service.Lock "
      "\"['/org/freedesktop/secrets/collection/login']\" >/dev/null 2>&1");
}

// The threads of this process.
inline std::size_t ThreadCount() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Every file under $HOME and the XDG folders that holds canary.
inline std::vector<std::string> FilesHolding(const std::string& canary) {
  std::vector<std::string> hits;
  for (const char* var : {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME",
                          "XDG_STATE_HOME", "XDG_RUNTIME_DIR"}) {
    const char* dir = std::getenv(var);
    if (!dir || !std::filesystem::is_directory(dir)) continue;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(
             dir, std::filesystem::directory_options::skip_permission_denied, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      if (!it->is_regular_file(ec)) continue;
      std::ifstream in(it->path(), std::ios::binary);
      std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (body.find(canary) != std::string::npos) hits.push_back(it->path());
    }
  }
  return hits;
}

}  // namespace quillot::testing
