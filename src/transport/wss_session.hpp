// One WebSocket connection per account: the opening sequence the service needs
// before it answers activity requests, a read loop that hands every incoming
// message to the call table, and a heartbeat that keeps an idle connection
// open. Several calls may be in flight on one session. The session only drives
// I/O; matching answers to calls and ordering writes is WSSCalls' job, framing
// is WSSFrameReader's and compression WSSInflater's.
//
// An idle session holds OpenSSL's state, its socket, its call table and the
// server's recent text (what the server's compressor may refer back to): no
// read, write or compression buffer lives longer than the message it carries.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "async/context.hpp"
#include "core/error.hpp"
#include "taf/reader.hpp"
#include "taf/writer.hpp"
#include "transport/tls_stream.hpp"
#include "transport/wss_calls.hpp"
#include "transport/wss_deflate.hpp"
#include "transport/wss_frame.hpp"
#include "transport/wss_options.hpp"
#include "wup/wup.hpp"

namespace quillot::transport {

// Incoming messages above this size end the session.
inline constexpr std::size_t kWSSReadLimit = 4 * 1024 * 1024;
// Connection, TLS and upgrade together.
inline constexpr std::chrono::seconds kWSSHandshakeLimit{10};
inline constexpr std::chrono::seconds kWSSHeartbeatWriteLimit{3};
// The upgrade's answer, head and body.
inline constexpr std::size_t kWSSUpgradeAnswerLimit = 64 * 1024;

class WSSSession : public std::enable_shared_from_this<WSSSession> {
 public:
  // OpenSSL on the socket itself: an idle session then holds no TLS buffers.
  using Stream = TLSStream;

  // Dial -> TLS -> upgrade -> opening sequence, with ctx bounding all of it
  // (and kWSSHandshakeLimit the first three); then the read and heartbeat
  // loops run until the session ends. options must have its defaults filled
  // in (WithDefaults). On failure nothing is left running.
  static boost::asio::awaitable<Result<std::shared_ptr<WSSSession>>> Open(
      ContextPtr ctx, std::shared_ptr<const WSSClientOptions> options, std::int64_t uid,
      std::string cookie);

  ~WSSSession();
  WSSSession(const WSSSession&) = delete;
  WSSSession& operator=(const WSSSession&) = delete;

  // Ends the session; waiting calls get "wss closed". Returns the error of
  // closing the connection the first time, and no error on later calls.
  Status Close();
  // True from the moment the session ends, before any waiting call wakes, so
  // a caller that retries on its error never finds this session open.
  bool isClosed() const { return calls_.Ended(); }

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
  // The round trip of the opening sequence's launch call: the path's own
  // measure, taken before any activity call. Zero until it answered.
  std::chrono::nanoseconds openingRoundTrip() const { return openingRoundTrip_; }
  // Calls waiting for an answer right now.
  std::size_t pendingCount() const { return calls_.Pending(); }

 private:
  struct Private {};

 public:
  WSSSession(Private, std::shared_ptr<const WSSClientOptions> options, std::int64_t uid,
             std::string cookie, TLSStream::Socket socket, boost::asio::ssl::context& tls);

 private:
  void logf(std::string line) const;

  // Connecting (wss_session.cpp), each step bounded by dialCtx.
  boost::asio::awaitable<Status> handshakeTLS(ContextPtr dialCtx, const std::string& sniHost);
  boost::asio::awaitable<Status> upgrade(ContextPtr dialCtx, const std::string& target);
  void start();

  // The opening sequence (wss_opening.cpp), strictly in this order.
  boost::asio::awaitable<Status> initialize(ContextPtr ctx);
  boost::asio::awaitable<Status> sendRegisterGroup(ContextPtr ctx);
  boost::asio::awaitable<Status> callWSLaunch(ContextPtr ctx);
  boost::asio::awaitable<Status> sendVerifyCookie(ContextPtr ctx);
  boost::asio::awaitable<Status> callGetConfig(ContextPtr ctx);
  boost::asio::awaitable<Status> sendUpdateUserExps(ContextPtr ctx);
  boost::asio::awaitable<Status> sendHeartbeat(ContextPtr ctx);

  boost::asio::awaitable<void> readLoop();
  // Hands every whole message and control frame the reader holds on; false
  // once the session ended (the cause recorded).
  boost::asio::awaitable<bool> drainFrames();
  boost::asio::awaitable<void> heartbeatLoop();
  // A control frame, in turn with the messages; nobody waits for it.
  void sendControl(WSSOpcode opcode, taf::ByteBuffer payload);
  // One message on the wire, in turn with every other write of the session.
  boost::asio::awaitable<Status> writePayload(ContextPtr ctx, const taf::ByteBuffer& payload);
  boost::asio::awaitable<Status> writeFrame(ContextPtr ctx, WSSOpcode opcode,
                                            taf::ByteBuffer payload);
  void enqueueWrite(WSSCalls::WriteJob job);
  void startWrite(WSSCalls::WriteJob* job);  // strand only
  // When ctx ends: wakes whoever waits on done with ctx's error, and ends the
  // session if the write with this ticket is half-way out (a cut-off message
  // leaves the stream unusable).
  Context::Registration onContextEnd(const ContextPtr& ctx,
                                     const std::shared_ptr<WSSCalls::Slot>& done,
                                     std::uint64_t ticket);
  // The effective context of a call: ctx when it has a deadline, else a child
  // ending after the client's call timeout.
  ContextPtr withTimeout(const ContextPtr& ctx) const;
  std::int32_t nextRequestID();
  void closeWithError(Error err);
  // Runs on the strand: closes the socket so every pending operation ends.
  Status closeTransport();

  const std::shared_ptr<const WSSClientOptions> options_;
  const std::int64_t uid_;
  const std::string cookie_;
  const std::string guid_;
  Stream conn_;
  boost::asio::any_io_executor strand_;
  boost::asio::steady_timer heartbeat_;

  // Strand only.
  WSSDeflateTerms deflate_;
  std::optional<WSSFrameReader> reader_;  // from the upgrade on
  std::optional<WSSInflater> inflater_;   // when compression was agreed
  taf::ByteBuffer wire_;                  // the frame being written
  bool heard_ = false;                    // bytes arrived since the last heartbeat tick
  bool pinged_ = false;                   // a ping went out on a silent tick

  WSSCalls calls_;  // waiting calls (any thread), write queue (strand only)

  std::mutex requestMu_;
  std::int32_t nextWUPRequestID_ = 1;

  int closeFd_ = -1;  // a second descriptor of the socket, for Close; see upgrade

  std::string launchGUID_;
  std::string launchIP_;
  std::chrono::nanoseconds openingRoundTrip_{0};  // set once, during Open
};

}  // namespace quillot::transport
