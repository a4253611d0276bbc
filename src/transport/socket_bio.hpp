// An OpenSSL BIO over a connected socket that writes with MSG_NOSIGNAL.
// OpenSSL's own socket BIO writes with write(2), which raises SIGPIPE once
// the peer has gone; that would end the whole program over one dropped
// connection.
#pragma once

#include <openssl/bio.h>

namespace quillot::transport {

// A new BIO on fd, which it does not own (closing the BIO leaves fd open);
// null when OpenSSL cannot make one. Reads and writes return at once when
// the socket is not ready, with the retry flags set as OpenSSL expects.
BIO* NewSocketBIO(int fd);

}  // namespace quillot::transport
