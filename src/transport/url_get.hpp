// A single GET to an address the user gave (a push service, or a listener on
// this machine): HTTPS through the same dial and verified TLS connection the
// service calls use, or plain HTTP. One connection per request, no redirects
// followed, the answer's body ignored.
#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>

#include "async/context.hpp"
#include "core/error.hpp"

namespace quillot::transport {

struct GetTarget {
  bool tls = true;
  std::string host;    // name or IP literal, without brackets
  std::string port;    // decimal
  std::string target;  // path and query, starting with "/"
};

// The HTTP status of the answer. The request is bound to ctx: when it ends,
// the call ends with the context's error.
boost::asio::awaitable<Result<unsigned>> SendGet(ContextPtr ctx, GetTarget target);

}  // namespace quillot::transport
