#include "app/service_options.hpp"

#include <cstdlib>
#include <utility>

#include "transport/endpoints.hpp"

namespace quillot::app {

ServiceOptions ServiceOptionsFromEnvironment() {
  auto read = [](const char* name) {
    const char* v = std::getenv(name);
    return v && *v ? std::string(v) : std::string();
  };
  // The built-in endpoint written out, so that no client falls back to
  // reading the environment again.
  std::string endpoint = read("QUILLOT_RPC_ENDPOINT");
  if (endpoint.empty()) endpoint = transport::kBuiltinEndpoint;
  return {.endpoint = std::move(endpoint), .trustFile = read("SSL_CERT_FILE")};
}

}  // namespace quillot::app
