#include "src/httpapi/bulk.h"

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "src/base/strings.h"
#include "src/control/bulk.h"
#include "src/control/classification.h"
#include "src/control/service.h"
#include "src/httpapi/certificates.h"
#include "src/httpapi/request.h"
#include "src/httpapi/server.h"
#include "src/identity/store.h"

namespace tarnwick::httpapi {

namespace {

struct bulkRequest {
  std::string mode;
  std::string operation;
  control::BulkSelector selector;
  std::string target_provider;
  std::string revoke_reason;
  std::vector<std::string> groups;
  std::vector<std::string> tags;
  std::map<std::string, std::string> metadata;
};
TW_JSON(bulkRequest, TW_M(mode), TW_M(operation), TW_M(selector), TW_M(target_provider),
        TW_M(revoke_reason), TW_M(groups), TW_M(tags), TW_M(metadata));

struct bulkItem {
  std::string certificate_id;
  std::string common_name;
  std::string current_provider;
  bool eligible = true;
  std::string status = "ready";
  std::string message;
  std::string job_id;
};
TW_JSON(bulkItem, TW_M(certificate_id), TW_M(common_name), TW_MO(current_provider), TW_M(eligible),
        TW_M(status), TW_MO(message), TW_MO(job_id));

struct bulkAnswer {
  std::string mode;
  std::string operation;
  int64_t selected = 0;
  int64_t eligible = 0;
  int64_t blocked = 0;
  std::vector<bulkItem> items;
};
TW_JSON(bulkAnswer, TW_M(mode), TW_M(operation), TW_M(selected), TW_M(eligible), TW_M(blocked),
        TW_M(items));

constexpr std::string_view kOperations[] = {"renew", "migrate", "revoke", "classify"};
constexpr std::string_view kRevocationReasons[] = {
    "unspecified", "key_compromise", "affiliation_changed", "superseded", "cessation_of_operation"};

template <size_t N>
bool oneOf(const std::string_view (&names)[N], std::string_view v) {
  return std::find(std::begin(names), std::end(names), v) != std::end(names);
}

// Whether the certificate's connector can revoke it: the configured connector decides; a
// certificate whose connector is not configured keeps its stored flag.
bool revocationSupported(const Server& s, const model::Certificate& c) {
  if (auto it = s.Providers.find(c.provider); it != s.Providers.end())
    return ca::OffersRevocation(it->second.get());
  return c.revocation_supported;
}

void block(bulkItem& item, std::string message) {
  item.eligible = false;
  item.message = std::move(message);
}

void appendBulkEvent(const Server& s, const identity::Identity& who, std::string id,
                     std::string type, std::string certificate_id, model::EventData data) {
  model::Event e;
  e.id = std::move(id);
  e.owner_id = who.organisation_id;
  e.type = std::move(type);
  e.certificate_id = std::move(certificate_id);
  e.at = s.sessionNow();
  e.data = std::move(data);
  base::Discard(s.ControlRepository->AppendEvent({}, e), "the change is saved; its journal entry is a record beside it");
}

// Performs the operation on one eligible row and records the outcome in it. A revocation whose
// record the disk refused to write is returned instead: the certificate authority may have
// revoked it already, and the execution stops there.
base::Status execute(const Server& s, Request& req, const identity::Identity& who,
                     const bulkRequest& in, const control::Classification& classes,
                     bulkItem& item) {
  const std::string& org = who.organisation_id;
  const std::string& id = item.certificate_id;
  auto fail = [&](const base::Error& e) -> base::Status {
    item.status = "failed";
    block(item, e.text());
    return {};
  };
  if (in.operation == "renew" || in.operation == "migrate") {
    auto job = in.operation == "renew"
                   ? s.Control->Queue(req.context(), org, id, std::string(model::kOperationRenew))
                   : s.Control->QueueMigration(req.context(), org, id, in.target_provider);
    if (!job) return fail(job.error());
    item.status = "queued";
    item.job_id = job->id;
    return {};
  }
  if (in.operation == "revoke") {
    auto revoked =
        s.Control->RevokeCertificate(req.context(), org, id, in.revoke_reason, "Bulk revocation");
    if (!revoked && control::IsStorageFailure(revoked.error())) return std::move(revoked).error();
    if (!revoked) return fail(revoked.error());
    item.status = "completed";
    return {};
  }
  // The classification is changed on the record as stored now: whatever another task changed
  // on this certificate since it was listed is kept.
  const base::Time now = s.sessionNow();
  auto saved = s.ControlRepository->UpdateCertificate({}, org, id,
                                                      [&](model::Certificate& c) -> base::Status {
                                                        c.groups = classes.groups;
                                                        c.tags = classes.tags;
                                                        c.metadata = classes.metadata;
                                                        c.updated_at = now;
                                                        return {};
                                                      });
  if (!saved) return fail(saved.error());
  item.status = "completed";
  appendBulkEvent(s, who, identity::newStoreID("event-bulk-classification-" + id, now),
                  "certificate.classification.changed", id,
                  {{"actor", boost::json::string(who.email)},
                   {"bulk", true},
                   {"groups", boost::json::value_from(classes.groups)},
                   {"tags", boost::json::value_from(classes.tags)},
                   {"metadata", boost::json::value_from(classes.metadata)}});
  return {};
}

// The answer of an execution whose revocation of `item` the disk refused to record: which
// certificates are revoked and recorded, and that the rest were left alone.
std::string revocationStopped(const std::vector<bulkItem>& items, const bulkItem& item,
                              const base::Error& e) {
  size_t done = 0, left = 0;
  bool after = false;
  for (const bulkItem& i : items) {
    if (&i == &item) {
      after = true;
    } else if (!after && i.status == "completed") {
      ++done;
    } else if (after && i.eligible) {
      ++left;
    }
  }
  return "the revocation of " + item.common_name + " (" + item.certificate_id +
         ") is not recorded: " + e.text() +
         "; the execution stopped there: " + std::to_string(done) +
         " certificate(s) before it are revoked and recorded, " + std::to_string(left) +
         " after it were not revoked";
}

}  // namespace

void bulkCertificates(const Server& s, Request& req, Response& resp,
                      const identity::Identity& who) {
  if (!requireOperator(resp, who, "operator_required", "operator access required")) return;
  if (!requireControl(s, resp, who)) return;
  bulkRequest in;
  if (!decodeBody(req, resp, in,
                  {.limit = kBulkBodyLimit, .message = "invalid bulk operation request"}))
    return;
  in.mode = base::ToLower(base::TrimSpace(in.mode));
  if (in.mode.empty()) in.mode = "preview";
  if (in.mode != "preview" && in.mode != "execute")
    return writeError(resp, 400, "invalid_mode", "mode must be preview or execute");
  if (!oneOf(kOperations, in.operation))
    return writeError(resp, 400, "invalid_operation",
                      "operation must be renew, migrate, revoke or classify");
  if (in.operation == "migrate") {
    in.target_provider = std::string(base::TrimSpace(in.target_provider));
    if (in.target_provider.empty())
      return writeError(resp, 400, "target_provider_required",
                        "target_provider is required for CA migration");
    if (!s.Providers.contains(in.target_provider))
      return writeError(resp, 400, "target_provider_invalid",
                        "target CA adapter is not configured");
  }
  if (in.operation == "revoke" && !oneOf(kRevocationReasons, in.revoke_reason))
    return writeError(resp, 400, "revocation_reason_invalid", "select a valid revocation reason");
  control::Classification classes;
  if (in.operation == "classify") {
    auto normal = control::NormalizeClassification(in.groups, in.tags, in.metadata);
    if (!normal) return writeError(resp, 400, "classification_invalid", normal.error().text());
    classes = std::move(*normal);
  }
  const std::string& org = who.organisation_id;
  auto certs = s.ControlRepository->ListCertificates({}, org);
  if (!certs) return writeError(resp, 500, "certificate_storage_error", certs.error().text());
  auto policies = s.ControlRepository->ListPolicies({}, org);
  if (!policies) return writeError(resp, 500, "certificate_storage_error", policies.error().text());

  const std::vector<const model::Certificate*> selected =
      control::SelectForBulk(in.selector, *certs);
  if (selected.size() > kMaxBulkSelection)
    return writeError(resp, 400, "selection_too_large",
                      "a bulk operation may select at most " + std::to_string(kMaxBulkSelection) +
                          " certificates; narrow the selector");

  bulkAnswer out;
  out.mode = in.mode;
  out.operation = in.operation;
  out.items.reserve(selected.size());
  for (const model::Certificate* c : selected) {
    bulkItem& item = out.items.emplace_back();
    item.certificate_id = c->id;
    item.common_name = c->common_name;
    item.current_provider = c->provider;
    const control::BulkIntent intent{
        .operation = in.operation,
        .target_provider = in.target_provider,
        .classes = &classes,
        .revocation_supported = in.operation == "revoke" && revocationSupported(s, *c)};
    if (std::string why = control::BulkIneligibility(intent, *policies, *c); !why.empty())
      block(item, std::move(why));
  }
  if (in.mode == "execute") {
    // Renewals, migrations and classifications are written together, in one rewrite of the
    // state file, before the answer says what was done; when that write fails they are all
    // undone and the request is answered as a failed save, as a single action's would be. Until
    // then no other task sees them and no other write carries any of them to the file (nor does
    // the control loop start a job queued here), so a crash leaves the whole execution on disk or
    // none of it. A revocation is saved on its own, as it is made: the certificate authority has
    // acted on it, so it is on disk before the next one is asked; when the disk refuses that
    // record the execution stops there, rather than have the authority revoke certificates whose
    // records cannot say so.
    std::optional<model::WriteBatch> batch;
    if (in.operation != "revoke") batch.emplace(*s.ControlRepository);
    std::optional<std::string> stopped;
    for (bulkItem& item : out.items) {
      if (!item.eligible) continue;
      if (auto st = execute(s, req, who, in, classes, item); !st) {
        stopped = revocationStopped(out.items, item, st.error());
        break;
      }
    }
    appendBulkEvent(s, who, identity::newStoreID("event-bulk", s.sessionNow()),
                    "certificate.bulk." + in.operation, "",
                    {{"actor", boost::json::string(who.email)},
                     {"selected", static_cast<int64_t>(selected.size())},
                     {"target_provider", boost::json::string(in.target_provider)}});
    if (batch) {
      auto committed = batch->Commit(req.context());
      batch.reset();
      if (!committed) stopped = committed.error().text();
    }
    if (stopped) return writeError(resp, 500, "bulk_save_failed", *stopped);
  }
  out.selected = static_cast<int64_t>(out.items.size());
  out.eligible = std::count_if(out.items.begin(), out.items.end(),
                               [](const bulkItem& i) { return i.eligible; });
  out.blocked = out.selected - out.eligible;
  writeJSON(resp, 200, out);
}

}  // namespace tarnwick::httpapi
