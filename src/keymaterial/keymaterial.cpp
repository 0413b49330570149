/*
 * Generates RSA keys with matching certificate requests, and parses requests and private keys that
 * come from elsewhere. GenerateSubject collects the names, makes the key, has BuildCSR sign a
 * request with it and encodes both as PEM; Generate is its short form for a name without other
 * attributes. ParseCSR verifies a request's signature before it fills in a CSR, but leaves the
 * key's type and size to CheckCSRKey, so a caller who cares about those needs both. The calls
 * share OpenSSL's per-thread error queue, which is cleared at several points to keep old entries
 * out of later errors.
 */
#include "src/keymaterial/keymaterial.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/decoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "src/base/strings.h"
#include "src/keymaterial/openssl.h"
#include "src/keymaterial/pem.h"

namespace tarnwick::keymaterial {
namespace {

// The characters of an ASN.1 PrintableString (with "*", which certificate names commonly hold).
bool IsPrintableString(std::string_view s) {
  // A name such as "R&D" fails on the "&" and is then stored as a UTF8String. An empty string
  // passes.
  for (unsigned char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == ' ' || c == '\'' || c == '(' || c == ')' || c == '+' || c == ',' || c == '-' ||
              c == '.' || c == '/' || c == ':' || c == '=' || c == '?' || c == '*';
    if (!ok) return false;
  }
  return true;
}

// IA5String is plain ASCII, so an internationalised domain passes only in its "xn--" form.
bool IsIA5String(std::string_view s) {
  for (unsigned char c : s)
    if (c > 0x7f) return false;
  return true;
}

// A list of the one value, or no list when the value is empty.
std::vector<std::string> nonEmpty(const std::string& v) {
  // Lets BuildCSR loop over the result and so leave out attributes that are not set.
  if (v.empty()) return {};
  return {v};
}

base::Status AddNameEntry(X509_NAME* name, int nid, const std::string& value) {
  // The value is written as it stands: a PrintableString when it fits, else a UTF8String (no
  // length or alphabet limits of OpenSSL's own string table).
  int type = IsPrintableString(value) ? V_ASN1_PRINTABLESTRING : V_ASN1_UTF8STRING;
  // Printable text is ASCII and needs no such check.
  if (type == V_ASN1_UTF8STRING && !base::IsValidUTF8(value)) {
    return base::Error("x509: subject attribute " + base::GoQuote(value) + " is not valid UTF-8");
  }
  // The -1 appends at the end and the 0 starts a new name component, so the order of calls is the
  // order in the subject.
  if (X509_NAME_add_entry_by_NID(name, nid, type,
                                 reinterpret_cast<const unsigned char*>(value.data()),
                                 static_cast<int>(value.size()), -1, 0) != 1) {
    return OpenSSLError("x509: add subject attribute");
  }
  return {};
}

// Adds one entry to names, which stays the caller's to free, also after an error. Whatever was
// allocated here is freed on each failing path.
base::Status AddGeneralName(GENERAL_NAMES* names, int kind, const std::string& value) {
  if (!IsIA5String(value)) {
    return base::Error("x509: " + base::GoQuote(value) + " cannot be encoded as an IA5String");
  }
  ASN1_IA5STRING* s = ASN1_IA5STRING_new();
  if (!s) return OpenSSLError("x509: allocate name");
  if (ASN1_STRING_set(s, value.data(), static_cast<int>(value.size())) != 1) {
    ASN1_IA5STRING_free(s);
    return OpenSSLError("x509: set name");
  }
  GENERAL_NAME* g = GENERAL_NAME_new();
  if (!g) {
    ASN1_IA5STRING_free(s);
    return OpenSSLError("x509: allocate name");
  }
  // From here g owns s, and freeing g frees both. Freeing s separately as well would be a double
  // free.
  GENERAL_NAME_set0_value(g, kind, s);
  // The push returns the new number of entries, so success is above zero; the list then owns g.
  if (sk_GENERAL_NAME_push(names, g) <= 0) {
    GENERAL_NAME_free(g);
    return OpenSSLError("x509: add name");
  }
  return {};
}

// OpenSSL calls this between the steps of the prime search; answering 0 ends the generation.
int KeepGenerating(EVP_PKEY_CTX* ctx) {
  // The application data is the context pointer that NewRSAKey stored. Without one the search runs
  // to its end.
  const auto* until = static_cast<const base::Context*>(EVP_PKEY_CTX_get_app_data(ctx));
  return until && until->done() ? 0 : 1;
}

base::Result<PKeyPtr> NewRSAKey(const base::Context& until) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  if (!ctx) return OpenSSLError("generate RSA key");
  // The context is only borrowed and must live until generation ends. The cast is needed because
  // the slot takes a plain void pointer; KeepGenerating reads it as const again.
  EVP_PKEY_CTX_set_app_data(ctx, const_cast<base::Context*>(&until));
  EVP_PKEY_CTX_set_cb(ctx, KeepGenerating);
  EVP_PKEY* key = nullptr;
  BIGNUM* e = BN_new();
  // Initialisation must come before the parameters, and the chain stops at the first failure. The
  // set1 call copies e, so e is freed below whether or not the key was made.
  bool ok = e && BN_set_word(e, RSA_F4) == 1 && EVP_PKEY_keygen_init(ctx) == 1 &&
            EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, kRSABits) == 1 &&
            EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx, e) == 1 && EVP_PKEY_generate(ctx, &key) == 1;
  BN_free(e);
  EVP_PKEY_CTX_free(ctx);
  if (!ok || !key) {
    EVP_PKEY_free(key);
    // A stop requested through KeepGenerating looks like any other OpenSSL failure, so the context
    // is asked first and its own error is returned. The queue then holds only traces of the
    // aborted search and is emptied.
    if (auto st = until.err(); !st) {
      ERR_clear_error();
      return base::wrap("generate RSA key", std::move(st).error());
    }
    return OpenSSLError("generate RSA key");
  }
  return OwnPKey(key);
}

// Returns the signed request as PEM. The key is borrowed: its public half goes into the request
// and its private half signs it.
base::Result<std::string> BuildCSR(const SubjectInput& in, const std::vector<std::string>& dns,
                                   const std::string& email, EVP_PKEY* key) {
  X509ReqPtr req = OwnX509Req(X509_REQ_new());
  if (!req) return OpenSSLError("x509: allocate request");
  if (X509_REQ_set_version(req.get(), X509_REQ_VERSION_1) != 1) {
    return OpenSSLError("x509: set request version");
  }
  // Subject in the usual order: C, ST, L, O, OU, CN.
  X509_NAME* name = X509_REQ_get_subject_name(req.get());
  // The order of this table is the order in the subject. The name it fills belongs to req and must
  // not be freed here.
  const std::pair<int, const std::string*> attrs[] = {
      {NID_countryName, &in.Country},
      {NID_stateOrProvinceName, &in.Province},
      {NID_localityName, &in.Locality},
      {NID_organizationName, &in.Organisation},
      {NID_organizationalUnitName, &in.OrganisationalUnit},
  };
  for (const auto& [nid, value] : attrs) {
    for (const auto& v : nonEmpty(*value)) TW_CHECK(AddNameEntry(name, nid, v));
  }
  TW_CHECK(AddNameEntry(name, NID_commonName, in.CommonName));

  if (X509_REQ_set_pubkey(req.get(), key) != 1) return OpenSSLError("x509: set public key");

  // Without DNS names or an e-mail address the request carries no extension at all.
  if (!dns.empty() || !email.empty()) {
    GENERAL_NAMES* names = sk_GENERAL_NAME_new_null();
    if (!names) return OpenSSLError("x509: allocate names");
    base::Status st;
    for (const auto& d : dns) {
      // After the first failure the remaining names are skipped and st keeps that error, so names
      // is freed in one place below.
      if (st) st = AddGeneralName(names, GEN_DNS, d);
    }
    if (st && !email.empty()) st = AddGeneralName(names, GEN_EMAIL, email);
    X509_EXTENSION* ext = nullptr;
    if (st) {
      // The result is an encoded copy, so names can be freed right after it. The 0 marks the
      // extension as not critical.
      ext = X509V3_EXT_i2d(NID_subject_alt_name, 0, names);
      if (!ext) st = OpenSSLError("x509: encode subject alternative names");
    }
    GENERAL_NAMES_free(names);
    if (!st) return std::move(st).error();
    STACK_OF(X509_EXTENSION)* exts = sk_X509_EXTENSION_new_null();
    // ext belongs to this function until the push succeeds and to the list afterwards. That is why
    // it is freed by itself only when the push failed.
    bool ok = exts && sk_X509_EXTENSION_push(exts, ext) > 0;
    if (!ok) X509_EXTENSION_free(ext);
    // The request takes its own encoding of the list, so the list is freed on success too.
    ok = ok && X509_REQ_add_extensions(req.get(), exts) == 1;
    sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
    if (!ok) return OpenSSLError("x509: add extensions");
  }

  // Signing comes last because the signature covers the subject, the public key and the
  // extensions; a later change to them would make it invalid.
  if (X509_REQ_sign(req.get(), key, EVP_sha256()) <= 0) return OpenSSLError("x509: sign request");
  unsigned char* der = nullptr;
  // Given a null pointer, OpenSSL allocates the output buffer itself, so it must be released with
  // OPENSSL_free.
  int n = i2d_X509_REQ(req.get(), &der);
  if (n <= 0) return OpenSSLError("x509: encode request");
  std::string out = EncodePEM(
      kPEMTypeCSR, std::string_view(reinterpret_cast<char*>(der), static_cast<size_t>(n)));
  OPENSSL_free(der);
  return out;
}

}  // namespace

std::vector<std::string> UniqueNames(std::string_view common_name,
                                     const std::vector<std::string>& sans) {
  std::vector<std::string> out;
  auto take = [&](std::string_view v) {
    std::string n = base::ToLower(base::TrimSpace(v));
    if (n.empty()) return;
    for (const auto& o : out)
      if (o == n) return;
    out.push_back(std::move(n));
  };
  take(common_name);
  for (const auto& s : sans) take(s);
  return out;
}

base::Result<GeneratedKey> GenerateSubject(const SubjectInput& in, const base::Context& until) {
  if (in.CommonName.empty()) return base::Invalid("common name is required");
  // Only the DNS list is normalised; the subject keeps the common name as it was given.
  std::vector<std::string> dns = UniqueNames(in.CommonName, in.SANs);
  std::string email(base::TrimSpace(in.Email));
  // Starts with an empty queue, so a failure below is not mixed up with entries from earlier work
  // on this thread.
  ERR_clear_error();
  TW_TRY(PKeyPtr key, NewRSAKey(until));
  TW_TRY(std::string csr, BuildCSR(in, dns, email, key.get()));
  std::string der = PrivateKeyPKCS1DER(key.get());
  if (der.empty()) return OpenSSLError("encode private key");
  GeneratedKey out;
  out.KeyPEM = EncodePEM(kPEMTypeRSAPrivateKey, der);
  // Freeing a string does not erase it, so the DER copy of the private key is overwritten first.
  // The PEM copy goes to the caller.
  OPENSSL_cleanse(der.data(), der.size());
  out.CSRPEM = std::move(csr);
  out.Key = std::move(key);
  return out;
}

base::Result<GeneratedKey> Generate(const std::string& common_name,
                                    const std::vector<std::string>& sans,
                                    const base::Context& until) {
  // The other attributes and the e-mail address stay empty, and BuildCSR leaves them out.
  SubjectInput in;
  in.CommonName = common_name;
  in.SANs = sans;
  return GenerateSubject(in, until);
}

base::Result<CSR> ParseCSR(std::string_view pem) {
  // Checked before any decoding, so oversized input costs no parsing.
  if (pem.size() > kMaxCSRBytes) return base::Invalid("CSR is too large");
  auto block = DecodeFirstPEM(pem);
  if (!block || block->Type != kPEMTypeCSR) return base::Invalid("CSR is not valid PEM");
  ERR_clear_error();
  const auto* p = reinterpret_cast<const unsigned char*>(block->Bytes.data());
  // Taken before decoding, because d2i_X509_REQ moves p past what it read. If p then falls short
  // of end, the block holds extra bytes.
  const auto* end = p + block->Bytes.size();
  X509ReqPtr req = OwnX509Req(d2i_X509_REQ(nullptr, &p, static_cast<long>(block->Bytes.size())));
  if (!req) return OpenSSLError("x509: malformed certificate request");
  if (p != end) return base::Invalid("x509: trailing data after certificate request");

  EVP_PKEY* pub = X509_REQ_get0_pubkey(req.get());
  // The request is signed with its own key, so a valid signature shows that the requester held the
  // private half.
  if (!pub || X509_REQ_verify(req.get(), pub) != 1) {
    ERR_clear_error();
    return base::Invalid("CSR signature is invalid");
  }

  CSR out;
  out.Raw = std::move(block->Bytes);
  // pub is borrowed from the request. The extra reference gives PublicKey its own share, so it
  // stays valid when the request is freed.
  EVP_PKEY_up_ref(pub);
  out.PublicKey = OwnPKey(pub);
  X509_NAME* subject = X509_REQ_get_subject_name(req.get());
  // Each search resumes after the index passed in, and -1 starts at the beginning. With several
  // common names the last one wins.
  for (int i = -1; (i = X509_NAME_get_index_by_NID(subject, NID_commonName, i)) >= 0;) {
    out.CommonName = ASN1Text(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, i)));
  }
  if (STACK_OF(X509_EXTENSION)* exts = X509_REQ_get_extensions(req.get())) {
    auto* names =
        static_cast<GENERAL_NAMES*>(X509V3_get_d2i(exts, NID_subject_alt_name, nullptr, nullptr));
    // names is null when the request has no such extension, and both lists then stay empty. Other
    // kinds, such as IP addresses, are passed over.
    if (names) {
      for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
        const GENERAL_NAME* g = sk_GENERAL_NAME_value(names, i);
        if (g->type == GEN_DNS) out.DNSNames.push_back(ASN1Text(g->d.dNSName));
        if (g->type == GEN_EMAIL) out.EmailAddresses.push_back(ASN1Text(g->d.rfc822Name));
      }
      GENERAL_NAMES_free(names);
    }
    sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
  }
  ERR_clear_error();
  // Moved last, since the subject and extensions above are read through req.
  out.Request = std::move(req);
  return out;
}

base::Status CheckCSRKey(const CSR& csr) {
  EVP_PKEY* key = csr.PublicKey.get();
  // A key restricted to RSA-PSS is a type of its own in OpenSSL and is refused here as well.
  if (!key || !EVP_PKEY_is_a(key, "RSA")) {
    const char* type = key ? EVP_PKEY_get0_type_name(key) : nullptr;
    ERR_clear_error();
    return base::Invalid(std::string("CSR key type ") + (type ? type : "unknown") +
                         " is not supported: submit a CSR with an RSA key of at least " +
                         std::to_string(kMinCSRRSABits) + " bits");
  }
  // The type is settled first because bit counts compare only within one kind of key: a 256-bit
  // elliptic curve key is not a weak one.
  const int bits = EVP_PKEY_get_bits(key);
  if (bits < kMinCSRRSABits)
    return base::Invalid("CSR RSA key of " + std::to_string(bits) +
                         " bits is too small: at least " + std::to_string(kMinCSRRSABits) +
                         " bits are required");
  return {};
}

base::Result<PKeyPtr> ParsePKCS1PrivateKey(std::string_view der) {
  ERR_clear_error();
  EVP_PKEY* key = nullptr;
  // "type-specific" stands for the bare PKCS#1 layout, so a key wrapped as PKCS#8 is refused.
  OSSL_DECODER_CTX* dctx = OSSL_DECODER_CTX_new_for_pkey(
      &key, "DER", "type-specific", "RSA", OSSL_KEYMGMT_SELECT_KEYPAIR, nullptr, nullptr);
  if (!dctx) return OpenSSLError("x509: failed to parse private key");
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  size_t left = der.size();
  // The decoder lowers left by what it consumed, which the trailing data check below relies on.
  int ok = OSSL_DECODER_from_data(dctx, &p, &left);
  OSSL_DECODER_CTX_free(dctx);
  ERR_clear_error();
  // Takes ownership before the checks, so a key that is then refused is still freed.
  PKeyPtr owned = OwnPKey(key);
  if (ok != 1 || !key || !EVP_PKEY_is_a(key, "RSA")) {
    return base::Invalid("x509: failed to parse private key as PKCS#1 RSA");
  }
  if (left != 0) return base::Invalid("x509: trailing data after PKCS#1 private key");
  return owned;
}

}  // namespace tarnwick::keymaterial
