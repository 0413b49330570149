/*
 * Parses a DER certificate into plain fields, decides whether its names cover a host, and compares
 * RSA public keys. ParseCertificate copies out the validity, key, common name and DNS names once,
 * so VerifyHostname works on those fields without calling OpenSSL. HasSANExtension links the two:
 * it tells a certificate without the extension from one whose extension lists no DNS name. The
 * OpenSSL-facing functions empty the error queue when they finish their work, so a later error
 * does not pick up an old reason.
 */
#include "src/keymaterial/x509.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <ctime>

#include "src/base/strings.h"
#include "src/keymaterial/openssl.h"

namespace tarnwick::keymaterial {
namespace {

base::Result<base::Time> ASN1ToTime(const ASN1_TIME* t) {
  struct tm tm {};
  if (!t || ASN1_TIME_to_tm(t, &tm) != 1) return base::Invalid("x509: invalid validity time");
  // struct tm counts years from 1900 and months from 0, so March 2025 arrives as 125 and 2 and
  // leaves as 2025 and 3.
  return base::Time::FromCivil(tm.tm_year + 1900, static_cast<unsigned>(tm.tm_mon + 1),
                               static_cast<unsigned>(tm.tm_mday), tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// Letters, digits, '_' and a '-' that does not start a label are allowed, and no label may be
// empty. A host may end in one dot, which is ignored; a pattern may not, but its first label may
// be "*". A bare "*" is refused in both roles.
bool ValidHostname(std::string_view host, bool pattern) {
  if (!pattern && base::HasSuffix(host, ".")) host.remove_suffix(1);
  if (host.empty() || host == "*") return false;
  auto labels = base::Split(host, ".");
  for (size_t i = 0; i < labels.size(); ++i) {
    const auto& label = labels[i];
    if (label.empty()) return false;
    if (pattern && i == 0 && label == "*") continue;
    for (size_t j = 0; j < label.size(); ++j) {
      char c = label[j];
      bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                (c == '-' && j != 0) || c == '_';
      if (!ok) return false;
    }
  }
  return true;
}

// The comparison for names that are not valid host names: "*" is an ordinary character here, so
// "*.example.com" equals just itself, ignoring case.
bool MatchExactly(std::string_view a, std::string_view b) {
  if (a.empty() || a == "." || b.empty() || b == ".") return false;
  return base::ToLower(a) == base::ToLower(b);
}

bool MatchHostnames(std::string_view pattern, std::string_view host) {
  std::string p = base::ToLower(pattern);
  if (base::HasSuffix(host, ".")) host.remove_suffix(1);
  std::string h = base::ToLower(host);
  if (p.empty() || h.empty()) return false;
  auto pp = base::Split(p, ".");
  auto hp = base::Split(h, ".");
  // Equal label counts are what keep "*" to one label: "*.example.com" has three, so
  // "a.b.example.com" with four and "example.com" with two both fail.
  if (pp.size() != hp.size()) return false;
  for (size_t i = 0; i < pp.size(); ++i) {
    if (i == 0 && pp[i] == "*") continue;
    if (pp[i] != hp[i]) return false;
  }
  return true;
}

bool GetRSA(EVP_PKEY* k, BIGNUM** n, BIGNUM** e) {
  // The RSA-PSS type has its own name in OpenSSL and is refused here, like a null key.
  if (!k || !EVP_PKEY_is_a(k, "RSA")) return false;
  return EVP_PKEY_get_bn_param(k, OSSL_PKEY_PARAM_RSA_N, n) == 1 &&
         EVP_PKEY_get_bn_param(k, OSSL_PKEY_PARAM_RSA_E, e) == 1;
}

}  // namespace

base::Result<Certificate> ParseCertificate(std::string_view der) {
  // OpenSSLError reports the earliest queued error, so leftovers from other calls must go before
  // the parse.
  ERR_clear_error();
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  const auto* end = p + der.size();
  X509Ptr cert = OwnX509(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!cert) return OpenSSLError("x509: malformed certificate");
  // d2i_X509 moves p past what it read; stopping short of the end means extra bytes follow the
  // certificate.
  if (p != end) return base::Invalid("x509: trailing data after certificate");

  Certificate out;
  out.Raw = std::string(der);
  TW_TRY(out.NotBefore, ASN1ToTime(X509_get0_notBefore(cert.get())));
  TW_TRY(out.NotAfter, ASN1ToTime(X509_get0_notAfter(cert.get())));
  if (EVP_PKEY* pub = X509_get0_pubkey(cert.get())) {
    // X509_get0_pubkey lends the key without a reference of its own. Without this extra one, the
    // shared pointer and the certificate would both free the same key. A key that OpenSSL cannot
    // read leaves PublicKey null and does not fail the parse.
    EVP_PKEY_up_ref(pub);
    out.PublicKey = OwnPKey(pub);
  }
  X509_NAME* subject = X509_get_subject_name(cert.get());
  // Starting at -1 visits the entries from the first, and each overwrites the one before, so the
  // last common name is kept.
  for (int i = -1; (i = X509_NAME_get_index_by_NID(subject, NID_commonName, i)) >= 0;) {
    out.CommonName = ASN1Text(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, i)));
  }
  out.HasSANExtension = X509_get_ext_by_NID(cert.get(), NID_subject_alt_name, -1) >= 0;
  int crit = 0;
  auto* names = static_cast<GENERAL_NAMES*>(
      X509_get_ext_d2i(cert.get(), NID_subject_alt_name, &crit, nullptr));
  // X509_get_ext_d2i returns null both for a missing extension and for one it cannot decode or
  // finds twice. The earlier lookup tells these apart, so a bad extension is refused instead of
  // being read as no names.
  if (!names && out.HasSANExtension) {
    ERR_clear_error();
    return base::Invalid("x509: malformed subject alternative names");
  }
  if (names) {
    for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
      const GENERAL_NAME* g = sk_GENERAL_NAME_value(names, i);
      if (g->type == GEN_DNS) out.DNSNames.push_back(ASN1Text(g->d.dNSName));
    }
    GENERAL_NAMES_free(names);
  }
  ERR_clear_error();
  out.Cert = std::move(cert);
  return out;
}

base::Status VerifyHostname(const Certificate& cert, std::string_view host) {
  std::string candidate = base::ToLower(host);
  bool valid_candidate = ValidHostname(candidate, false);
  for (const auto& entry : cert.DNSNames) {
    // The wildcard rules apply when both sides are well formed; otherwise the entry must equal the
    // host. A host of "*.example.com" fails the first test and so cannot be matched label by
    // label.
    if (valid_candidate && ValidHostname(entry, true)) {
      if (MatchHostnames(entry, candidate)) return {};
    } else if (MatchExactly(entry, candidate)) {
      return {};
    }
  }
  // Reaching this point means the check has failed; a matching common name just earns a more
  // telling message.
  if (!cert.HasSANExtension && MatchHostnames(cert.CommonName, candidate)) {
    return base::Invalid("x509: certificate relies on legacy Common Name field, use SANs instead");
  }
  if (cert.DNSNames.empty()) {
    return base::Invalid("x509: certificate is not valid for any names, but wanted to match " +
                         std::string(host));
  }
  return base::Invalid("x509: certificate is valid for " + base::Join(cert.DNSNames, ", ") +
                       ", not " + std::string(host));
}

bool RSAPublicKeysEqual(EVP_PKEY* a, EVP_PKEY* b) {
  // These start as null because OpenSSL allocates into them and the chain below may stop early.
  // BN_free ignores null, so all four can be freed however far it got.
  BIGNUM *an = nullptr, *ae = nullptr, *bn = nullptr, *be = nullptr;
  bool ok =
      GetRSA(a, &an, &ae) && GetRSA(b, &bn, &be) && BN_cmp(an, bn) == 0 && BN_cmp(ae, be) == 0;
  BN_free(an);
  BN_free(ae);
  BN_free(bn);
  BN_free(be);
  ERR_clear_error();
  return ok;
}

}  // namespace tarnwick::keymaterial
