// The page bridge: an HTTP server on 127.0.0.1 that serves the page files,
// runs the facade's operations for the page (POST /api/call/<Operation>) and
// streams the facade's events to it (GET /api/events as a WebSocket).
//
// Refusals the page shows to the user are in its language.
//
// Every request must name the server itself in Host; API and event requests
// must also carry the access token and, when a browser sends one, our own
// Origin. The token is never written anywhere but the URL handed to the page.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "app/bindings.hpp"
#include "shell/assets.hpp"
#include "shell/event_hub.hpp"

namespace quillot::shell {

struct BridgeOptions {
  std::uint16_t port = 0;  // 0: any free port
  std::vector<app::Binding> bindings;
  std::shared_ptr<const AssetSource> assets;  // null: the files carried in the program
  std::shared_ptr<EventHub> events;           // null: a hub of its own
  // Account operations block their thread; this many run at once, the rest
  // queue. Control and history operations have threads of their own and
  // never wait behind them, nor control ones behind history reads.
  std::size_t workers = 8;
  std::size_t controlWorkers = 2;
  // Reads of the kept history, apart from both.
  std::size_t historyWorkers = 2;
  // Calls of one kind running or queued beyond this are refused with 503.
  std::size_t maxPendingCalls = 64;
  std::size_t maxBodyBytes = 4u << 20;
};

class Bridge {
 public:
  // Listens and starts serving on a thread of its own.
  static Result<std::unique_ptr<Bridge>> Start(BridgeOptions options);
  ~Bridge();  // Stop, then waits for running calls
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  std::uint16_t Port() const;
  const std::string& Token() const;
  // The address to open in the page: http://127.0.0.1:<port>/#token=<token>
  std::string PageUrl() const;
  const std::shared_ptr<EventHub>& Events() const;
  // Calls running or queued now.
  std::size_t PendingCalls() const;

  // Closes the event hub and every connection and stops serving; returns
  // without waiting for calls still running in the facade.
  void Stop();

 private:
  struct Impl;
  explicit Bridge(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace quillot::shell
