// The client a Runner uses when none is given: HTTP, default time limit, no logger.
#pragma once

#include <memory>

#include "core/error.hpp"
#include "huya/activity_client.hpp"

namespace quillot::sniper {

quillot::Result<std::shared_ptr<huya::ActivityClient>> makeDefaultClient();

}  // namespace quillot::sniper
