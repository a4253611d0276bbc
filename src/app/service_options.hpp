// Where the activity service is reached and what else its certificate may be
// signed by: given once, when the facade is made, and passed to every client
// and clock reading it makes.
#pragma once

#include <string>

namespace quillot::app {

struct ServiceOptions {
  std::string endpoint;   // the RPC endpoint; empty: the built-in one
  std::string trustFile;  // PEM certificates trusted besides the system's; empty: none
};

// The development switches QUILLOT_RPC_ENDPOINT and SSL_CERT_FILE, each taken
// when set and not empty (the endpoint is the built-in one otherwise). The
// program reads them once, at its start.
ServiceOptions ServiceOptionsFromEnvironment();

}  // namespace quillot::app
