// The page a web view shows in place of one it could not load.
#pragma once

#include <string>
#include <string_view>

#include <glib.h>

namespace quillot::desktop {

// What could not be opened (`what`, such as "登录页"), why in Chinese, told
// by the error's domain and code and never by its wording, the address and
// the engine's own message as detail, and a 重试 button that loads the
// address again. `networkDomain` is the web engine's network error domain.
// Every outside text is escaped.
std::string LoadFailurePage(std::string_view what, std::string_view uri, const GError* error,
                            GQuark networkDomain);

}  // namespace quillot::desktop
