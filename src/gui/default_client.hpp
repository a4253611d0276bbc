// The client factory of a real App: the transport the settings name.
#pragma once

#include "gui/app.hpp"

namespace quillot::gui {

Result<ClientLease> defaultClientFactory(const Config& cfg, transport::Logger logger);

}  // namespace quillot::gui
