// Opening a TCP connection for either transport: resolve, connect, and when
// the environment names an HTTPS proxy for the host, tunnel through it with
// CONNECT. The whole dial is bound to a context: when it ends, the pending
// resolve, connect or proxy exchange is aborted at once.
#pragma once

#include <functional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>

#include "async/context.hpp"
#include "core/error.hpp"
#include "transport/proxy.hpp"

namespace quillot::transport {

using tcp = boost::asio::ip::tcp;

// host may be a name or an IP literal (IPv6 with or without brackets). The
// socket comes back bound to a strand of the caller's executor; keep every
// operation on it on that executor (socket.get_executor()).
boost::asio::awaitable<Result<tcp::socket>> DialTCP(ContextPtr ctx, std::string host,
                                                    std::string port);

// The same with an explicit proxy choice instead of the environment's.
boost::asio::awaitable<Result<tcp::socket>> DialTCPVia(ContextPtr ctx, std::string host,
                                                       std::string port,
                                                       std::optional<ProxyTarget> proxy);

// Runs fn on ex once ctx ends (fn must be cheap; it typically closes a
// socket). Keep the registration alive for as long as fn may run.
inline Context::Registration OnDoneOn(const ContextPtr& ctx, boost::asio::any_io_executor ex,
                                      std::function<void()> fn) {
  return ctx->OnDone(
      [ex = std::move(ex), fn = std::move(fn)]() mutable { boost::asio::post(ex, std::move(fn)); });
}

}  // namespace quillot::transport
