// Serving the page files: GET and HEAD of a file from an asset source, gzip
// when the browser takes it, and cache rules that let a new build show at once.
#pragma once

#include <boost/beast/http.hpp>

#include "shell/assets.hpp"
#include "shell/http_reply.hpp"

namespace quillot::shell {

// The answer for a request that names no API path; the Host was checked.
boost::beast::http::message_generator ServeStatic(const AssetSource& assets,
                                                  const detail::Request& req, bool keepAlive);

}  // namespace quillot::shell
