// The facade's uses of a client, kept out of app.hpp so that the window and
// the command line never see a transport type.
#pragma once

#include <memory>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app/app.hpp"
#include "app/client_factory.hpp"

namespace quillot::app {

struct App::Clients {
  // A client for cfg whose close is never empty.
  static Result<transport::ClientHandle> Open(App& app, const Config& cfg);
  // A client for cfg at another service than the facade's own: a rehearsal's
  // simulator.
  static Result<transport::ClientHandle> OpenAt(App& app, const Config& cfg,
                                                const ServiceOptions& at);
  // One points query per account, answers in account order.
  static boost::asio::awaitable<std::vector<AccountCheck>> Check(App& app, ContextPtr parent,
                                                                 transport::ActivityClient& client,
                                                                 const Prepared& prep);
  // The check a monitor run makes a minute ahead of a distant start.
  static boost::asio::awaitable<void> CheckBeforeStart(
      App& app, ContextPtr ctx, std::shared_ptr<transport::ActivityClient> client, Prepared prep);
};

}  // namespace quillot::app
