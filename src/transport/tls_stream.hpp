// A TLS client stream that lets OpenSSL read and write the socket itself.
// Asio's TLS stream copies every byte through two buffers of its own and a
// BIO pair, about 68 KiB per connection whether it is busy or idle; here a
// connection holds only OpenSSL's state, and with SSL_MODE_RELEASE_BUFFERS
// OpenSSL's record buffers exist only while a record is in flight. A read
// first waits until the socket is readable, so a call waiting for its answer
// holds no record buffer either. That wait peeks at the socket rather than
// waiting for a readiness event: OpenSSL reads one record at a time, so the
// next record may already sit in the socket, and the reactor reports data
// only as it arrives, never data that is already there.
//
// Meets Asio's AsyncReadStream and AsyncWriteStream. Every operation runs on
// the socket's executor (a strand): at most one read and one write at a time,
// and closing the socket fails whatever waits on it.
#pragma once

#include <cerrno>
#include <cstddef>
#include <memory>
#include <type_traits>
#include <vector>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>

namespace quillot::transport {

class TLSStream {
 public:
  using Socket = boost::asio::ip::tcp::socket;
  using executor_type = Socket::executor_type;

  // A client connection over socket, which must already be connected. On
  // failure to set up, every operation fails with the reason.
  TLSStream(Socket socket, boost::asio::ssl::context& tls);
  ~TLSStream();
  TLSStream(const TLSStream&) = delete;
  TLSStream& operator=(const TLSStream&) = delete;

  executor_type get_executor() { return socket_.get_executor(); }
  Socket& socket() { return socket_; }
  const Socket& socket() const { return socket_; }
  SSL* native_handle() const { return ssl_; }

  // Completion: void(error_code, std::size_t); the size means nothing.
  template <class Token>
  auto async_handshake(Token&& token) {
    return start(Handshake{}, FirstStep::kCall, std::forward<Token>(token));
  }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return start(Read{firstNonEmpty(buffers)}, FirstStep::kWaitReadable,
                 std::forward<Token>(token));
  }

  // Completes once a read would find something (data, or the connection's
  // end): it reads nothing and needs no buffer while it waits.
  template <class Token>
  auto async_wait_readable(Token&& token) {
    return start(Readable{}, FirstStep::kWaitReadable, std::forward<Token>(token));
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return start(Write::Of(buffers), FirstStep::kCall, std::forward<Token>(token));
  }

 private:
  using error_code = boost::system::error_code;

  // Each step is one OpenSSL call: > 0 is progress, else SSL_get_error asks.
  struct Handshake {
    int operator()(SSL* ssl) { return SSL_connect(ssl); }
    bool empty() const { return false; }
  };
  struct Read {
    boost::asio::mutable_buffer buffer;
    int operator()(SSL* ssl) { return SSL_read(ssl, buffer.data(), clamp(buffer.size())); }
    bool empty() const { return buffer.size() == 0; }
  };
  struct Readable {
    int operator()(SSL*) { return 1; }
    bool empty() const { return false; }
  };
  // Several small buffers (an HTTP head and body) go out as one record, as
  // a single write, the way they would through Asio's stream; the copy is
  // held on the heap so that it stays put while the operation moves.
  struct Write {
    boost::asio::const_buffer buffer;
    std::unique_ptr<std::vector<char>> joined;
    int operator()(SSL* ssl) { return SSL_write(ssl, buffer.data(), clamp(buffer.size())); }
    bool empty() const { return buffer.size() == 0; }

    template <class ConstBuffers>
    static Write Of(const ConstBuffers& buffers) {
      auto it = boost::asio::buffer_sequence_begin(buffers);
      const auto end = boost::asio::buffer_sequence_end(buffers);
      std::size_t count = 0, total = 0;
      boost::asio::const_buffer only;
      for (auto i = it; i != end; ++i) {
        const boost::asio::const_buffer b(*i);
        if (b.size() == 0) continue;
        if (count++ == 0) only = b;
        total += b.size();
      }
      if (count <= 1) return Write{only, nullptr};
      auto joined = std::make_unique<std::vector<char>>();
      joined->reserve(std::min(total, kMaxJoined));
      for (; it != end && joined->size() < kMaxJoined; ++it) {
        const boost::asio::const_buffer b(*it);
        const std::size_t take = std::min(b.size(), kMaxJoined - joined->size());
        const char* p = static_cast<const char*>(b.data());
        joined->insert(joined->end(), p, p + take);
      }
      const boost::asio::const_buffer view(joined->data(), joined->size());
      return Write{view, std::move(joined)};
    }
  };

  // One TLS record's worth of plain text.
  static constexpr std::size_t kMaxJoined = 16 * 1024;

  static int clamp(std::size_t n) { return static_cast<int>(std::min<std::size_t>(n, 1 << 30)); }

  template <class MutableBuffers>
  static boost::asio::mutable_buffer firstNonEmpty(const MutableBuffers& buffers) {
    const auto end = boost::asio::buffer_sequence_end(buffers);
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != end; ++it) {
      const boost::asio::mutable_buffer b(*it);
      if (b.size() != 0) return b;
    }
    return {};
  }

  // The outcome of an OpenSSL call that made no progress, in the codes Asio's
  // own stream reports, so that callers and texts stay as they were.
  static error_code failure(int sslError, unsigned long queued, int sysErrno);

  template <class Step>
  struct Op {
    TLSStream* stream;
    Step step;
    bool waitReadFirst;
    bool suspended = false;  // has completed an asynchronous wait
    bool finished = false;
    error_code result{};
    std::size_t transferred = 0;

    template <class Self>
    void operator()(Self& self, error_code ec = {}) {
      if (finished) return self.complete(result, transferred);
      if (ec) return self.complete(ec, 0);
      SSL* ssl = stream->ssl_;
      // A closed socket's number may already name another file.
      if (!stream->socket_.is_open()) return finish(self, boost::asio::error::bad_descriptor, 0);
      if (!ssl) return finish(self, stream->setupError_, 0);
      if (step.empty()) return finish(self, {}, 0);
      if (waitReadFirst && SSL_has_pending(ssl) == 0 && !stream->readEnded_) {
        waitReadFirst = false;
        return wait(self, Socket::wait_read);
      }
      ERR_clear_error();
      errno = 0;
      const int r = step(ssl);
      if (r > 0) return finish(self, {}, static_cast<std::size_t>(r));
      const int err = SSL_get_error(ssl, r);
      const int sysErrno = errno;
      if (err == SSL_ERROR_WANT_READ) return wait(self, Socket::wait_read);
      if (err == SSL_ERROR_WANT_WRITE) return wait(self, Socket::wait_write);
      finish(self, failure(err, ERR_get_error(), sysErrno), 0);
    }

    // The end of the peek: whatever it found (bytes, the end, an error),
    // OpenSSL reads it and reports it in its own terms. Only a closed socket
    // ends the operation here. Once a peek finds no byte, nothing new will
    // arrive (and the reactor stops trying at once), so no read waits again.
    template <class Self>
    void operator()(Self& self, error_code ec, std::size_t peeked) {
      if (ec == boost::asio::error::operation_aborted) return self.complete(ec, 0);
      if (peeked == 0) stream->readEnded_ = true;
      (*this)(self);
    }

    template <class Self>
    void wait(Self& self, Socket::wait_type what) {
      suspended = true;
      if (what == Socket::wait_read) {
        if (stream->readEnded_) return finish(self, boost::asio::error::eof, 0);
        // A receive is tried at once, under the reactor's lock, and then on
        // every arrival; a readiness wait would miss bytes already queued.
        // A write may wait for reading too (TLS can need a record first).
        char* peek = &stream->peek_[std::is_same_v<Step, Write> ? 1 : 0];
        stream->socket_.async_receive(boost::asio::buffer(peek, 1), Socket::message_peek,
                                      std::move(self));
        return;
      }
      stream->socket_.async_wait(what, std::move(self));
    }

    // Never completes inside the initiating call: a caller may start the
    // next operation from the completion.
    template <class Self>
    void finish(Self& self, error_code ec, std::size_t n) {
      if (suspended) return self.complete(ec, n);
      finished = true;
      result = ec;
      transferred = n;
      boost::asio::post(std::move(self));
    }
  };

  // A read waits for the socket first unless OpenSSL holds bytes already;
  // the other operations try their call at once.
  enum class FirstStep { kCall, kWaitReadable };

  template <class Step, class Token>
  auto start(Step step, FirstStep first, Token&& token) {
    return boost::asio::async_compose<Token, void(error_code, std::size_t)>(
        Op<Step>{this, std::move(step), first == FirstStep::kWaitReadable}, token, socket_);
  }

  Socket socket_;
  char peek_[2] = {};       // where a wait peeks: reading, writing (one of each at a time)
  bool readEnded_ = false;  // a peek found the end, or an error
  SSL* ssl_ = nullptr;
  error_code setupError_{};
};

}  // namespace quillot::transport
