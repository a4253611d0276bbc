/*
 * Fills each empty or non-positive field of a client's options with its transport default; the
 * logger and the TLS context are left as given.
 */
#include "transport/wss_options.hpp"

#include <utility>

#include "transport/endpoints.hpp"

namespace quillot::transport {

// The options are taken by value and returned, so the caller's copy is unchanged, and negative
// durations are replaced as well as zero.
WSSClientOptions WithDefaults(WSSClientOptions options) {
  if (options.host.empty()) options.host = std::string(kDefaultWSSHost);
  if (options.origin.empty()) options.origin = std::string(kPageOrigin);
  if (options.userAgent.empty()) options.userAgent = std::string(kBrowserUserAgent);
  if (options.callTimeout <= std::chrono::milliseconds::zero())
    options.callTimeout = kWSSDefaultCallTimeout;
  if (options.heartbeatInterval <= std::chrono::milliseconds::zero())
    options.heartbeatInterval = kWSSHeartbeatInterval;
  return options;
}

}  // namespace quillot::transport
