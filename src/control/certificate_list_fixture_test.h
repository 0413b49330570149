// What the tests of the certificate list (the list itself and its HTTP handler) share: a few
// records of one organisation, and the list's answer made afresh from copies of the records.
#pragma once

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "src/base/json.h"
#include "src/control/policy.h"
#include "src/model/records.h"
#include "src/model/repository.h"

namespace tarnwick::control::testing {

// An enabled estate policy of "org-1" that selects the group "web" and approves only the
// connector "test".
inline model::EstatePolicy WebPolicy(std::string name) {
  model::EstatePolicy p;
  p.id = "policy-1";
  p.owner_id = "org-1";
  p.name = std::move(name);
  p.enabled = true;
  p.match_groups = {"web"};
  p.allowed_providers = {"test"};
  return p;
}

// An issued certificate "cert-<n>" of "org-1", named "<n>.corp.test", in the group "web", from
// the connector "test".
inline model::Certificate WebCertificate(const std::string& n) {
  model::Certificate c;
  c.id = "cert-" + n;
  c.owner_id = "org-1";
  c.common_name = n + ".corp.test";
  c.provider = "test";
  c.status = "active";
  c.groups = {"web"};
  return c;
}

struct FreshListAnswer {
  std::vector<model::Certificate> certificates;
  std::vector<std::string> groups;
  std::vector<std::string> tags;
  std::vector<std::string> metadata_keys;
};
TW_JSON(FreshListAnswer, TW_M(certificates), TW_M(groups), TW_M(tags), TW_M(metadata_keys));

// The list of `certificates` under `policies` as the JSON writer writes the whole answer record,
// made afresh from copies of the records: what the list must answer byte for byte, whatever it
// keeps between lists. `revocation` gives the revocation answer of the connector configured
// under a provider name, none when there is no such connector.
inline std::string FreshListOf(
    std::vector<model::Certificate> certificates, const std::vector<model::EstatePolicy>& policies,
    const std::function<std::optional<bool>(const std::string&)>& revocation) {
  FreshListAnswer out;
  out.certificates = std::move(certificates);
  std::set<std::string> groups, tags, keys;
  for (auto& c : out.certificates) {
    if (auto r = revocation(c.provider)) c.revocation_supported = *r;
    if (c.deployment_owner.empty())
      c.deployment_owner = defaultDeploymentOwner(c.application, c.deployment_plugin, c.target);
    c.policy_compliance = EvaluateEstatePolicies(policies, c);
    groups.insert(c.groups.begin(), c.groups.end());
    tags.insert(c.tags.begin(), c.tags.end());
    for (const auto& [k, v] : c.metadata) keys.insert(k);
  }
  out.groups.assign(groups.begin(), groups.end());
  out.tags.assign(tags.begin(), tags.end());
  out.metadata_keys.assign(keys.begin(), keys.end());
  return base::json::Encode(out) + "\n";
}

// The same for the organisation's certificates and estate policies in `repo`.
inline std::string FreshList(
    model::Repository& repo, const std::string& org,
    const std::function<std::optional<bool>(const std::string&)>& revocation) {
  return FreshListOf(*repo.ListCertificates({}, org), *repo.ListPolicies({}, org), revocation);
}

}  // namespace tarnwick::control::testing
