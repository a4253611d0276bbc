/*
 * Accepts TCP connections until cancelled, giving each socket its own strand, turning off Nagle,
 * and running the session coroutine detached on it.
 */
#include "accept_loop.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quillot::sim {

namespace asio = boost::asio;
using asio::ip::tcp;

asio::awaitable<void> AcceptLoop(Simulator& sim, tcp::acceptor& acceptor, SessionFn session) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::make_strand(acceptor.get_executor()),
                                                       asio::as_tuple(asio::use_awaitable));
    // Cancellation or a closed acceptor ends the loop; any other accept error is skipped.
    if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
    if (ec) continue;
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    auto ex = socket.get_executor();
    asio::co_spawn(ex, session(sim, std::move(socket)), asio::detached);
  }
}

}  // namespace quillot::sim
