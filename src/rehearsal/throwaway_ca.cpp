#include "rehearsal/throwaway_ca.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace quillot::rehearsal {

namespace {

namespace fs = std::filesystem;

// Turns an OpenSSL free function into a stateless deleter type, so each unique_ptr alias below
// releases its object with the matching function.
template <auto Free>
struct Deleter {
  template <class T>
  void operator()(T* p) const {
    Free(p);
  }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Deleter<X509_free>>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION_free>>;

// Reports the oldest queued OpenSSL error and clears the rest of the queue, so a stale error
// cannot show up in a later message; with no queued error the message is just the step.
std::unexpected<Error> sslFail(std::string step) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  char buf[256] = "";
  if (code != 0) ERR_error_string_n(code, buf, sizeof buf);
  return Fail(ErrorCode::kSystem,
              "rehearsal certificate: " + step + (code ? std::string(": ") + buf : ""));
}

Status addExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // Both issuer and subject are set so that "hash" can compute the subject key identifier and
  // "keyid:always" can copy the issuer's.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  ExtPtr ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
  // The extension's config string doubles as the step name in the error.
  if (!ext || X509_add_ext(cert, ext.get(), -1) != 1) return sslFail(value);
  return Ok();
}

// A certificate for key with the given subject, signed by issuerKey (itself
// when issuer is null), carrying the extensions in exts (nid, value).
Result<CertPtr> makeCert(EVP_PKEY* key, const char* commonName, X509* issuer, EVP_PKEY* issuerKey,
                         std::initializer_list<std::pair<int, const char*>> exts) {
  CertPtr cert(X509_new());
  if (!cert) return sslFail("new certificate");
  unsigned char serial[16];
  // A random 128-bit serial; clearing the top bit keeps the big-endian number positive, as
  // certificate serials must be.
  if (RAND_bytes(serial, sizeof serial) != 1) return sslFail("serial");
  serial[0] &= 0x7F;  // positive
  std::unique_ptr<BIGNUM, Deleter<BN_free>> bn(BN_bin2bn(serial, sizeof serial, nullptr));
  if (!bn || !BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert.get())))
    return sslFail("serial");
  X509_NAME* name = X509_get_subject_name(cert.get());
  // Version value 2 means X.509 v3, which extensions require. Validity runs from one hour ago, to
  // tolerate clock skew, to 24 hours ahead. With no issuer, the certificate names itself as
  // issuer.
  if (X509_set_version(cert.get(), 2) != 1 ||
      X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                 reinterpret_cast<const unsigned char*>(commonName), -1, -1,
                                 0) != 1 ||
      X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name) != 1 ||
      !X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) ||
      !X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600) ||
      X509_set_pubkey(cert.get(), key) != 1)
    return sslFail("fields");
  // A self-signed certificate is its own issuer in the extension context, so the CA's key
  // identifiers resolve to its own key.
  X509* signer = issuer ? issuer : cert.get();
  for (const auto& [nid, value] : exts)
    if (auto st = addExt(cert.get(), signer, nid, value); !st) return std::unexpected(st.error());
  // Extensions are added before signing because the signature covers them; X509_sign returns the
  // signature size, so 0 or less is failure.
  if (X509_sign(cert.get(), issuerKey, EVP_sha256()) <= 0) return sslFail("sign");
  return cert;
}

// Writes with mode 0600 from the start: the key must never be readable by others.
template <class Write>
Status writePem(const fs::path& path, Write write) {
  // O_EXCL fails if the file exists and O_NOFOLLOW fails if the name is a symbolic link, so an
  // existing entry is never overwritten.
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0)
    return Fail(ErrorCode::kSystem,
                "rehearsal certificate: " + path.string() + ": " + std::strerror(errno));
  // On success fdopen takes over fd, so only its failure path closes fd directly.
  std::FILE* f = fdopen(fd, "w");
  if (!f) {
    close(fd);
    return Fail(ErrorCode::kSystem,
                "rehearsal certificate: " + path.string() + ": " + std::strerror(errno));
  }
  const bool ok = write(f) == 1;
  // fclose flushes buffered data, so a write error may surface only here and must be checked as
  // well.
  const bool closed = std::fclose(f) == 0;
  if (!ok || !closed) return sslFail("write " + path.filename().string());
  return Ok();
}

}  // namespace

Result<ThrowawayCA> ThrowawayCA::Make() {
  std::error_code ec;
  fs::path tmp = fs::temp_directory_path(ec);
  // Falls back to /tmp when no temporary directory can be determined.
  if (ec) tmp = "/tmp";
  std::string tmpl = (tmp / "quillot-rehearsal-XXXXXX").string();
  // mkdtemp replaces the XXXXXX in place, so tmpl then holds the name of the created folder.
  if (mkdtemp(tmpl.data()) == nullptr)  // mode 0700
    return Fail(ErrorCode::kSystem,
                "rehearsal: cannot make a private folder: " + std::string(std::strerror(errno)));
  // Wrapped at once so that every later failure return removes the half-filled folder through the
  // destructor.
  ThrowawayCA out{fs::path(tmpl)};

  KeyPtr caKey(EVP_EC_gen("P-256"));
  KeyPtr srvKey(EVP_EC_gen("P-256"));
  if (!caKey || !srvKey) return sslFail("key");
  auto ca = makeCert(caKey.get(), "quillot rehearsal CA", nullptr, caKey.get(),
                     {{NID_basic_constraints, "critical,CA:TRUE"},
                      {NID_key_usage, "critical,keyCertSign,cRLSign"},
                      {NID_subject_key_identifier, "hash"}});
  if (!ca) return std::unexpected(ca.error());
  // The server certificate names the CA as issuer and is signed with the CA key; its authority key
  // identifier links it to the CA's subject key identifier.
  auto srv = makeCert(srvKey.get(), "localhost", ca->get(), caKey.get(),
                      {{NID_basic_constraints, "critical,CA:FALSE"},
                       {NID_key_usage, "critical,digitalSignature"},
                       {NID_ext_key_usage, "serverAuth"},
                       {NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost"},
                       {NID_authority_key_identifier, "keyid:always"}});
  if (!srv) return std::unexpected(srv.error());

  // Each write runs only if the previous one succeeded, and the first failure is returned.
  Status st = writePem(out.CaFile(), [&](std::FILE* f) { return PEM_write_X509(f, ca->get()); });
  if (st)
    st = writePem(out.CertFile(), [&](std::FILE* f) { return PEM_write_X509(f, srv->get()); });
  if (st)
    st = writePem(out.KeyFile(), [&](std::FILE* f) {
      return PEM_write_PrivateKey(f, srvKey.get(), nullptr, nullptr, 0, nullptr, nullptr);
    });
  if (!st) return std::unexpected(st.error());
  return out;
}

ThrowawayCA::ThrowawayCA(ThrowawayCA&& other) noexcept : dir_(std::move(other.dir_)) {
  // Cleared so that the moved-from object's destructor skips removal.
  other.dir_.clear();
}

ThrowawayCA::~ThrowawayCA() {
  if (dir_.empty()) return;
  std::error_code ec;
  // Errors are ignored, so a folder that cannot be removed does not stop destruction.
  fs::remove_all(dir_, ec);
}

}  // namespace quillot::rehearsal
