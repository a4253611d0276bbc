// Client-side TLS shared by both transports: the peer's certificate chain is
// verified against the system trust store (plus SSL_CERT_FILE, the standard
// OpenSSL variable, which tests use to add a throwaway CA), plus an extra
// trust file a client may be made with, and the certificate must name the host
// we asked for.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <openssl/ssl.h>
#include <boost/asio/ssl/context.hpp>

#include "core/error.hpp"

namespace quillot::transport {

namespace ssl = boost::asio::ssl;

// A new client context: TLS 1.2 or later, verify_peer, default trust paths,
// and the certificates of extraTrustFile (PEM) when it is not empty.
Result<std::shared_ptr<ssl::context>> NewClientTLSContext(const std::string& extraTrustFile = {});

// The shared context when trustFile is empty, else a new one that also trusts
// trustFile: a run against a service whose certificate a throwaway CA signed.
Result<std::shared_ptr<ssl::context>> ClientTLSContextFor(const std::string& trustFile);

// The process-wide client context, made on first use; null when the TLS
// library could not be set up (the reason is in ClientTLSContextError()).
std::shared_ptr<ssl::context> SharedClientTLSContext();
std::string ClientTLSContextError();

// Prepares one connection before its handshake: sets SNI (host names only, as
// IP literals must not be sent as SNI) and makes the handshake fail unless the
// certificate matches host (a DNS name or an IP address).
Status PrepareTLSClient(SSL* ssl, std::string_view host);

template <class Stream>
Status PrepareTLSClient(Stream& stream, std::string_view host) {
  return PrepareTLSClient(stream.native_handle(), host);
}

// True when host is an IPv4 or IPv6 literal (brackets allowed).
bool IsIPLiteral(std::string_view host);

// Formats a TLS-layer failure; a failed certificate check names OpenSSL's
// reason (taken from ssl when given).
std::string DescribeTLSError(const boost::system::error_code& ec, const SSL* ssl = nullptr);

}  // namespace quillot::transport
