/*
 * Turns OpenSSL's C-style results into values the callers own: each function copies the buffer
 * OpenSSL allocated into a std::string and frees it, or folds the error queue into one
 * base::Error. The encoders leave the queue alone on failure and return an empty string.
 */
#include "src/keymaterial/openssl.h"

#include <openssl/err.h>
#include <openssl/x509.h>

#include <string>

namespace tarnwick::keymaterial {

base::Error OpenSSLError(std::string_view what) {
  unsigned long code = ERR_get_error();
  std::string text(what);
  if (code != 0) {
    const char* reason = ERR_reason_error_string(code);
    text += ": ";
    text += reason ? reason : "unknown error";
  }
  // Later entries are dropped too, or the next failure on this thread would report a reason left
  // over from this one.
  ERR_clear_error();
  return base::Error(std::move(text));
}

std::string ASN1Text(const ASN1_STRING* s) {
  unsigned char* utf8 = nullptr;
  int n = ASN1_STRING_to_UTF8(&utf8, s);
  if (n < 0) return {};
  std::string out(reinterpret_cast<char*>(utf8), static_cast<size_t>(n));
  OPENSSL_free(utf8);
  return out;
}

std::string PrivateKeyPKCS1DER(EVP_PKEY* key) {
  // For an RSA key the traditional encoding is the PKCS#1 RSAPrivateKey structure.
  unsigned char* der = nullptr;
  int n = i2d_PrivateKey(key, &der);
  if (n <= 0) return {};
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(n));
  // This buffer holds private key bytes, so it is wiped before it is freed; the public key below
  // needs no wiping.
  OPENSSL_clear_free(der, static_cast<size_t>(n));
  return out;
}

std::string PublicKeyDER(EVP_PKEY* key) {
  unsigned char* der = nullptr;
  int n = i2d_PUBKEY(key, &der);
  if (n <= 0) return {};
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  return out;
}

}  // namespace tarnwick::keymaterial
