// A small in-process certificate authority for tests and benchmarks: a root and an intermediate
// (both P-256), signing leaf certificates for CSRs. Answers come leaf first, then the chain.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/error.h"
#include "src/keymaterial/openssl.h"

namespace tarnwick::testca {

// Keys for tests (fast: P-256 or a small RSA key).
keymaterial::PKeyPtr NewECKey();
keymaterial::PKeyPtr NewRSAKey(int bits = 2048);
// The key as PEM: "RSA PRIVATE KEY" (PKCS#1) for RSA, "EC PRIVATE KEY" (SEC 1) for EC.
std::string PrivateKeyPEM(EVP_PKEY* key);
// A CSR signed with `key` by SHA-256, subject CN `common_name` (left out when empty), the DNS
// names as subject alternative names (none when empty).
std::string MakeCSR(EVP_PKEY* key, const std::string& common_name,
                    const std::vector<std::string>& dns_names);
// The DER bytes of the first PEM block, for tests that tamper with them.
std::string FirstBlockDER(std::string_view pem);

struct LeafOptions {
  // The leaf's DNS names; absent means the CSR's own DNS names.
  std::optional<std::vector<std::string>> dns_names{};
  // The leaf's subject common name; absent means the CSR's.
  std::optional<std::string> common_name{};
  // Sign this public key instead of the CSR's (a leaf that does not match the request).
  keymaterial::PKeyPtr public_key{};
  std::chrono::seconds validity = std::chrono::hours(24 * 90);
  // Put the intermediate before the leaf (a chain in the wrong order).
  bool chain_first = false;
  // Append the root after the intermediate.
  bool include_root = false;
  // Leave the subject alternative name extension out altogether.
  bool no_san_extension = false;
};

class TestCA {
 public:
  // A fresh root ("<name> Root") and intermediate ("<name> Intermediate").
  static std::shared_ptr<TestCA> Create(const std::string& name = "Tarnwick Test CA");

  // Signs the CSR (its signature is checked) and returns the PEM text: leaf, then chain.
  base::Result<std::string> SignCSR(std::string_view csr_pem, const LeafOptions& opts = {});
  // Issues a leaf for `public_key` directly.
  std::string Issue(EVP_PKEY* public_key, const std::string& common_name,
                    const std::vector<std::string>& dns_names, const LeafOptions& opts = {});

  const std::string& RootPEM() const { return root_pem_; }
  const std::string& IntermediatePEM() const { return intermediate_pem_; }
  X509* Root() const { return root_.get(); }
  X509* Intermediate() const { return intermediate_.get(); }

 private:
  TestCA() = default;
  std::mutex mu_;
  keymaterial::PKeyPtr root_key_, intermediate_key_;
  keymaterial::X509Ptr root_, intermediate_;
  std::string root_pem_, intermediate_pem_;
};

}  // namespace tarnwick::testca
