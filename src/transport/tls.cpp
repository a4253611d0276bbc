/*
 * Builds client TLS contexts and sets up each connection so its handshake checks the certificate
 * against the host. One context is made lazily and shared across the process. Its setup error, if
 * any, is kept, so every later caller gets the same reason. A non-empty trust file gets a fresh
 * context on each call. PrepareTLSClient chooses address or name checking per host, and
 * DescribeTLSError turns Asio codes into texts, adding OpenSSL's verification reason when a
 * certificate check fails.
 */
#include "transport/tls.hpp"

#include <mutex>

#include <openssl/err.h>
#include <openssl/x509v3.h>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/error.hpp>

namespace quillot::transport {

namespace {

std::string stripBrackets(std::string_view host) {
  // "[::1]" becomes "::1"; "[]" becomes empty, which PrepareTLSClient refuses.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return std::string(host);
}

// Written only inside the call_once block; after it, either ctx or error has been assigned.
struct SharedState {
  std::once_flag once;
  std::shared_ptr<ssl::context> ctx;
  std::string error;
};

SharedState& shared() {
  static SharedState state;
  return state;
}

}  // namespace

Result<std::shared_ptr<ssl::context>> NewClientTLSContext(const std::string& extraTrustFile) {
  boost::system::error_code ec;
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                       ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1,
                   ec);
  if (ec) return Fail(ErrorCode::kTransport, "tls: " + ec.message());
  // Record buffers only while a record is in flight: a thousand idle
  // connections would otherwise hold over 30 MiB of them.
  SSL_CTX_set_mode(ctx->native_handle(), SSL_MODE_RELEASE_BUFFERS);
  ctx->set_verify_mode(ssl::verify_peer, ec);
  if (ec) return Fail(ErrorCode::kTransport, "tls: " + ec.message());
  // Reads SSL_CERT_FILE / SSL_CERT_DIR when set, else the system store.
  if (SSL_CTX_set_default_verify_paths(ctx->native_handle()) != 1) {
    // Clearing the queue keeps this failure's entries out of error codes read later on the same
    // thread.
    ERR_clear_error();
    return Fail(ErrorCode::kTransport, "tls: cannot load the system trust store");
  }
  if (!extraTrustFile.empty() &&
      SSL_CTX_load_verify_locations(ctx->native_handle(), extraTrustFile.c_str(), nullptr) != 1) {
    ERR_clear_error();
    return Fail(ErrorCode::kTransport, "tls: cannot load the trust file " + extraTrustFile);
  }
  return ctx;
}

Result<std::shared_ptr<ssl::context>> ClientTLSContextFor(const std::string& trustFile) {
  // The result is not cached, so each call with a trust file loads the system store and the file
  // again.
  if (!trustFile.empty()) return NewClientTLSContext(trustFile);
  auto shared = SharedClientTLSContext();
  if (!shared) return Fail(ErrorCode::kTransport, ClientTLSContextError());
  return shared;
}

std::shared_ptr<ssl::context> SharedClientTLSContext() {
  auto& s = shared();
  std::call_once(s.once, [&s] {
    auto r = NewClientTLSContext();
    if (r) {
      s.ctx = std::move(*r);
    } else {
      s.error = r.error().message;
    }
  });
  return s.ctx;
}

std::string ClientTLSContextError() {
  // Running the once-block first means error is never read before it is written.
  SharedClientTLSContext();
  return shared().error;
}

bool IsIPLiteral(std::string_view host) {
  boost::system::error_code ec;
  boost::asio::ip::make_address(stripBrackets(host), ec);
  return !ec;
}

Status PrepareTLSClient(SSL* ssl, std::string_view host) {
  if (!ssl) return Fail(ErrorCode::kTransport, "tls: no connection state");
  const std::string name = stripBrackets(host);
  if (name.empty()) return Fail(ErrorCode::kInvalidInput, "tls: empty host name");
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  // An address host gets an IP check and returns before SNI is set.
  if (IsIPLiteral(name)) {
    if (X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str()) != 1) {
      ERR_clear_error();
      return Fail(ErrorCode::kInvalidInput, "tls: cannot verify address " + name);
    }
    return Ok();
  }
  // With this flag, a pattern like "w*.example.com" in a certificate matches no host; only
  // whole-label wildcards apply.
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  if (X509_VERIFY_PARAM_set1_host(param, name.c_str(), name.size()) != 1) {
    ERR_clear_error();
    return Fail(ErrorCode::kInvalidInput, "tls: cannot verify host " + name);
  }
  if (SSL_set_tlsext_host_name(ssl, name.c_str()) != 1) {
    ERR_clear_error();
    return Fail(ErrorCode::kInvalidInput, "tls: cannot set server name " + name);
  }
  return Ok();
}

std::string DescribeTLSError(const boost::system::error_code& ec, const SSL* ssl) {
  if (ec.category() == boost::asio::error::get_ssl_category()) {
    const auto reason = ERR_GET_REASON(static_cast<unsigned long>(ec.value()));
    if (reason == SSL_R_CERTIFICATE_VERIFY_FAILED) {
      std::string text = "tls: certificate verify failed";
      if (ssl) {
        const long result = SSL_get_verify_result(ssl);
        if (result != X509_V_OK) {
          text += ": ";
          text += X509_verify_cert_error_string(result);
        }
      }
      return text;
    }
    return "tls: " + ec.message();
  }
  // Errors outside the SSL category pass through without the "tls: " prefix.
  return ec.message();
}

}  // namespace quillot::transport
