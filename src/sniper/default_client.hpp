// The client a Runner uses when none is given: HTTP, default time limit, no logger.
#pragma once

#include <memory>

#include "core/error.hpp"
#include "transport/activity_client.hpp"

namespace quillot::sniper {

quillot::Result<std::shared_ptr<transport::ActivityClient>> makeDefaultClient();

}  // namespace quillot::sniper
