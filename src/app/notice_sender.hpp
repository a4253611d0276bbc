// Sends one notice both ways: to the desktop's notification service and, when
// the settings name one, to the push address.
#pragma once

#include <chrono>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <nlohmann/json.hpp>

#include "async/context.hpp"
#include "desktop/notifications.hpp"
#include "app/notices.hpp"

namespace quillot::app {

// Per way: "" when delivered, else why not.
struct NoticeOutcome {
  std::string Desktop;
  std::string URL;  // "" also when no address is set
};

void to_json(nlohmann::ordered_json& j, const NoticeOutcome& o);

inline constexpr std::chrono::seconds kNoticeTimeout{5};

class NoticeSender {
 public:
  // ex runs the push request; the caller blocks on it, so ex must not be the
  // caller's own single thread.
  explicit NoticeSender(boost::asio::any_io_executor ex) : ex_(std::move(ex)) {}

  // Blocks for at most the timeout per way. url is the template; an invalid
  // one is reported as the URL way's failure.
  NoticeOutcome Send(const Notice& notice, const std::string& url);
  // Ends a push request in flight and fails later ones at once (shutdown).
  void Stop() { stop_->Cancel(); }

 private:
  boost::asio::any_io_executor ex_;
  ContextPtr stop_ = Context::WithCancel(Context::Background());
  desktop::Notifications desktop_{"", kNoticeTimeout};
};

}  // namespace quillot::app
