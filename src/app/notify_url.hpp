// The user's push address: a URL template with {title} and {body}, sent as a
// GET on every notification.
#pragma once

#include <string>
#include <string_view>

#include "core/error.hpp"
#include "transport/url_get.hpp"

namespace quillot::app {

// Empty is allowed (no push). Otherwise only https://, or http:// to
// 127.0.0.1 or localhost, with the placeholders kept out of the host part so
// that substitution can never change where the request goes.
Status CheckNotifyURL(std::string_view tmpl);

// The request for one notification: the placeholders replaced by the
// percent-encoded title and body. Fails as CheckNotifyURL does.
Result<transport::GetTarget> ExpandNotifyURL(std::string_view tmpl, std::string_view title,
                                             std::string_view body);

}  // namespace quillot::app
