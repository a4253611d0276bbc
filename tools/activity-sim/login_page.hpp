// A stand-in for the service's web login: GET /login?uid=N&token=T answers a
// page that leaves a logged-in session's cookies for this host, the way the
// real login does, so the program's login window can be tested end to end.
#pragma once

#include <boost/beast/http.hpp>

namespace quillot::sim {

// The page, with these cookies (each for path "/" of this host):
//   yyuid=N            header, only when uid is a positive decimal number
//   udb_biztoken=T     header, HttpOnly, only when token is [A-Za-z0-9_-]{1,64}
//   guid=...           set by the page's script once it has loaded
// Without a uid the page stays as it is: a login that never completes.
boost::beast::http::response<boost::beast::http::string_body> LoginPage(
    const boost::beast::http::request<boost::beast::http::string_body>& req);

}  // namespace quillot::sim
