// Small pieces every bridge reply is made of: the request's path and header
// values, and plain or JSON answers with the bridge's fixed headers.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

namespace quillot::shell::detail {

namespace http = boost::beast::http;
using Request = http::request<http::string_body>;

// The target without its query.
std::string_view PathOf(std::string_view target);

std::optional<std::string_view> Header(const Request& req, http::field field);

// Texts from the service may carry invalid UTF-8; it is replaced rather than
// failing the whole answer.
std::string Dump(const nlohmann::ordered_json& value);

// Never cached: answers are about the program's state at this moment.
http::message_generator Reply(http::status status, std::string_view contentType, std::string body,
                              unsigned version, bool keepAlive);

// {"error": text}
http::message_generator JsonError(http::status status, std::string_view text, unsigned version,
                                  bool keepAlive);

}  // namespace quillot::shell::detail
