/*
 * Resolves the RPC endpoint once per process: a non-empty QUILLOT_RPC_ENDPOINT environment
 * variable wins, otherwise the built-in value is used.
 */
#include "huya/endpoints.hpp"

#include <cstdlib>

namespace quillot::huya {

const std::string& DefaultEndpoint() {
  static const std::string endpoint = [] {
    const char* env = std::getenv("QUILLOT_RPC_ENDPOINT");
    return env && *env ? std::string(env) : std::string(kBuiltinEndpoint);
  }();
  return endpoint;
}

}  // namespace quillot::huya
