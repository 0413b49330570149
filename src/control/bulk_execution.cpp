#include "src/control/bulk_execution.h"

#include <algorithm>
#include <optional>
#include <string_view>

#include "src/base/strings.h"
#include "src/control/classification.h"
#include "src/control/service.h"
#include "src/model/repository.h"

namespace tarnwick::control {

namespace {

constexpr std::string_view kOperations[] = {"renew", "migrate", "revoke", "classify"};
constexpr std::string_view kRevocationReasons[] = {
    "unspecified", "key_compromise", "affiliation_changed", "superseded", "cessation_of_operation"};

template <size_t N>
bool oneOf(const std::string_view (&names)[N], std::string_view v) {
  return std::find(std::begin(names), std::end(names), v) != std::end(names);
}

// Whether the certificate's connector can revoke it: the configured connector decides; a
// certificate whose connector is not configured keeps its stored flag.
bool revocationSupported(const ca::ProviderMap& providers, const model::Certificate& c) {
  if (auto it = providers.find(c.provider); it != providers.end())
    return ca::OffersRevocation(it->second.get());
  return c.revocation_supported;
}

void block(BulkItem& item, std::string message) {
  item.eligible = false;
  item.message = std::move(message);
}

BulkRefusal refused(std::string code, std::string message) {
  return {BulkRefusal::kRequest, std::move(code), std::move(message)};
}
BulkRefusal notStored(std::string code, std::string message) {
  return {BulkRefusal::kStorage, std::move(code), std::move(message)};
}

// Performs the operation on one eligible row and records the outcome in it. A revocation whose
// record the disk refused to write is returned instead: the certificate authority may have
// revoked it already, and the execution stops there.
base::Status execute(const base::Context& ctx, const Service& service, const BulkCaller& caller,
                     const BulkRequest& in, const Classification& classes,
                     const std::function<base::Time()>& clock, BulkItem& item) {
  const std::string& org = caller.organisation_id;
  const std::string& id = item.certificate_id;
  auto fail = [&](const base::Error& e) -> base::Status {
    item.status = "failed";
    block(item, e.text());
    return {};
  };
  if (in.operation == "renew" || in.operation == "migrate") {
    auto job = in.operation == "renew"
                   ? service.Queue(ctx, org, id, std::string(model::kOperationRenew))
                   : service.QueueMigration(ctx, org, id, in.target_provider);
    if (!job) return fail(job.error());
    item.status = "queued";
    item.job_id = job->id;
    return {};
  }
  if (in.operation == "revoke") {
    auto revoked = service.RevokeCertificate(ctx, org, id, in.revoke_reason, "Bulk revocation");
    if (!revoked && IsStorageFailure(revoked.error())) return std::move(revoked).error();
    if (!revoked) return fail(revoked.error());
    item.status = "completed";
    return {};
  }
  // The classification is changed on the record as stored now: whatever another task changed
  // on this certificate since it was listed is kept.
  const base::Time now = clock();
  auto saved = service.Repository->UpdateCertificate({}, org, id,
                                                     [&](model::Certificate& c) -> base::Status {
                                                       c.groups = classes.groups;
                                                       c.tags = classes.tags;
                                                       c.metadata = classes.metadata;
                                                       c.updated_at = now;
                                                       return {};
                                                     });
  if (!saved) return fail(saved.error());
  item.status = "completed";
  service.certificateEvent(ctx, org, "event-bulk-classification-" + id,
                           "certificate.classification.changed", id,
                           {{"actor", boost::json::string(caller.email)},
                            {"bulk", true},
                            {"groups", boost::json::value_from(classes.groups)},
                            {"tags", boost::json::value_from(classes.tags)},
                            {"metadata", boost::json::value_from(classes.metadata)}},
                           now);
  return {};
}

// The answer of an execution whose revocation of `item` the disk refused to record: which
// certificates are revoked and recorded, and that the rest were left alone.
std::string revocationStopped(const std::vector<BulkItem>& items, const BulkItem& item,
                              const base::Error& e) {
  size_t done = 0, left = 0;
  bool after = false;
  for (const BulkItem& i : items) {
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

std::variant<BulkAnswer, BulkRefusal> RunBulk(const base::Context& ctx, const Service& service,
                                              const ca::ProviderMap& providers,
                                              const BulkCaller& caller, BulkRequest in,
                                              const std::function<base::Time()>& now) {
  in.mode = base::ToLower(base::TrimSpace(in.mode));
  if (in.mode.empty()) in.mode = "preview";
  if (in.mode != "preview" && in.mode != "execute")
    return refused("invalid_mode", "mode must be preview or execute");
  if (!oneOf(kOperations, in.operation))
    return refused("invalid_operation", "operation must be renew, migrate, revoke or classify");
  if (in.operation == "migrate") {
    in.target_provider = std::string(base::TrimSpace(in.target_provider));
    if (in.target_provider.empty())
      return refused("target_provider_required", "target_provider is required for CA migration");
    if (!providers.contains(in.target_provider))
      return refused("target_provider_invalid", "target CA adapter is not configured");
  }
  if (in.operation == "revoke" && !oneOf(kRevocationReasons, in.revoke_reason))
    return refused("revocation_reason_invalid", "select a valid revocation reason");
  Classification classes;
  if (in.operation == "classify") {
    auto normal = NormalizeClassification(in.groups, in.tags, in.metadata);
    if (!normal) return refused("classification_invalid", normal.error().text());
    classes = std::move(*normal);
  }
  const std::string& org = caller.organisation_id;
  auto certs = service.Repository->ListCertificates({}, org);
  if (!certs) return notStored("certificate_storage_error", certs.error().text());
  auto policies = service.Repository->ListPolicies({}, org);
  if (!policies) return notStored("certificate_storage_error", policies.error().text());

  const std::vector<const model::Certificate*> selected = SelectForBulk(in.selector, *certs);
  if (selected.size() > kMaxBulkSelection)
    return refused("selection_too_large", "a bulk operation may select at most " +
                                              std::to_string(kMaxBulkSelection) +
                                              " certificates; narrow the selector");

  BulkAnswer out;
  out.mode = in.mode;
  out.operation = in.operation;
  out.items.reserve(selected.size());
  for (const model::Certificate* c : selected) {
    BulkItem& item = out.items.emplace_back();
    item.certificate_id = c->id;
    item.common_name = c->common_name;
    item.current_provider = c->provider;
    const BulkIntent intent{
        .operation = in.operation,
        .target_provider = in.target_provider,
        .classes = &classes,
        .revocation_supported = in.operation == "revoke" && revocationSupported(providers, *c)};
    if (std::string why = BulkIneligibility(intent, *policies, *c); !why.empty())
      block(item, std::move(why));
  }
  if (in.mode == "execute") {
    // Renewals, migrations and classifications are written together, in one write, before the
    // answer says what was done; when that write fails they are all undone and the request is
    // answered as a failed save, as a single action's would be. Until then no other task sees
    // them and no other write carries any of them to the file (nor does the control loop start a
    // job queued here), so a crash leaves the whole execution on disk or none of it. A revocation
    // is saved on its own, as it is made: the certificate authority has acted on it, so it is on
    // disk before the next one is asked; when the disk refuses that record the execution stops
    // there, rather than have the authority revoke certificates whose records cannot say so.
    std::optional<model::WriteBatch> batch;
    if (in.operation != "revoke") batch.emplace(*service.Repository);
    std::optional<std::string> stopped;
    for (BulkItem& item : out.items) {
      if (!item.eligible) continue;
      if (auto st = execute(ctx, service, caller, in, classes, now, item); !st) {
        stopped = revocationStopped(out.items, item, st.error());
        break;
      }
    }
    service.certificateEvent(ctx, org, "event-bulk", "certificate.bulk." + in.operation, "",
                             {{"actor", boost::json::string(caller.email)},
                              {"selected", static_cast<int64_t>(selected.size())},
                              {"target_provider", boost::json::string(in.target_provider)}},
                             now());
    if (batch) {
      auto committed = batch->Commit(ctx);
      batch.reset();
      if (!committed) stopped = committed.error().text();
    }
    if (stopped) return notStored("bulk_save_failed", *stopped);
  }
  out.selected = static_cast<int64_t>(out.items.size());
  out.eligible = std::count_if(out.items.begin(), out.items.end(),
                               [](const BulkItem& i) { return i.eligible; });
  out.blocked = out.selected - out.eligible;
  return out;
}

}  // namespace tarnwick::control
