// The TLS stream against an in-process server on loopback. OpenSSL reads one
// record per call and keeps none back, so the records that already sit in the
// socket, with nothing new arriving, are found by the stream's own wait.
#include "transport/tls_stream.hpp"

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include "rehearsal/throwaway_ca.hpp"
#include "transport/tls.hpp"

namespace quillot::transport {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

TEST(TLSStream, ReadsRecordsAlreadyQueuedInTheSocket) {
  auto ca = rehearsal::ThrowawayCA::Make();
  ASSERT_TRUE(ca) << ca.error().message;
  asio::ssl::context serverTLS(asio::ssl::context::tls_server);
  serverTLS.use_certificate_chain_file(ca->CertFile().string());
  serverTLS.use_private_key_file(ca->KeyFile().string(), asio::ssl::context::pem);
  auto clientTLS = NewClientTLSContext(ca->CaFile().string());
  ASSERT_TRUE(clientTLS) << clientTLS.error().message;

  const std::string first(100, 'a'), second(200, 'b'), third(300, 'c');
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  asio::ssl::stream<tcp::socket> server(io, serverTLS);
  tcp::socket raw(io);
  raw.connect(acceptor.local_endpoint());
  acceptor.accept(server.next_layer());
  TLSStream client(std::move(raw), **clientTLS);
  ASSERT_TRUE(PrepareTLSClient(client, "127.0.0.1"));

  // Three writes, three records, all sent before the client reads again.
  bool serverDone = false;
  server.async_handshake(asio::ssl::stream_base::server, [&](boost::system::error_code ec) {
    ASSERT_FALSE(ec) << ec.message();
    asio::write(server, asio::buffer(first));
    asio::write(server, asio::buffer(second));
    asio::write(server, asio::buffer(third));
    serverDone = true;
  });
  boost::system::error_code handshake = asio::error::would_block;
  client.async_handshake([&](boost::system::error_code ec, std::size_t) { handshake = ec; });
  for (int i = 0; i < 500 && (handshake == asio::error::would_block || !serverDone); ++i) {
    io.restart();
    io.run_for(10ms);
  }
  ASSERT_FALSE(handshake) << handshake.message();
  ASSERT_TRUE(serverDone);
  // Every record has reached the client's socket before its first read.
  const std::size_t expected = first.size() + second.size() + third.size();
  for (int i = 0; i < 200 && client.socket().available() < expected; ++i)
    std::this_thread::sleep_for(5ms);
  ASSERT_GE(client.socket().available(), expected);
  // The loop polls the socket once with no read waiting: the arrival's
  // readiness has been seen before any read starts.
  asio::steady_timer pause(io, 20ms);
  pause.async_wait([](boost::system::error_code) {});
  io.restart();
  io.run();

  std::string got;
  char buf[1024];
  bool reading = false, timedOut = false;
  asio::steady_timer deadline(io, 5s);
  deadline.async_wait([&](boost::system::error_code ec) {
    if (!ec) timedOut = true;
  });
  for (int record = 0; record < 3 && !timedOut; ++record) {
    reading = true;
    client.async_read_some(asio::buffer(buf), [&](boost::system::error_code ec, std::size_t n) {
      ASSERT_FALSE(ec) << ec.message();
      got.append(buf, n);
      reading = false;
    });
    // The deadline is always pending, so each run handles something.
    io.restart();
    while (reading && !timedOut) io.run_one();
  }
  ASSERT_FALSE(timedOut) << "a queued record was never read; got " << got.size() << " bytes";
  EXPECT_EQ(got, first + second + third);
}

}  // namespace
}  // namespace quillot::transport
