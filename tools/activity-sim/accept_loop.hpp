// The accept loop every listener of the simulator runs.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "simulator.hpp"

namespace quillot::sim {

using SessionFn = boost::asio::awaitable<void> (*)(Simulator&, boost::asio::ip::tcp::socket);

// Accepts until the acceptor is closed; each connection runs its session on a
// strand of its own, with Nagle off so small answers leave at once.
boost::asio::awaitable<void> AcceptLoop(Simulator& sim, boost::asio::ip::tcp::acceptor& acceptor,
                                        SessionFn session);

}  // namespace quillot::sim
