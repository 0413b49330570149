/*
 * Checks the registry and the run-time ability queries against small in-memory connectors that
 * return fixed answers. The stubs build on one another: a bare connector, one that adds revocation
 * and probing, and one that also answers for itself whether it revokes. The last test pins the
 * JSON form of a probe result.
 */
#include "src/ca/registry.h"

#include <gtest/gtest.h>

#include "src/base/json.h"

namespace tarnwick::ca {
namespace {

class Plain : public Provider {
 public:
  explicit Plain(std::string n) : name_(std::move(n)) {}
  base::Result<std::string> Download(const base::Context&, const std::string&) override {
    return std::string();
  }
  std::string Name() const override { return name_; }
  base::Result<std::string> Request(const base::Context&, const ca::Request&) override {
    return std::string("id");
  }
  base::Result<std::string> Status(const base::Context&, const std::string&) override {
    return std::string(kStatusIssued);
  }

 private:
  std::string name_;
};

// Revoker and HealthProber are not related to Provider, so from a Provider pointer they are
// reached only by a dynamic_cast across the bases of the real object.
class Full : public Plain, public Revoker, public HealthProber {
 public:
  using Plain::Plain;
  base::Status Revoke(const base::Context&, const RevocationRequest&) override { return {}; }
  // The inner braces fill the result; the error keeps its default, so ok() holds.
  ProbeOutcome Probe(const base::Context&) override { return {{kProbeHealthy, "ok"}}; }
};

// Inherits Revoker through Full whatever `s_` says, so a cast alone would always report
// revocation.
class Wrapper : public Full, public RevocationSupport {
 public:
  Wrapper(std::string n, bool s) : Full(std::move(n)), s_(s) {}
  bool SupportsRevocation() const override { return s_; }

 private:
  bool s_;
};

TEST(Registry, RegistersByNameAndRefusesDuplicates) {
  Registry r;
  ASSERT_TRUE(r.Register(std::make_shared<Plain>("sectigo")).ok());
  ASSERT_TRUE(r.Register(std::make_shared<Full>("digicert")).ok());
  auto dup = r.Register(std::make_shared<Plain>("sectigo"));
  ASSERT_FALSE(dup.ok());
  EXPECT_EQ(dup.error().text(), "connector \"sectigo\" is already registered");
  // The one-argument form passes the empty Name() on, and the two-argument form refuses it.
  EXPECT_FALSE(r.Register(std::make_shared<Plain>("")).ok());
  EXPECT_FALSE(r.Register(nullptr).ok());
  // "sectigo" was registered first, yet comes second: the order is that of the map's keys. The
  // refused calls left no entry.
  EXPECT_EQ(r.Names(), (std::vector<std::string>{"digicert", "sectigo"}));
  EXPECT_NE(r.Find("sectigo"), nullptr);
  EXPECT_EQ(r.Find("Sectigo"), nullptr);  // exact, case-sensitive
  auto m = r.Without({"digicert"});
  EXPECT_EQ(m.size(), 1u);
  EXPECT_EQ(m.count("sectigo"), 1u);
}

TEST(Contract, OptionalAbilitiesAreAskedAtRunTime) {
  // Held as Provider on purpose, so that the queries have to find the abilities from the base
  // type.
  std::shared_ptr<Provider> plain = std::make_shared<Plain>("p");
  std::shared_ptr<Provider> full = std::make_shared<Full>("f");
  EXPECT_EQ(AsRevoker(plain), nullptr);
  EXPECT_EQ(AsHealthProber(plain.get()), nullptr);
  EXPECT_NE(AsRevoker(full), nullptr);
  EXPECT_NE(AsHealthProber(full.get()), nullptr);
  EXPECT_FALSE(OffersRevocation(plain.get()));
  EXPECT_TRUE(OffersRevocation(full.get()));
  Wrapper without("w", false), with("w", true);
  EXPECT_FALSE(OffersRevocation(&without));  // the wrapper's own answer wins
  EXPECT_TRUE(OffersRevocation(&with));
}

TEST(Contract, ProbeResultJSON) {
  ProbeResult r{kProbeConfigured, "Connector is configured"};
  EXPECT_EQ(base::json::Encode(r),
            R"({"status":"configured","message":"Connector is configured"})");
  // The first encoding lacked both credential keys; they appear once the fields are set.
  r.credential_status = kCredentialUnknown;
  r.credential_expires_at = base::Time::FromCivil(2030, 1, 2, 3, 4, 5);
  EXPECT_EQ(base::json::Encode(r),
            R"({"status":"configured","message":"Connector is configured",)"
            R"("credential_status":"unknown","credential_expires_at":"2030-01-02T03:04:05Z"})");
}

}  // namespace
}  // namespace tarnwick::ca
