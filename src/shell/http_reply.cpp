/*
 * Builds the bridge's replies and reads request parts; every answer goes through Reply, so each
 * one carries Content-Type, "no-store" and the request's keep-alive choice.
 */
#include "shell/http_reply.hpp"

#include <utility>

namespace quillot::shell::detail {

using ojson = nlohmann::ordered_json;

std::string_view PathOf(std::string_view target) {
  // "/api/call/Login?x=1" gives "/api/call/Login"; with no '?' find returns npos and the whole
  // target is kept.
  return target.substr(0, target.find('?'));
}

std::optional<std::string_view> Header(const Request& req, http::field field) {
  auto it = req.find(field);
  // Only the first field of that name is returned.
  if (it == req.end()) return std::nullopt;
  return it->value();
}

std::string Dump(const ojson& value) {
  // Compact output (-1) with non-ASCII left unescaped.
  return value.dump(-1, ' ', false, ojson::error_handler_t::replace);
}

http::message_generator Reply(http::status status, std::string_view contentType, std::string body,
                              unsigned version, bool keepAlive) {
  http::response<http::string_body> res{status, version};
  res.set(http::field::content_type, contentType);
  res.set(http::field::cache_control, "no-store");
  res.keep_alive(keepAlive);
  res.body() = std::move(body);
  // Sets Content-Length from the body.
  res.prepare_payload();
  return res;
}

http::message_generator JsonError(http::status status, std::string_view text, unsigned version,
                                  bool keepAlive) {
  ojson body;
  body["error"] = std::string(text);
  return Reply(status, "application/json", Dump(body), version, keepAlive);
}

}  // namespace quillot::shell::detail
