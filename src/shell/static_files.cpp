#include "shell/static_files.hpp"

#include <span>
#include <string>

#include "shell/request_checks.hpp"

namespace quillot::shell {

using detail::Header;
using detail::PathOf;
using detail::Reply;
namespace http = boost::beast::http;

http::message_generator ServeStatic(const AssetSource& assets, const detail::Request& req,
                                    bool keepAlive) {
  const unsigned version = req.version();
  if (req.method() != http::verb::get && req.method() != http::verb::head) {
    http::response<http::string_body> res{http::status::method_not_allowed, version};
    res.set(http::field::allow, "GET, HEAD");
    res.set(http::field::content_type, "text/plain");
    res.keep_alive(keepAlive);
    res.body() = "method not allowed";
    res.prepare_payload();
    return res;
  }
  auto path = PercentDecode(PathOf(req.target()));
  if (!path) return Reply(http::status::bad_request, "text/plain", "bad path", version, keepAlive);
  auto asset = assets.Find(*path);
  if (!asset) return Reply(http::status::not_found, "text/plain", "not found", version, keepAlive);

  const bool gzip =
      !asset->gzip.empty() && AcceptsGzip(Header(req, http::field::accept_encoding).value_or(""));
  const std::string_view body = gzip ? asset->gzip : asset->body;

  auto fill = [&](auto& res) {
    res.set(http::field::content_type, asset->contentType);
    // Files under /assets/ carry a content hash in their names; everything
    // else (the document above all) must be fetched fresh to pick them up.
    res.set(http::field::cache_control,
            path->starts_with("/assets/") ? "public, max-age=31536000, immutable" : "no-cache");
    if (!asset->gzip.empty()) res.set(http::field::vary, "Accept-Encoding");
    if (gzip) res.set(http::field::content_encoding, "gzip");
    res.set("X-Content-Type-Options", "nosniff");
    res.keep_alive(keepAlive);
  };
  if (req.method() == http::verb::head) {
    http::response<http::empty_body> res{http::status::ok, version};
    fill(res);
    res.content_length(body.size());
    return res;
  }
  if (asset->owner) {
    // Read from disk for this request: the response owns its copy.
    http::response<http::string_body> res{http::status::ok, version};
    fill(res);
    res.body() = std::string(body);
    res.prepare_payload();
    return res;
  }
  http::response<http::span_body<const char>> res{http::status::ok, version};
  fill(res);
  res.body() = std::span<const char>(body.data(), body.size());
  res.prepare_payload();
  return res;
}

}  // namespace quillot::shell
