/*
 * Builds the client from the settings' transport, host and timeout (seconds turned to
 * milliseconds), and hands back its client and close callback as a lease; a failed build passes
 * its error on unchanged.
 */
#include "gui/default_client.hpp"

#include "gui/durations.hpp"
#include "transport/client.hpp"

namespace quillot::gui {

Result<ClientLease> defaultClientFactory(const Config& cfg, transport::Logger logger) {
  auto handle = transport::NewActivityClient(cfg.Transport, cfg.WSSHost,
                                             secondsToMillis(cfg.TimeoutSec), std::move(logger));
  if (!handle) return std::unexpected(handle.error());
  return ClientLease{std::move(handle->client), std::move(handle->close)};
}

}  // namespace quillot::gui
