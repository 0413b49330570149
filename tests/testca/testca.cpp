/*
 * Builds keys, CSRs and certificates with OpenSSL and offers them as PEM text. TestCA::Create
 * makes a self-signed root and an intermediate signed by it; SignCSR parses a request and passes
 * its key and names to Issue, which signs a leaf with the intermediate's key. MakeCert does the
 * work for root, intermediate and leaf alike. Most failures of OpenSSL that are checked end the
 * process through Fail, while a CSR that cannot be used comes back as an error.
 */
#include "tests/testca/testca.h"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <stdexcept>

#include "src/keymaterial/keymaterial.h"
#include "src/keymaterial/pem.h"

namespace tarnwick::testca {
namespace km = keymaterial;

namespace {

// Does not return, so callers can use a pointer or length after their check without handling the
// failure further.
[[noreturn]] void Fail(const char* what) {
  // A test helper: failing to build test material is a broken environment, not a test outcome.
  ERR_print_errors_fp(stderr);
  fprintf(stderr, "testca: %s failed\n", what);
  std::abort();
}

std::string DER(X509* x) {
  unsigned char* der = nullptr;
  // With a null output pointer, i2d_X509 allocates the buffer itself, which is why it is released
  // with OPENSSL_free after the copy.
  int n = i2d_X509(x, &der);
  if (n <= 0) Fail("i2d_X509");
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  return out;
}

void AddConfExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The context supplies the certificates that values such as "hash" and "keyid:always" are
  // computed from, so the public key must be set before this runs. A null issuer means
  // self-signed: the certificate is then its own issuer.
  X509V3_set_ctx(&ctx, issuer ? issuer : cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext || X509_add_ext(cert, ext, -1) != 1) Fail("add extension");
  // X509_add_ext stored a copy, so this one still has to be freed.
  X509_EXTENSION_free(ext);
}

void AddSAN(X509* cert, const std::vector<std::string>& names) {
  GENERAL_NAMES* gens = sk_GENERAL_NAME_new_null();
  for (const auto& n : names) {
    ASN1_IA5STRING* s = ASN1_IA5STRING_new();
    ASN1_STRING_set(s, n.data(), static_cast<int>(n.size()));
    GENERAL_NAME* g = GENERAL_NAME_new();
    // The set0 call hands `s` over to `g`, and the push hands `g` to `gens`; the single free at
    // the end releases them together.
    GENERAL_NAME_set0_value(g, GEN_DNS, s);
    sk_GENERAL_NAME_push(gens, g);
  }
  // X509V3_ADD_DEFAULT fails when the extension is already present, so this works once per
  // certificate. An empty name list still adds the extension, with an empty sequence inside.
  if (X509_add1_ext_i2d(cert, NID_subject_alt_name, gens, 0, X509V3_ADD_DEFAULT) != 1)
    Fail("add SAN");
  GENERAL_NAMES_free(gens);
}

// Makes a signed X.509 certificate; a null `issuer` makes it self-signed, and `issuer_key` must
// then be the private half of `pub`. The signature covers the other fields, so signing comes last,
// and a caller that changes the certificate afterwards must sign it again.
km::X509Ptr MakeCert(EVP_PKEY* pub, const std::string& cn, X509* issuer, EVP_PKEY* issuer_key,
                     bool is_ca, std::chrono::seconds validity) {
  km::X509Ptr x = km::OwnX509(X509_new());
  // The encoded version counts from zero, so 2 means v3, which extensions require.
  X509_set_version(x.get(), 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // Clearing the top bit keeps the number within 127 bits, so its DER integer needs no extra
  // leading zero byte: a first byte of 0xff becomes 0x7f.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x.get()));
  BN_free(bn);
  X509_NAME* name = X509_get_subject_name(x.get());
  if (!cn.empty()) {
    X509_NAME_add_entry_by_NID(name, NID_commonName, MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(cn.data()),
                               static_cast<int>(cn.size()), -1, 0);
  }
  // The issuer name is copied here, so for a self-signed certificate the common name must already
  // be in `name`.
  X509_set_issuer_name(x.get(), issuer ? X509_get_subject_name(issuer) : name);
  // Validity starts an hour ago, so a clock slightly behind still accepts the certificate. The end
  // is counted from now: 90 days puts it 7,776,000 seconds ahead, and a negative validity gives an
  // expired certificate.
  X509_gmtime_adj(X509_getm_notBefore(x.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x.get()), static_cast<long>(validity.count()));
  X509_set_pubkey(x.get(), pub);
  if (is_ca) {
    AddConfExt(x.get(), issuer, NID_basic_constraints, "critical,CA:TRUE");
    AddConfExt(x.get(), issuer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    AddConfExt(x.get(), issuer, NID_basic_constraints, "critical,CA:FALSE");
    AddConfExt(x.get(), issuer, NID_key_usage, "critical,digitalSignature,keyEncipherment");
    AddConfExt(x.get(), issuer, NID_ext_key_usage, "serverAuth");
  }
  AddConfExt(x.get(), issuer, NID_subject_key_identifier, "hash");
  // "keyid:always" copies the issuer's subject key identifier and fails if it has none; issuers
  // made here got theirs from the line above.
  if (issuer) AddConfExt(x.get(), issuer, NID_authority_key_identifier, "keyid:always");
  if (X509_sign(x.get(), issuer_key, EVP_sha256()) <= 0) Fail("X509_sign");
  return x;
}

}  // namespace

km::PKeyPtr NewECKey() {
  EVP_PKEY* k = EVP_EC_gen("P-256");
  if (!k) Fail("EVP_EC_gen");
  return km::OwnPKey(k);
}

km::PKeyPtr NewRSAKey(int bits) {
  EVP_PKEY* k = EVP_RSA_gen(static_cast<unsigned>(bits));
  if (!k) Fail("EVP_RSA_gen");
  return km::OwnPKey(k);
}

std::string PrivateKeyPEM(EVP_PKEY* key) {
  std::string der = km::PrivateKeyPKCS1DER(key);
  if (der.empty()) Fail("i2d_PrivateKey");
  // Anything that is not RSA gets the EC label, so pass RSA or EC keys.
  return km::EncodePEM(EVP_PKEY_is_a(key, "RSA") ? "RSA PRIVATE KEY" : "EC PRIVATE KEY", der);
}

std::string MakeCSR(EVP_PKEY* key, const std::string& common_name,
                    const std::vector<std::string>& dns_names) {
  X509_REQ* req = X509_REQ_new();
  X509_REQ_set_version(req, X509_REQ_VERSION_1);
  if (!common_name.empty()) {
    X509_NAME_add_entry_by_NID(X509_REQ_get_subject_name(req), NID_commonName, MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(common_name.data()),
                               static_cast<int>(common_name.size()), -1, 0);
  }
  X509_REQ_set_pubkey(req, key);
  if (!dns_names.empty()) {
    GENERAL_NAMES* gens = sk_GENERAL_NAME_new_null();
    for (const auto& n : dns_names) {
      ASN1_IA5STRING* s = ASN1_IA5STRING_new();
      ASN1_STRING_set(s, n.data(), static_cast<int>(n.size()));
      GENERAL_NAME* g = GENERAL_NAME_new();
      GENERAL_NAME_set0_value(g, GEN_DNS, s);
      sk_GENERAL_NAME_push(gens, g);
    }
    STACK_OF(X509_EXTENSION)* exts = sk_X509_EXTENSION_new_null();
    // A CSR has no extension field of its own, so the names travel in an extension request
    // attribute. They must be in before signing. The encoding steps copy their input, which is why
    // `exts` and `gens` are both freed here.
    sk_X509_EXTENSION_push(exts, X509V3_EXT_i2d(NID_subject_alt_name, 0, gens));
    X509_REQ_add_extensions(req, exts);
    sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
    GENERAL_NAMES_free(gens);
  }
  if (X509_REQ_sign(req, key, EVP_sha256()) <= 0) Fail("X509_REQ_sign");
  unsigned char* der = nullptr;
  int n = i2d_X509_REQ(req, &der);
  std::string out =
      km::EncodePEM("CERTIFICATE REQUEST",
                    std::string_view(reinterpret_cast<char*>(der), static_cast<size_t>(n)));
  OPENSSL_free(der);
  X509_REQ_free(req);
  return out;
}

std::string FirstBlockDER(std::string_view pem) {
  auto b = km::DecodeFirstPEM(pem);
  // Text without a PEM block gives an empty string.
  return b ? b->Bytes : std::string();
}

std::shared_ptr<TestCA> TestCA::Create(const std::string& name) {
  // The constructor is private, so std::make_shared could not call it.
  std::shared_ptr<TestCA> ca(new TestCA());
  ca->root_key_ = NewECKey();
  ca->intermediate_key_ = NewECKey();
  auto ten_years = std::chrono::hours(24 * 3650);
  ca->root_ =
      MakeCert(ca->root_key_.get(), name + " Root", nullptr, ca->root_key_.get(), true, ten_years);
  // Needs the finished root, whose subject becomes the issuer name and whose key identifier is
  // copied.
  ca->intermediate_ = MakeCert(ca->intermediate_key_.get(), name + " Intermediate", ca->root_.get(),
                               ca->root_key_.get(), true, ten_years);
  ca->root_pem_ = km::EncodePEM("CERTIFICATE", DER(ca->root_.get()));
  ca->intermediate_pem_ = km::EncodePEM("CERTIFICATE", DER(ca->intermediate_.get()));
  return ca;
}

std::string TestCA::Issue(EVP_PKEY* public_key, const std::string& common_name,
                          const std::vector<std::string>& dns_names, const LeafOptions& opts) {
  std::lock_guard l(mu_);
  // Options take precedence over the arguments. A value that is present but empty counts too: an
  // empty `dns_names` list gives an empty extension, not the caller's names.
  EVP_PKEY* pub = opts.public_key ? opts.public_key.get() : public_key;
  std::string cn = opts.common_name.value_or(common_name);
  km::X509Ptr leaf =
      MakeCert(pub, cn, intermediate_.get(), intermediate_key_.get(), false, opts.validity);
  // Names go in after signing would break the signature, so re-sign with the SAN in place.
  std::vector<std::string> names = opts.dns_names.value_or(dns_names);
  // When the extension is left out, the signature from MakeCert stands as it is.
  if (!opts.no_san_extension) {
    AddSAN(leaf.get(), names);
    if (X509_sign(leaf.get(), intermediate_key_.get(), EVP_sha256()) <= 0) Fail("X509_sign");
  }
  std::string leaf_pem = km::EncodePEM("CERTIFICATE", DER(leaf.get()));
  std::string out = opts.chain_first ? intermediate_pem_ + leaf_pem : leaf_pem + intermediate_pem_;
  if (opts.include_root) out += root_pem_;
  return out;
}

base::Result<std::string> TestCA::SignCSR(std::string_view csr_pem, const LeafOptions& opts) {
  TW_TRY(km::CSR csr, km::ParseCSR(csr_pem));
  // A CSR key that could not be loaded matters only without a replacement key, since Issue prefers
  // the one in `opts`.
  if (!csr.PublicKey && !opts.public_key) return base::Error("test CA: CSR key is not supported");
  return Issue(csr.PublicKey.get(), csr.CommonName, csr.DNSNames, opts);
}

}  // namespace tarnwick::testca
