// Bulk certificate operations: which of an organisation's certificates a bulk operation selects,
// and which of those it may act on.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/json.h"
#include "src/control/classification.h"
#include "src/model/records.h"

namespace tarnwick::control {

// The certificates that a bulk operation takes: with ids, only those (each id trimmed, compared
// exactly); and only those that carry every group and tag given and every metadata pair given
// (all compared trimmed and without regard to letter case; a missing metadata key counts as an
// empty value). An empty selector selects every certificate.
struct BulkSelector {
  std::vector<std::string> certificate_ids;
  std::vector<std::string> groups;
  std::vector<std::string> tags;
  std::map<std::string, std::string> metadata;
};
TW_JSON(BulkSelector, TW_M(certificate_ids), TW_M(groups), TW_M(tags), TW_M(metadata));

bool MatchesBulkSelector(const BulkSelector& sel, const model::Certificate& c);

// The certificates of `certs` that `sel` selects, ordered by common name (equal names in the
// order of `certs`).
std::vector<const model::Certificate*> SelectForBulk(const BulkSelector& sel,
                                                     const std::vector<model::Certificate>& certs);

// What a bulk operation ("renew", "migrate", "revoke" or "classify") is to do to one
// certificate: the connector to move to (migrate), the classification to set (classify), and
// whether the certificate's connector can revoke it (revoke).
struct BulkIntent {
  std::string_view operation;
  std::string_view target_provider;
  const Classification* classes = nullptr;
  bool revocation_supported = false;
};

// Why the operation may not act on `c`, or an empty text when it may. The rules of the
// operation are checked in order and the last one that fails gives the text; then, except for a
// revocation, the certificate as the operation would leave it must satisfy the estate policies
// (their violation text).
std::string BulkIneligibility(const BulkIntent& intent,
                              const std::vector<model::EstatePolicy>& policies,
                              const model::Certificate& c);

}  // namespace tarnwick::control
