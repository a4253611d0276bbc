// Settings of one WebSocket client, fixed when it is made; every session it
// opens reads the same values.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/ssl/context.hpp>

#include "transport/activity_client.hpp"
#include "transport/user_agent.hpp"

namespace quillot::transport {

inline constexpr std::chrono::milliseconds kWSSDefaultCallTimeout{10'000};
inline constexpr std::chrono::seconds kWSSHeartbeatInterval{8};

struct WSSClientOptions {
  std::string host;       // may carry ":port"; empty: kDefaultWSSHost
  std::string origin;     // Origin of the opening handshake; empty: kPageOrigin
  std::string userAgent;  // empty: kBrowserUserAgent
  // The bound of one call whose context has no deadline; <= 0 means the
  // transport default, kWSSDefaultCallTimeout.
  std::chrono::milliseconds callTimeout{0};
  // How often an idle session proves it is alive; <= 0 means
  // kWSSHeartbeatInterval. A peer that sends nothing for two intervals (not
  // even the answer to a ping) ends the session. Shorter only in tests.
  std::chrono::milliseconds heartbeatInterval{0};
  Logger logger;  // may be empty; called from several threads at once
  std::shared_ptr<boost::asio::ssl::context> tls{};  // null: SharedClientTLSContext()
};

// options with every empty or non-positive field replaced by its default.
WSSClientOptions WithDefaults(WSSClientOptions options);

}  // namespace quillot::transport
