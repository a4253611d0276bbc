// What the request log keeps of a client's secrets: never the value, only its
// length and a short hash, enough to tell two values apart and to check one
// against a value the reader already knows. The log is served on the control
// port, so whatever it holds is as exposed as that port.
#pragma once

#include <string>
#include <string_view>

#include <boost/beast/http/fields.hpp>
#include <nlohmann/json.hpp>

namespace quillot::sim {

// "<N bytes sha256:xxxxxxxx>": the length and the first 8 hex digits of the
// value's SHA-256.
std::string SecretDigest(std::string_view value);

// The request target with its query string digested: the base info in it
// carries the cookie.
std::string LoggedTarget(std::string_view target);

// The header fields, a repeated name joined with ", "; Cookie and
// Authorization values digested.
nlohmann::ordered_json LoggedHeaders(const boost::beast::http::fields& fields);

}  // namespace quillot::sim
