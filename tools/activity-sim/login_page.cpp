/*
 * Answers the login page with status 200 and an HTML body every time. The uid and token query
 * parameters become Set-Cookie headers only when each passes its own check, and they are taken raw
 * from the target without unescaping. After the page loads, its script sets a fixed guid cookie
 * whether or not a uid was accepted.
 */
#include "login_page.hpp"

#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>

#include "rpc.hpp"

namespace quillot::sim {
namespace {

namespace http = boost::beast::http;

// At most 18 digits keeps the value below the int64 limit. The leading-zero test rejects "0" as
// well as padded forms such as "042", so "42" passes and "0" does not.
bool PositiveNumber(std::string_view text) {
  return !text.empty() && text.size() <= 18 && text.front() != '0' &&
         std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); });
}

// Only plain characters reach a header or the page.
bool TokenText(std::string_view text) {
  return !text.empty() && text.size() <= 64 && std::all_of(text.begin(), text.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-';
  });
}

}  // namespace

http::response<http::string_body> LoginPage(const http::request<http::string_body>& req) {
  http::response<http::string_body> res{http::status::ok, req.version()};
  res.set(http::field::server, "activity-sim");
  res.set(http::field::content_type, "text/html; charset=utf-8");
  res.set(http::field::cache_control, "no-store");
  res.keep_alive(req.keep_alive());

  const auto uid = QueryParam(req.target(), "uid");
  const auto token = QueryParam(req.target(), "token");
  // The page text and the yyuid cookie both follow this one check. The token cookie below is
  // decided on its own and is set even when there is no uid.
  const bool signedIn = uid && PositiveNumber(*uid);
  if (signedIn) res.insert(http::field::set_cookie, "yyuid=" + std::string(*uid) + "; Path=/");
  if (token && TokenText(*token))
    res.insert(http::field::set_cookie,
               "udb_biztoken=" + std::string(*token) + "; Path=/; HttpOnly");

  res.body() =
      "<!doctype html>\n<html lang=\"zh-CN\"><head><meta charset=\"utf-8\">"
      "<title>activity-sim 登录</title></head>\n<body style=\"font-family:sans-serif;margin:3em\">"
      "<h1>activity-sim 登录页</h1>\n<p>" +
      std::string(signedIn ? "已登录, 会话 cookie 已写入。" : "未登录: 这个页面不会写入 uid。") +
      "</p>\n<script>document.cookie = 'guid=0a7c3d9e5f1b2468; path=/';</script>\n"
      "</body></html>\n";
  res.prepare_payload();
  return res;
}

}  // namespace quillot::sim
