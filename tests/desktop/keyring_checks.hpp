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
