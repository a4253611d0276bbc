/*
 * Defines an OpenSSL BIO type that reads and writes a socket descriptor held in the BIO's data
 * pointer, sending with MSG_NOSIGNAL. The method table is built once and shared by every such BIO.
 * NewSocketBIO stores the descriptor, and the SSL object the BIO is given then drives Read, Write
 * and Control.
 */
#include "transport/socket_bio.hpp"

#include <sys/socket.h>

#include <cerrno>
#include <cstdint>

namespace quillot::transport {
namespace {

int FdOf(BIO* bio) {
  // The descriptor is stored as the pointer value itself, so nothing is allocated. No destroy
  // callback is set, which is why the descriptor outlives the BIO.
  return static_cast<int>(reinterpret_cast<std::intptr_t>(BIO_get_data(bio)));
}

bool Retriable(int err) {
  return err == EAGAIN || err == EWOULDBLOCK || err == EINTR || err == EINPROGRESS;
}

int Write(BIO* bio, const char* data, int size) {
  BIO_clear_retry_flags(bio);
  const ssize_t n = ::send(FdOf(bio), data, static_cast<std::size_t>(size), MSG_NOSIGNAL);
  // On a retriable error, the retry flag makes SSL_get_error report WANT_WRITE instead of a
  // failure. Any other error returns -1 with no flag set.
  if (n < 0 && Retriable(errno)) BIO_set_retry_write(bio);
  return static_cast<int>(n);
}

int Read(BIO* bio, char* data, int size) {
  BIO_clear_retry_flags(bio);
  const ssize_t n = ::recv(FdOf(bio), data, static_cast<std::size_t>(size), 0);
  if (n < 0 && Retriable(errno)) BIO_set_retry_read(bio);
  // TLS tells a clean end (close_notify) from a cut connection by this flag.
  if (n == 0 && size > 0) BIO_set_flags(bio, BIO_FLAGS_IN_EOF);
  return static_cast<int>(n);
}

long Control(BIO* bio, int cmd, long, void*) {
  switch (cmd) {
    case BIO_CTRL_FLUSH:  // every write goes straight to the socket
      return 1;
    case BIO_CTRL_EOF:
      return BIO_test_flags(bio, BIO_FLAGS_IN_EOF) != 0 ? 1 : 0;
    default:
      return 0;
  }
}

int Create(BIO* bio) {
  // OpenSSL refuses reads and writes on a BIO that is not marked initialised, and there is nothing
  // else to set up here.
  BIO_set_init(bio, 1);
  return 1;
}

const BIO_METHOD* Method() {
  static BIO_METHOD* method = []() -> BIO_METHOD* {
    const int index = BIO_get_new_index();
    // Because the lambda runs once, a failure here keeps the method null for the life of the
    // process, and every NewSocketBIO call then returns null.
    if (index == -1) return nullptr;
    BIO_METHOD* m =
        BIO_meth_new(index | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR, "socket without SIGPIPE");
    if (m == nullptr) return m;
    BIO_meth_set_write(m, Write);
    BIO_meth_set_read(m, Read);
    BIO_meth_set_ctrl(m, Control);
    BIO_meth_set_create(m, Create);
    return m;
  }();
  return method;
}

}  // namespace

BIO* NewSocketBIO(int fd) {
  const BIO_METHOD* method = Method();
  if (method == nullptr) return nullptr;
  BIO* bio = BIO_new(method);
  if (bio == nullptr) return nullptr;
  BIO_set_data(bio, reinterpret_cast<void*>(static_cast<std::intptr_t>(fd)));
  return bio;
}

}  // namespace quillot::transport
