// How the facade gets a client for one operation or monitor run. Only the
// facade's own sources and tests need this; its header names no transport.
#pragma once

#include <concepts>
#include <functional>
#include <utility>

#include "app/config.hpp"
#include "core/error.hpp"
#include "transport/activity_client.hpp"
#include "transport/client.hpp"

namespace quillot::app {

// The default one picks the transport from the settings; tests hand in a
// scripted one.
struct ClientFactory {
  using Make =
      std::function<Result<transport::ClientHandle>(const Config& cfg, transport::Logger logger)>;

  template <class F>
  requires std::constructible_from<Make, F> ClientFactory(F make)
      : make_(std::move(make)) {}  // implicit: a lambda is a factory

  Result<transport::ClientHandle> operator()(const Config& cfg, transport::Logger logger) const {
    return make_(cfg, std::move(logger));
  }

 private:
  Make make_;
};

}  // namespace quillot::app
