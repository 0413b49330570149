/*
 * Pins down the two pure steps behind a bulk operation: which certificates a selector picks and in
 * what order, and why a picked one may not be acted on. Both tests start from the same managed
 * certificate and change only what a case needs. An empty reason means the operation may go ahead.
 */
#include "src/control/bulk.h"

#include <gtest/gtest.h>

namespace tarnwick::control {
namespace {

// The stored certificate path matters: clearing it, as the second test does, makes a renewal
// answer "inventory-only".
model::Certificate Managed(std::string id, std::string cn) {
  model::Certificate c;
  c.id = std::move(id);
  c.common_name = std::move(cn);
  c.provider = "sectigo";
  c.status = std::string(model::kCertificateActive);
  c.certificate_path = "/var/lib/tarnwick/artifacts/x/certificate.pem";
  c.groups = {"Web"};
  c.tags = {"pci"};
  c.metadata = {{"env", "prod"}};
  return c;
}

TEST(BulkTest, SelectionMatchesTrimmedWithoutCaseAndOrdersByName) {
  const std::vector<model::Certificate> certs = {Managed("c1", "b.example"),
                                                 Managed("c2", "a.example")};
  const auto names = [&](const BulkSelector& sel) {
    std::vector<std::string> out;
    for (const auto* c : SelectForBulk(sel, certs)) out.push_back(c->common_name);
    return out;
  };
  using Names = std::vector<std::string>;
  // An empty selector picks everything; c1 comes first in the input but sorts second by name.
  EXPECT_EQ(names({}), (Names{"a.example", "b.example"}));
  EXPECT_EQ(names({.certificate_ids = {" c1 "}}), (Names{"b.example"}));
  EXPECT_EQ(names({.groups = {" web "}, .tags = {"PCI"}, .metadata = {{"env", " PROD "}}}),
            (Names{"a.example", "b.example"}));
  // Neither certificate has a "team" key, yet an empty wanted value still selects both.
  EXPECT_EQ(names({.metadata = {{"team", ""}}}), (Names{"a.example", "b.example"}));
  // One matching tag is not enough: "pci" is held, "other" is not.
  EXPECT_TRUE(names({.tags = {"pci", "other"}}).empty());
}

TEST(BulkTest, TheLastFailingRuleOfTheOperationGivesTheReason) {
  auto revoked = Managed("c1", "a.example");
  revoked.status = std::string(model::kCertificateRevoked);
  revoked.certificate_path.clear();
  model::EstatePolicy only_digicert;
  only_digicert.id = "p1";
  only_digicert.name = "CA";
  only_digicert.enabled = true;
  only_digicert.allowed_providers = {"digicert"};
  const Classification classes{.groups = {"edge"}};
  struct Row {
    BulkIntent intent;
    model::Certificate cert;
    std::vector<model::EstatePolicy> policies;
    std::string why;
  };
  // A migration is judged against policies as if already on its target: the sectigo certificate
  // passes the digicert-only policy when moving to digicert, but fails it on renewal. Revocation
  // passes despite that same policy. The classify row points at `classes`, which must outlive the
  // table.
  const std::vector<Row> rows = {
      {{.operation = "renew"}, Managed("c", "a"), {}, ""},
      {{.operation = "renew"},
       revoked,
       {},
       "certificate is inventory-only and has no managed lifecycle"},
      {{.operation = "migrate", .target_provider = "SECTIGO"},
       Managed("c", "a"),
       {},
       "certificate already uses the target CA"},
      {{.operation = "migrate", .target_provider = "digicert"},
       Managed("c", "a"),
       {only_digicert},
       ""},
      {{.operation = "renew"},
       Managed("c", "a"),
       {only_digicert},
       "policy violation: CA: CA adapter is not approved by policy"},
      {{.operation = "revoke", .revocation_supported = true},
       Managed("c", "a"),
       {only_digicert},
       ""},
      {{.operation = "revoke"},
       revoked,
       {},
       "configured CA does not support revocation for this certificate"},
      {{.operation = "classify", .classes = &classes}, Managed("c", "a"), {}, ""},
  };
  // The operation name is printed on failure to tell the rows apart.
  for (const auto& r : rows)
    EXPECT_EQ(BulkIneligibility(r.intent, r.policies, r.cert), r.why) << r.intent.operation;
}

}  // namespace
}  // namespace tarnwick::control
