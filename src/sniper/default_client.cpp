#include "sniper/default_client.hpp"

#include <chrono>

#include "transport/client.hpp"

namespace quillot::sniper {

quillot::Result<std::shared_ptr<transport::ActivityClient>> makeDefaultClient() {
  // The HTTP transport's close does nothing, so dropping the handle is enough.
  auto handle = transport::NewActivityClient("http", "", std::chrono::milliseconds(0), nullptr);
  if (!handle) return std::unexpected(handle.error());
  return std::move(handle->client);
}

}  // namespace quillot::sniper
