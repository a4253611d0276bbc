// One WebSocket connection per account: the opening sequence the service needs
// before it answers activity requests, a read loop that hands every response
// packet to the call waiting for its request id, and a heartbeat that keeps an
// idle connection open. Several calls may be in flight on one session.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "async/context.hpp"
#include "core/error.hpp"
#include "taf/reader.hpp"
#include "taf/writer.hpp"
#include "transport/activity_client.hpp"
#include "wup/wup.hpp"

namespace quillot::transport {

// Incoming messages above this size end the session.
inline constexpr std::size_t kWSSReadLimit = 4 * 1024 * 1024;
// Connection, TLS and upgrade together.
inline constexpr std::chrono::seconds kWSSHandshakeLimit{10};
inline constexpr std::chrono::seconds kWSSHeartbeatInterval{8};
inline constexpr std::chrono::seconds kWSSHeartbeatWriteLimit{3};

// Our compressor's settings (window 2^10 bytes, small hash tables, the
// fastest level: our messages are a few hundred bytes, where a higher level
// costs time per call and gains almost nothing); see WSSDeflateOptions.
inline constexpr int kWSSDeflateWindowBits = 10;
inline constexpr int kWSSDeflateMemLevel = 2;
inline constexpr int kWSSDeflateLevel = 1;

inline constexpr std::string_view kWSSClosed = "wss closed";
inline constexpr std::string_view kWSSUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/149.0.0.0 Safari/537.36";

// What a session takes from its client when it is opened. Copied, so a session
// that outlives its client (a late read-loop line) never reaches back into it.
struct WSSSessionSettings {
  std::string host;  // may carry ":port"
  std::string origin;
  std::string userAgent;
  Logger logger;
  std::chrono::milliseconds callTimeout{0};
};

// The result delivered to one waiting call.
struct rpcResult {
  std::optional<wup::Response> resp;
  std::optional<Error> err;
};

// The per-message compression a session offers and uses for what it sends.
boost::beast::websocket::permessage_deflate WSSDeflateOptions();

class WSSSession : public std::enable_shared_from_this<WSSSession> {
 public:
  using Stream =
      boost::beast::websocket::stream<boost::beast::ssl_stream<boost::beast::tcp_stream>>;

  // Dials, starts the read and heartbeat loops and runs the opening sequence
  // with ctx. On failure nothing is left running.
  static boost::asio::awaitable<Result<std::shared_ptr<WSSSession>>> Open(
      ContextPtr ctx, WSSSessionSettings settings, std::int64_t uid, std::string cookie);

  ~WSSSession();
  WSSSession(const WSSSession&) = delete;
  WSSSession& operator=(const WSSSession&) = delete;

  // Ends the session; waiting calls get "wss closed". Later calls do nothing.
  // Never blocks: the connection is closed on its own strand.
  Status Close();
  bool isClosed() const { return closed_->Done(); }

  boost::asio::awaitable<Result<wup::Response>> callWUP(ContextPtr ctx, std::string_view service,
                                                        std::string_view method,
                                                        const taf::Marshaler& reqStruct);
  boost::asio::awaitable<Result<wup::Response>> callWUPWithRequestID(
      ContextPtr ctx, std::string_view service, std::string_view method,
      const taf::Marshaler& reqStruct, std::int32_t requestID);
  boost::asio::awaitable<Result<wup::Response>> callWUPWithRequestIDAndTrace(
      ContextPtr ctx, std::string_view service, std::string_view method,
      const taf::Marshaler& reqStruct, std::int32_t requestID, std::string_view traceID);
  // callWUP, then reads respStruct (when given) from "tRsp" / "tResp".
  boost::asio::awaitable<Result<wup::Response>> callRPC(ContextPtr ctx, std::string_view service,
                                                        std::string_view method,
                                                        const taf::Marshaler& reqStruct,
                                                        taf::Unmarshaler* respStruct);

  std::int64_t uid() const { return uid_; }
  const std::string& launchGUID() const { return launchGUID_; }
  const std::string& launchIP() const { return launchIP_; }
  // Calls waiting for an answer right now.
  std::size_t pendingCount() const;

 private:
  struct Private {};

 public:
  WSSSession(Private, WSSSessionSettings settings, std::int64_t uid, std::string cookie,
             Stream stream);

 private:
  using Slot =
      boost::asio::experimental::concurrent_channel<void(boost::system::error_code, rpcResult)>;

  void logf(std::string line) const;
  boost::asio::awaitable<Status> handshake(ContextPtr dialCtx, std::string sniHost,
                                           std::string target);
  void start();
  boost::asio::awaitable<Status> initialize(ContextPtr ctx);
  boost::asio::awaitable<Status> sendRegisterGroup(ContextPtr ctx);
  boost::asio::awaitable<Status> callWSLaunch(ContextPtr ctx);
  boost::asio::awaitable<Status> sendVerifyCookie(ContextPtr ctx);
  boost::asio::awaitable<Status> callGetConfig(ContextPtr ctx);
  boost::asio::awaitable<Status> sendUpdateUserExps(ContextPtr ctx);
  boost::asio::awaitable<Status> sendHeartbeat(ContextPtr ctx);
  boost::asio::awaitable<void> readLoop();
  boost::asio::awaitable<void> heartbeatLoop();
  void handleMessage(taf::ByteView data);
  // One message on the wire, in turn with every other write of the session.
  boost::asio::awaitable<Status> writePayload(ContextPtr ctx, const taf::ByteBuffer& payload);

  // A message waiting for its turn on the wire. done receives the write's
  // error, and an empty result on success when reportSuccess is set (a call
  // waits for its answer instead, so only a failure concerns it).
  struct WriteJob {
    taf::ByteBuffer payload;
    ContextPtr ctx;
    std::shared_ptr<Slot> done;
    bool reportSuccess = false;
    std::uint64_t ticket = 0;
  };
  void enqueueWrite(WriteJob job);
  void writeNext();                                     // strand only
  void onWritten(const boost::system::error_code& ec);  // strand only
  // When ctx ends: wakes whoever waits on done with ctx's error, and ends the
  // session if the write with this ticket is half-way out (a cut-off message
  // leaves the stream unusable).
  Context::Registration onContextEnd(const ContextPtr& ctx, const std::shared_ptr<Slot>& done,
                                     std::uint64_t ticket);
  // The effective context of a call: ctx when it has a deadline (or the
  // client sets no bound), else a child ending after callTimeout.
  ContextPtr withTimeout(const ContextPtr& ctx) const;
  std::int32_t nextRequestID();
  void resolveRequest(std::int32_t requestID, rpcResult result);
  void removePending(std::int32_t requestID, const std::shared_ptr<Slot>& slot);
  void closeWithError(Error err);
  void failPending(const Error& err);
  // Runs on the strand: closes the socket so every pending operation ends.
  void closeTransport();

  WSSSessionSettings settings_;
  const std::int64_t uid_;
  const std::string cookie_;
  const std::string guid_;
  Stream conn_;
  boost::asio::any_io_executor strand_;
  boost::asio::steady_timer heartbeat_;

  // The role of a write lock: messages go out one at a time, in order, each
  // bounded by its own caller's context. Touched on the strand only.
  std::deque<WriteJob> writeQueue_;
  bool writing_ = false;
  std::uint64_t writingTicket_ = 0;
  std::atomic<std::uint64_t> nextTicket_{1};

  mutable std::mutex pendingMu_;
  std::map<std::int32_t, std::shared_ptr<Slot>> pending_;

  std::mutex requestMu_;
  std::int32_t nextWUPRequestID_ = 1;

  ContextPtr closed_;  // cancelled once when the session ends
  std::atomic<bool> closeOnce_{false};
  std::optional<Error> closeErr_;  // written before closed_ is raised

  std::string launchGUID_;
  std::string launchIP_;
};

}  // namespace quillot::transport
