#include "app/service_options.hpp"

#include <cstdlib>

namespace quillot::app {

ServiceOptions ServiceOptionsFromEnvironment() {
  auto read = [](const char* name) {
    const char* v = std::getenv(name);
    return v && *v ? std::string(v) : std::string();
  };
  return {.endpoint = read("QUILLOT_RPC_ENDPOINT"), .trustFile = read("SSL_CERT_FILE")};
}

}  // namespace quillot::app
