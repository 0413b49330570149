// Bulk certificate operations run: renew, migrate, revoke or reclassify many certificates of one
// organisation at once, previewed (judged only) or executed (judged, then performed row by row).
// The selection and the judgement of each row are in bulk.h; this is the request, its checks,
// the execution with its one batch write, and the answer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include "src/base/context.h"
#include "src/base/json.h"
#include "src/base/time.h"
#include "src/ca/provider.h"
#include "src/control/bulk.h"

namespace tarnwick::control {

struct Service;

// The most certificates one bulk request may select, in either mode. An execution works one
// certificate after another, and a revocation calls the certificate authority: unbounded, one
// request over a large estate would hold the repository for many minutes, so a larger selection
// is refused with "selection_too_large" and must be narrowed by its selector.
inline constexpr size_t kMaxBulkSelection = 1000;

// A bulk operation as the caller asks it.
struct BulkRequest {
  std::string mode;
  std::string operation;
  BulkSelector selector;
  std::string target_provider;
  std::string revoke_reason;
  std::vector<std::string> groups;
  std::vector<std::string> tags;
  std::map<std::string, std::string> metadata;
};
TW_JSON(BulkRequest, TW_M(mode), TW_M(operation), TW_M(selector), TW_M(target_provider),
        TW_M(revoke_reason), TW_M(groups), TW_M(tags), TW_M(metadata));

// One selected certificate: whether the operation may act on it, and what became of it.
struct BulkItem {
  std::string certificate_id;
  std::string common_name;
  std::string current_provider;
  bool eligible = true;
  std::string status = "ready";
  std::string message;
  std::string job_id;
};
TW_JSON(BulkItem, TW_M(certificate_id), TW_M(common_name), TW_MO(current_provider), TW_M(eligible),
        TW_M(status), TW_MO(message), TW_MO(job_id));

struct BulkAnswer {
  std::string mode;
  std::string operation;
  int64_t selected = 0;
  int64_t eligible = 0;
  int64_t blocked = 0;
  std::vector<BulkItem> items;
};
TW_JSON(BulkAnswer, TW_M(mode), TW_M(operation), TW_M(selected), TW_M(eligible), TW_M(blocked),
        TW_M(items));

// A request refused for what it asks (`stored` false), or an execution whose writes the disk
// refused (`stored` true, code "bulk_save_failed"), or a repository that could not be read.
struct BulkRefusal {
  enum Kind { kRequest, kStorage } kind = kRequest;
  std::string code;
  std::string message;
};

// Who runs the operation: the organisation it acts in and the actor its journal entries name.
struct BulkCaller {
  std::string organisation_id;
  std::string email;
};

// Checks `in`, selects and judges the certificates, and in "execute" mode performs the
// operation on every eligible one. Renewals, migrations and classifications are written together
// in one batch before the answer; a revocation is saved on its own as it is made, and a refused
// record stops the execution there. `providers` are the configured connectors (a migration's
// target must be one; a connector's own word decides whether it can revoke), `now` the caller's
// clock.
std::variant<BulkAnswer, BulkRefusal> RunBulk(const base::Context& ctx, const Service& service,
                                              const ca::ProviderMap& providers,
                                              const BulkCaller& caller, BulkRequest in,
                                              const std::function<base::Time()>& now);

}  // namespace tarnwick::control
