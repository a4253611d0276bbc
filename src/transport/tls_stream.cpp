#include "transport/tls_stream.hpp"

#include <boost/asio/ssl/error.hpp>

#include "transport/socket_bio.hpp"

namespace quillot::transport {

namespace asio = boost::asio;

TLSStream::TLSStream(Socket socket, asio::ssl::context& tls) : socket_(std::move(socket)) {
  // OpenSSL's reads and writes must return at once when the socket is not ready.
  socket_.non_blocking(true, setupError_);
  if (setupError_) return;
  ERR_clear_error();
  ssl_ = SSL_new(tls.native_handle());
  BIO* bio = ssl_ ? NewSocketBIO(static_cast<int>(socket_.native_handle())) : nullptr;
  if (bio == nullptr) {
    setupError_ = error_code(static_cast<int>(ERR_get_error()), asio::error::get_ssl_category());
    if (!setupError_) setupError_ = asio::ssl::error::unspecified_system_error;
    SSL_free(ssl_);
    ssl_ = nullptr;
    return;
  }
  SSL_set_bio(ssl_, bio, bio);  // the SSL object owns the BIO from here
  SSL_set_connect_state(ssl_);
  SSL_set_mode(ssl_, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_RELEASE_BUFFERS);
}

TLSStream::~TLSStream() {
  // The BIO does not own the descriptor: socket_ closes it.
  SSL_free(ssl_);
}

boost::system::error_code TLSStream::failure(int sslError, unsigned long queued, int sysErrno) {
  switch (sslError) {
    case SSL_ERROR_ZERO_RETURN:  // the peer's close_notify
      return asio::error::eof;
    case SSL_ERROR_SSL:
      if (ERR_GET_REASON(queued) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
        return asio::ssl::error::stream_truncated;
      }
      return error_code(static_cast<int>(queued), asio::error::get_ssl_category());
    case SSL_ERROR_SYSCALL:
      if (queued != 0) return error_code(static_cast<int>(queued), asio::error::get_ssl_category());
      if (sysErrno != 0) return error_code(sysErrno, asio::error::get_system_category());
      return asio::ssl::error::stream_truncated;  // end of file without close_notify
    default:
      return asio::ssl::error::unexpected_result;
  }
}

}  // namespace quillot::transport
