// Ownership of OpenSSL objects and OpenSSL's error queue as our errors.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <string_view>

#include "src/base/error.h"

namespace tarnwick::keymaterial {

struct PKeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};
struct X509ReqFree {
  void operator()(X509_REQ* p) const { X509_REQ_free(p); }
};

using PKeyPtr = std::shared_ptr<EVP_PKEY>;
using X509Ptr = std::shared_ptr<X509>;
using X509ReqPtr = std::shared_ptr<X509_REQ>;

inline PKeyPtr OwnPKey(EVP_PKEY* p) { return PKeyPtr(p, PKeyFree{}); }
inline X509Ptr OwnX509(X509* p) { return X509Ptr(p, X509Free{}); }
inline X509ReqPtr OwnX509Req(X509_REQ* p) { return X509ReqPtr(p, X509ReqFree{}); }

// An error built from OpenSSL's error queue (which it then empties): `what` followed by the
// reason of the earliest queued error, or `what` alone when the queue is empty.
base::Error OpenSSLError(std::string_view what);

// The text of an ASN.1 string (any of its string types) as UTF-8; empty when it cannot be
// converted.
std::string ASN1Text(const ASN1_STRING* s);

// DER encodings; empty on failure.
std::string PrivateKeyPKCS1DER(EVP_PKEY* key);
std::string PublicKeyDER(EVP_PKEY* key);

}  // namespace tarnwick::keymaterial
