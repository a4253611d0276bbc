/*
 * Picks the RPC endpoint once: QUILLOT_RPC_ENDPOINT when set and non-empty, otherwise the built-in
 * one.
 */
#include "transport/endpoints.hpp"

#include <cstdlib>

namespace quillot::transport {

const std::string& DefaultEndpoint() {
  // Function-local static initialisation runs once even under concurrent first calls.
  static const std::string endpoint = [] {
    const char* env = std::getenv("QUILLOT_RPC_ENDPOINT");
    return env && *env ? std::string(env) : std::string(kBuiltinEndpoint);
  }();
  return endpoint;
}

}  // namespace quillot::transport
