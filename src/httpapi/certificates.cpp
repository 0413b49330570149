#include "src/httpapi/certificates.h"

#include <malloc.h>

#include <algorithm>
#include <exception>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>

#include "src/artifacts/store.h"
#include "src/base/json.h"
#include "src/base/strings.h"
#include "src/control/classification.h"
#include "src/control/policy.h"
#include "src/control/schedule.h"
#include "src/control/service.h"
#include "src/deployment/ansible.h"
#include "src/engine/engine.h"
#include "src/httpapi/organisation.h"
#include "src/httpapi/request.h"
#include "src/httpapi/server.h"
#include "src/identity/store.h"
#include "src/targets/store.h"

namespace tarnwick::httpapi {

namespace {

constexpr std::string_view kActionPrefix = "/api/admin/certificates/";

struct JobList {
  std::vector<model::Job> jobs;
};
TW_JSON(JobList, TW_M(jobs));

struct ScheduleList {
  std::vector<model::Schedule> schedules;
};
TW_JSON(ScheduleList, TW_M(schedules));

struct ClassificationBody {
  std::vector<std::string> groups;
  std::vector<std::string> tags;
  std::map<std::string, std::string> metadata;
};
TW_JSON(ClassificationBody, TW_M(groups), TW_M(tags), TW_M(metadata));

struct OwnershipBody {
  std::string deployment_owner;
};
TW_JSON(OwnershipBody, TW_M(deployment_owner));

struct PolicyBody {
  int64_t renewal_before_days = 0;
  std::string renewal_mode;
  int64_t renewal_retry_count = 0;
  int64_t renewal_retry_delay_minutes = 0;
  std::string maintenance_window_start;
  std::string maintenance_window_end;
};
TW_JSON(PolicyBody, TW_M(renewal_before_days), TW_M(renewal_mode), TW_M(renewal_retry_count),
        TW_M(renewal_retry_delay_minutes), TW_M(maintenance_window_start),
        TW_M(maintenance_window_end));

struct RevokeBody {
  std::string reason;
  std::string message;
};
TW_JSON(RevokeBody, TW_M(reason), TW_M(message));

constexpr std::string_view kRevocationReasons[] = {
    "unspecified", "key_compromise", "affiliation_changed", "superseded", "cessation_of_operation"};

// The deployment target a certificate names, as the target store holds it.
struct ResolvedTarget {
  std::string id, platform, application;
};

// Errors: kind kUnavailable without a target store; otherwise the store's refusal.
base::Result<ResolvedTarget> resolveTarget(const Server& s, const std::string& organisation_id,
                                           const std::string& id) {
  if (!s.Targets)
    return base::Error("deployment target management is unavailable",
                       base::ErrorKind::kUnavailable);
  TW_TRY(auto target, s.Targets->Get(organisation_id, id));
  return ResolvedTarget{target.id, target.platform, target.application};
}

bool requireOperatorRole(Response& resp, const identity::Identity& who) {
  return requireOperator(resp, who, "operator_required", "operator access required");
}

// The journal stamp: UTC year, month, day, "T", hours, minutes, seconds, "." and nanoseconds.
std::string stamp(base::Time t) { return identity::newStoreID("", t).substr(1); }

// A 24-hour time "H:MM" or "HH:MM" (hour 0 to 23, minute 00 to 59), nothing else.
bool clockTime(std::string_view t) {
  const size_t colon = t.find(':');
  if (colon == std::string_view::npos || colon < 1 || colon > 2 || t.size() != colon + 3)
    return false;
  for (size_t i = 0; i < t.size(); ++i)
    if (i != colon && (t[i] < '0' || t[i] > '9')) return false;
  const int hour = std::stoi(std::string(t.substr(0, colon)));
  const int minute = std::stoi(std::string(t.substr(colon + 1)));
  return hour <= 23 && minute <= 59;
}

void appendEvent(const Server& s, const identity::Identity& who, std::string id, std::string type,
                 const std::string& certificate_id, model::EventData data) {
  model::Event e;
  e.id = std::move(id);
  e.owner_id = who.organisation_id;
  e.type = std::move(type);
  e.certificate_id = certificate_id;
  e.at = s.sessionNow();
  e.data = std::move(data);
  (void)s.ControlRepository->AppendEvent({}, e);
}

boost::json::array jsonList(const std::vector<std::string>& items) {
  boost::json::array a;
  for (const auto& i : items) a.emplace_back(i);
  return a;
}

// The outcome of one read-change-write of a certificate: the refusal the change met, if any.
struct ChangeOutcome {
  int status = 0;
  std::string code, message;
};

// Applies `change` to the stored certificate under the repository's lock, runs the policy gate
// on the changed copy and saves it; answers the refusal or failure itself. `save_code` is the
// action's code for a failed save.
std::optional<model::Certificate> changeCertificate(
    const Server& s, Response& resp, const identity::Identity& who, const std::string& id,
    std::string_view save_code,
    const std::function<std::optional<ChangeOutcome>(model::Certificate&)>& change) {
  std::optional<ChangeOutcome> refused;
  bool found = false;
  auto policies = s.ControlRepository->ListPolicies({}, who.organisation_id);
  auto saved = s.ControlRepository->UpdateCertificate(
      {}, who.organisation_id, id, [&](model::Certificate& c) -> base::Status {
        found = true;
        if (auto r = change(c)) {
          refused = *r;
          return base::Error(r->message);
        }
        if (!policies) {
          refused = ChangeOutcome{409, "policy_violation", policies.error().text()};
          return policies.error();
        }
        if (auto v = control::PolicyViolationError(control::EvaluateEstatePolicies(*policies, c));
            !v) {
          refused = ChangeOutcome{409, "policy_violation", v.error().text()};
          return v.error();
        }
        c.updated_at = s.sessionNow();
        return {};
      });
  if (!found) {
    writeError(resp, 404, "certificate_not_found", "certificate not found");
    return std::nullopt;
  }
  if (refused) {
    writeError(resp, refused->status, refused->code, refused->message);
    return std::nullopt;
  }
  if (!saved) {
    writeError(resp, 500, save_code, saved.error().text());
    return std::nullopt;
  }
  return *saved;
}

void classificationAction(const Server& s, Request& req, Response& resp,
                          const identity::Identity& who, const std::string& id) {
  ClassificationBody in;
  if (!decodeBody(req, resp, in, {.limit = 32768, .message = "invalid classification request"}))
    return;
  auto normal = control::NormalizeClassification(in.groups, in.tags, in.metadata);
  if (!normal) return writeError(resp, 400, "classification_invalid", normal.error().text());
  auto saved = changeCertificate(s, resp, who, id, "classification_save_failed",
                                 [&](model::Certificate& c) -> std::optional<ChangeOutcome> {
                                   c.groups = normal->groups;
                                   c.tags = normal->tags;
                                   c.metadata = normal->metadata;
                                   return std::nullopt;
                                 });
  if (!saved) return;
  boost::json::object metadata;
  for (const auto& [k, v] : normal->metadata) metadata[k] = v;
  appendEvent(s, who, "event-classification-" + id + "-" + stamp(s.sessionNow()),
              "certificate.classification.changed", id,
              {{"actor", boost::json::string(who.email)},
               {"groups", jsonList(normal->groups)},
               {"tags", jsonList(normal->tags)},
               {"metadata", metadata}});
  writeJSON(resp, 200, *saved);
}

void ownershipAction(const Server& s, Request& req, Response& resp, const identity::Identity& who,
                     const std::string& id) {
  OwnershipBody in;
  if (!decodeBody(req, resp, in, {.limit = 16384, .message = "invalid ownership request"})) return;
  if (!model::IsDeploymentOwner(in.deployment_owner))
    return writeError(resp, 400, "ownership_invalid", "deployment ownership is invalid");
  auto saved = changeCertificate(s, resp, who, id, "ownership_save_failed",
                                 [&](model::Certificate& c) -> std::optional<ChangeOutcome> {
                                   c.deployment_owner = in.deployment_owner;
                                   return std::nullopt;
                                 });
  if (!saved) return;
  appendEvent(s, who, "event-ownership-" + id + "-" + stamp(s.sessionNow()),
              "certificate.deployment_owner.changed", id,
              {{"deployment_owner", boost::json::string(in.deployment_owner)},
               {"actor", boost::json::string(who.email)}});
  writeJSON(resp, 200, *saved);
}

std::optional<std::string> renewalPolicyProblem(const PolicyBody& in) {
  if (in.renewal_before_days < 1 || in.renewal_before_days > 3650)
    return "renewal window must be between 1 and 3650 days";
  if (in.renewal_mode != "automatic" && in.renewal_mode != "approval")
    return "renewal mode must be automatic or approval";
  if (in.renewal_retry_count < 0 || in.renewal_retry_count > 20)
    return "retry count must be between 0 and 20";
  if (in.renewal_retry_delay_minutes < 1 || in.renewal_retry_delay_minutes > 10080)
    return "retry delay must be between 1 and 10080 minutes";
  const bool no_window = in.maintenance_window_start.empty() && in.maintenance_window_end.empty();
  if (!no_window &&
      !(clockTime(in.maintenance_window_start) && clockTime(in.maintenance_window_end)))
    return "maintenance window must contain start and end in HH:MM UTC";
  return std::nullopt;
}

// When a certificate issued at `issued_at` (unknown for records written before it was kept: then
// the start of its certificate's validity, else now) is renewed under `lead`: the runner's rule,
// so that a lead as long as the validity does not make the certificate due at once.
base::Time renewalAfterPolicy(const model::Certificate& c, base::Time file_issued_at,
                              base::Time now) {
  base::Time issued = c.issued_at;
  if (issued.IsZero()) issued = file_issued_at;
  if (issued.IsZero()) issued = now;
  return control::RenewalAfterIssuance(issued, c.expires_at, c.renewal_before_days).at;
}

void renewalPolicyAction(const Server& s, Request& req, Response& resp,
                         const identity::Identity& who, const std::string& id) {
  PolicyBody in;
  if (!decodeBody(req, resp, in, {.limit = 16384, .message = "invalid renewal policy request"}))
    return;
  // A record that does not know when its certificate was issued takes it from the file, read
  // before the record is locked for the change.
  std::string path;
  base::Time file_issued_at;
  if (auto stored = s.ControlRepository->GetCertificate({}, who.organisation_id, id);
      stored && stored->issued_at.IsZero() && !stored->certificate_path.empty()) {
    if (auto held = artifacts::ReadCertificate(stored->certificate_path)) {
      path = stored->certificate_path;
      file_issued_at = held->leaf.NotBefore;
    }
  }
  // The certificate and its renewal schedule, re-armed at the new renewal time, are written
  // together by the batch's commit, and undone together when that write fails: a change
  // answered as failed is neither kept nor written later.
  model::WriteBatch together(*s.ControlRepository);
  // The certificate is looked up before the settings are checked.
  auto saved = changeCertificate(
      s, resp, who, id, "renewal_policy_save_failed",
      [&](model::Certificate& c) -> std::optional<ChangeOutcome> {
        if (auto problem = renewalPolicyProblem(in))
          return ChangeOutcome{400, "renewal_policy_invalid", *problem};
        c.renewal_before_days = in.renewal_before_days;
        c.renewal_mode = in.renewal_mode;
        c.renewal_retry_count = in.renewal_retry_count;
        c.renewal_retry_delay_minutes = in.renewal_retry_delay_minutes;
        c.maintenance_window_start = in.maintenance_window_start;
        c.maintenance_window_end = in.maintenance_window_end;
        if (!c.expires_at.IsZero())
          c.next_renewal_at = renewalAfterPolicy(
              c, c.certificate_path == path ? file_issued_at : base::Time(), s.sessionNow());
        return std::nullopt;
      });
  if (!saved) return;
  // A schedule that cannot be armed here is armed by the control loop, which re-arms every
  // certificate whose renewal time is set but not armed; the change itself stands.
  if (!saved->expires_at.IsZero()) (void)s.Control->RearmRenewalSchedule(req.context(), *saved);
  if (auto committed = together.Commit(req.context()); !committed)
    return writeError(resp, 500, "renewal_policy_save_failed", committed.error().text());
  appendEvent(s, who, "event-renewal-policy-" + id + "-" + stamp(s.sessionNow()),
              "certificate.renewal_policy.changed", id,
              {{"actor", boost::json::string(who.email)},
               {"mode", boost::json::string(in.renewal_mode)},
               {"renewal_before_days", in.renewal_before_days}});
  writeJSON(resp, 200, *saved);
}

void approveRenewalAction(const Server& s, Request& req, Response& resp,
                          const identity::Identity& who, const std::string& id) {
  auto job = s.Control->ApprovePendingRenewal(req.context(), who.organisation_id, id);
  if (!job) return writeError(resp, 400, "renewal_approval_failed", job.error().text());
  writeJSON(resp, 202, *job);
}

void revokeAction(const Server& s, Request& req, Response& resp, const identity::Identity& who,
                  const std::string& id) {
  RevokeBody in;
  if (!decodeBody(req, resp, in, {.limit = 16384, .message = "invalid revocation request"})) return;
  if (std::find(std::begin(kRevocationReasons), std::end(kRevocationReasons), in.reason) ==
      std::end(kRevocationReasons))
    return writeError(resp, 400, "revocation_reason_invalid", "select a valid revocation reason");
  auto revoked =
      s.Control->RevokeCertificate(req.context(), who.organisation_id, id, in.reason, in.message);
  if (!revoked) {
    // A job of the certificate is running: the caller can try again once it has ended.
    if (control::IsCertificateBusy(revoked.error()))
      return writeError(resp, 409, "certificate_busy", revoked.error().text());
    return writeError(resp, 400, "revocation_failed", revoked.error().text());
  }
  writeJSON(resp, 200, *revoked);
}

void renewAction(const Server& s, Request& req, Response& resp, const identity::Identity& who,
                 const std::string& id) {
  auto cert = s.ControlRepository->GetCertificate({}, who.organisation_id, id);
  if (!cert) return writeError(resp, 404, "certificate_not_found", "certificate not found");
  if (auto gate = policyCheck(s, who.organisation_id, *cert); !gate)
    return writeError(resp, 409, "policy_violation", gate.error().text());
  auto job = s.Control->Queue(req.context(), who.organisation_id, id, "renew");
  if (!job) return writeError(resp, 400, "queue_failed", job.error().text());
  writeJSON(resp, 202, *job);
}

}  // namespace

bool requireControl(const Server& s, Response& resp, const identity::Identity& who) {
  if (!requireStaff(resp, who, "staff_required", "Tarnwick staff access required")) return false;
  if (!s.Control || !s.ControlRepository) {
    writeError(resp, 503, "control_unavailable", "certificate control plane is unavailable");
    return false;
  }
  return true;
}

base::Status policyCheck(const Server& s, const std::string& owner_id,
                         const model::Certificate& candidate) {
  TW_TRY(auto policies, s.ControlRepository->ListPolicies({}, owner_id));
  return control::PolicyViolationError(control::EvaluateEstatePolicies(policies, candidate));
}

// The certificate list is made of texts kept between lists. Each certificate's text is made from
// the stored record with the list's adjustments (the connector's revocation answer, the default
// owner) and the verdicts of the organisation's estate policies, and made again only when the
// record, any estate policy or that revocation answer has changed. A certificate's text ends
// with its policy verdicts, which most certificates share with many others: those are kept once
// for all rows that end with the same ones, and the row keeps only what comes before them. An
// answer is sent as these kept texts themselves, one after another, never copied into one
// buffer; and an organisation's
// last answer is sent again as it stands while its certificates, the estate policies and the
// connectors' revocation answers are those it was made from.
class CertificateListCache {
 public:
  struct Row {
    uint64_t revision = 0;
    uint64_t policies = 0;
    bool revocation = false;
    std::shared_ptr<const std::string> text;  // "," and the record: the separator comes first
    std::shared_ptr<const std::string> end;   // the verdicts that end the record, when shared
  };
  // A connector that the certificates of an answer name, and what the answer took from it.
  struct Connector {
    std::string provider;
    bool configured = false;
    bool revocation = false;
  };
  struct Answer {
    uint64_t view = 0;  // the repository's revision of the certificates' list
    uint64_t policies = 0;
    std::vector<Connector> connectors;
    std::vector<Row> rows;
    std::string tail;                      // from the end of the certificates to the end
    std::vector<std::string_view> pieces;  // the body: into the rows' texts and the tail
  };
  std::mutex mu;
  std::unordered_map<std::string, Row> rows;                               // by certificate id
  std::unordered_map<std::string, std::shared_ptr<const Answer>> answers;  // by organisation
};

std::shared_ptr<CertificateListCache> newCertificateListCache() {
  return std::make_shared<CertificateListCache>();
}

namespace {

using ListAnswer = CertificateListCache::Answer;

// Below this many rows to make per thread, more threads cost more than they save.
constexpr size_t kRowsPerThread = 2048;

// Makes the list's texts of certificates, one after another, against one organisation's estate
// policies; one maker per thread. A row is "," and the record as the list shows it, written from
// the stored record itself: the connector's revocation answer and the default owner are written
// in place of the stored values. The policy verdicts come last in the record; they are encoded
// once for each distinct set of verdicts, with the record's closing brace, and rows with the
// same verdicts end with that one text. The buffers are reused between rows, so that a row
// allocates only the text it keeps.
class RowMaker {
 public:
  explicit RowMaker(const std::vector<model::EstatePolicy>& policies) : policies_(policies) {}

  void Make(const model::Certificate& stored, bool configured, CertificateListCache::Row& row) {
    namespace json = base::json;
    static_assert(std::get<std::tuple_size_v<decltype(json_members(
                               static_cast<const model::Certificate*>(nullptr)))> -
                           1>(json_members(static_cast<const model::Certificate*>(nullptr)))
                          .ptr == &model::Certificate::policy_compliance,
                  "the verdicts end the record");
    const Verdicts* ending = nullptr;
    scratch_.assign(1, ',');
    writer_.BeginObject();
    auto put = [&](const auto& m, const auto& value) {
      using F = std::remove_cvref_t<decltype(value)>;
      if ((m.flags & (json::kOmitEmpty | json::kNullEmpty)) && json::Codec<F>::Empty(value)) {
        if (m.flags & json::kOmitEmpty) return;
        writer_.Key(m.key);
        writer_.Null();
        return;
      }
      writer_.Key(m.key);
      json::Codec<F>::Write(writer_, value);
    };
    auto member = [&](const auto& m) {
      const auto& field = stored.*(m.ptr);
      using F = std::remove_cvref_t<decltype(field)>;
      if constexpr (std::is_same_v<F, std::string>) {
        if (m.ptr == &model::Certificate::deployment_owner && field.empty())
          return put(m, control::defaultDeploymentOwner(stored.application,
                                                        stored.deployment_plugin, stored.target));
      } else if constexpr (std::is_same_v<F, bool>) {
        if (m.ptr == &model::Certificate::revocation_supported && configured)
          return put(m, row.revocation);
      } else if constexpr (std::is_same_v<F, std::vector<model::PolicyCompliance>>) {
        if (m.ptr == &model::Certificate::policy_compliance) {
          ending = &verdicts(stored, m);
          return;
        }
      }
      put(m, field);
    };
    std::apply([&](const auto&... m) { (member(m), ...); },
               json_members(static_cast<const model::Certificate*>(nullptr)));
    writer_.EndObject();
    row.end = ending ? ending->text : nullptr;
    if (row.end) scratch_.pop_back();  // the shared text closes the record
    row.text = std::make_shared<const std::string>(scratch_);
  }

 private:
  struct Verdicts {
    // The member as the writer writes it after others (",", the key, ":", the list) and the
    // record's closing brace; none when the member is left out.
    std::shared_ptr<const std::string> text;
  };

  // The verdicts of the policies on the certificate (judged with the default owner when it has
  // none, as the list shows it), found by which policies select it and which requirements of
  // each it breaks.
  template <class M>
  const Verdicts& verdicts(const model::Certificate& c, const M& m) {
    key_.clear();
    for (const auto& p : policies_)
      key_ += control::PolicyMatches(p, c) ? char(1 + control::PolicyViolations(p, c)) : '\0';
    auto [it, fresh] = known_.try_emplace(key_);
    if (fresh) {
      const auto list = control::EvaluateEstatePolicies(policies_, c);
      if (!list.empty() || !(m.flags & base::json::kOmitEmpty)) {
        std::string text(1, ',');
        base::json::AppendQuoted(text, m.key);
        text += ':';
        base::json::EncodeTo(text, list);
        text += '}';
        it->second.text = std::make_shared<const std::string>(std::move(text));
      }
    }
    return it->second;
  }

  const std::vector<model::EstatePolicy>& policies_;
  std::string scratch_;
  base::json::Writer writer_{scratch_};  // compact; each row is one value at its top level
  std::string key_;
  std::unordered_map<std::string, Verdicts> known_;
};

// Every distinct value, in byte order, as a JSON array.
class DistinctStrings {
 public:
  void Add(std::string_view v) { seen_.insert(v); }
  void AppendTo(std::string& out) const {
    std::vector<std::string_view> all(seen_.begin(), seen_.end());
    std::sort(all.begin(), all.end());
    out += '[';
    for (size_t i = 0; i < all.size(); ++i) {
      if (i) out += ',';
      base::json::AppendQuoted(out, all[i]);
    }
    out += ']';
  }

 private:
  std::unordered_set<std::string_view> seen_;
};

// Whether each connector that `answer` took a revocation answer from still gives the same one.
bool sameConnectors(const Server& s, const ListAnswer& answer) {
  for (const auto& c : answer.connectors) {
    auto it = s.Providers.find(c.provider);
    const bool configured = it != s.Providers.end();
    if (configured != c.configured) return false;
    if (configured && ca::OffersRevocation(it->second.get()) != c.revocation) return false;
  }
  return true;
}

// The list's answer: {"certificates": [...], "groups": [...], "tags": [...],
// "metadata_keys": [...]}, as the JSON writer writes such a record, with a closing newline.
std::shared_ptr<const ListAnswer> certificateListAnswer(const Server& s,
                                                        const model::CertificateView& view,
                                                        const std::string& organisation) {
  static const std::vector<model::CertificateRef> kNone;
  const auto& certs = view.certificates ? *view.certificates : kNone;
  CertificateListCache& cache = *s.CertificateRows;
  // Made from numbered records and policies, an answer can be kept and recognised again.
  const bool numbered = view.revision != 0 && view.policies_revision != 0;
  std::shared_ptr<const ListAnswer> last;
  if (numbered) {
    std::lock_guard lock(cache.mu);
    if (auto it = cache.answers.find(organisation); it != cache.answers.end()) last = it->second;
  }
  if (last && last->view == view.revision && last->policies == view.policies_revision &&
      sameConnectors(s, *last))
    return last;

  auto answer = std::make_shared<ListAnswer>();
  answer->view = view.revision;
  answer->policies = view.policies_revision;
  // Each connector is asked once per list whether it can revoke.
  std::map<std::string_view, std::pair<bool, bool>> connectors;  // configured, revocation
  auto revocation = [&](const model::Certificate& c) -> std::pair<bool, bool> {
    auto [r, fresh] = connectors.try_emplace(c.provider);
    if (fresh) {
      auto it = s.Providers.find(c.provider);
      if (it != s.Providers.end()) r->second = {true, ca::OffersRevocation(it->second.get())};
    }
    if (!r->second.first) return {c.revocation_supported, false};
    return {r->second.second, true};
  };
  std::vector<bool> configured(certs.size());
  auto& rows = answer->rows;
  rows.resize(certs.size());
  for (size_t i = 0; i < certs.size(); ++i) {
    auto [revocable, known] = revocation(*certs[i].record);
    configured[i] = known;
    rows[i] = {certs[i].revision, view.policies_revision, revocable, nullptr};
  }
  for (const auto& [provider, c] : connectors)
    answer->connectors.push_back({std::string(provider), c.first, c.second});
  // A kept text serves when it was made from the same record, policies and revocation answer.
  auto fits = [](const CertificateListCache::Row& kept, const CertificateListCache::Row& want) {
    return want.revision != 0 && want.policies != 0 && kept.revision == want.revision &&
           kept.policies == want.policies && kept.revocation == want.revocation;
  };
  // Most certificates sit where they sat in the last answer; the others are looked up by id.
  std::vector<size_t> elsewhere, missing;
  for (size_t i = 0; i < rows.size(); ++i) {
    if (last && i < last->rows.size() && fits(last->rows[i], rows[i]))
      rows[i] = last->rows[i];
    else
      elsewhere.push_back(i);
  }
  if (!elsewhere.empty()) {
    std::lock_guard lock(cache.mu);
    for (size_t i : elsewhere) {
      auto it = cache.rows.find(certs[i].record->id);
      if (it != cache.rows.end() && fits(it->second, rows[i]))
        rows[i] = it->second;
      else
        missing.push_back(i);
    }
  }
  // Rows are made on several threads when there are many (the first list after opening, or any
  // list after an estate-policy change, makes every row): the t-th of n threads makes every n-th
  // missing row from the t-th on, so the answer is the same whatever the split.
  auto make = [&](size_t first, size_t step) {
    RowMaker maker(view.policies);
    for (size_t k = first; k < missing.size(); k += step) {
      const size_t i = missing[k];
      maker.Make(*certs[i].record, configured[i], rows[i]);
    }
  };
  const size_t parts = std::clamp<size_t>(missing.size() / kRowsPerThread, 1,
                                          std::max(1u, std::thread::hardware_concurrency()));
  // A failure on a helper thread (out of memory) is raised here, as on this thread.
  std::vector<std::exception_ptr> failed(parts);
  {
    std::vector<std::jthread> threads;  // joined when the block ends, also by an exception
    size_t started = 1;                 // part 0 is this thread's
    for (; started < parts; ++started) {
      try {
        threads.emplace_back([&, started] {
          try {
            make(started, parts);
          } catch (...) {
            failed[started] = std::current_exception();
          }
        });
      } catch (const std::system_error&) {
        break;  // no more threads to be had: this thread makes the parts left
      }
    }
    make(0, parts);
    for (size_t t = started; t < parts; ++t) make(t, parts);
  }
  for (const auto& e : failed)
    if (e) std::rethrow_exception(e);

  DistinctStrings groups, tags, keys;
  for (const auto& ref : certs) {
    const model::Certificate& c = *ref.record;
    for (const auto& g : c.groups) groups.Add(g);
    for (const auto& t : c.tags) tags.Add(t);
    for (const auto& [k, v] : c.metadata) keys.Add(k);
  }
  std::string& tail = answer->tail;
  tail = "],\"groups\":";
  groups.AppendTo(tail);
  tail += ",\"tags\":";
  tags.AppendTo(tail);
  tail += ",\"metadata_keys\":";
  keys.AppendTo(tail);
  tail += "}\n";

  auto& pieces = answer->pieces;
  pieces.reserve(2 * rows.size() + 2);
  pieces.push_back("{\"certificates\":[");
  for (size_t i = 0; i < rows.size(); ++i) {
    pieces.push_back(std::string_view(*rows[i].text).substr(i == 0 ? 1 : 0));
    if (rows[i].end) pieces.push_back(*rows[i].end);
  }
  pieces.push_back(tail);

  if (view.policies_revision != 0) {
    std::lock_guard lock(cache.mu);
    for (size_t i : missing)
      if (rows[i].revision != 0) cache.rows[certs[i].record->id] = rows[i];
    if (numbered) cache.answers[organisation] = answer;
  }
  // A list that made many rows freed the buffers its threads worked in, and the rows they
  // replaced: those pages go back to the system now rather than when the server next idles.
  if (missing.size() >= kRowsPerThread) ::malloc_trim(0);
  return answer;
}

}  // namespace

void listCertificates(const Server& s, Request&, Response& resp, const identity::Identity& who) {
  if (!requireControl(s, resp, who)) return;
  auto view = s.ControlRepository->ViewCertificates({}, who.organisation_id);
  if (!view) return writeError(resp, 500, "storage_error", view.error().text());
  auto answer = certificateListAnswer(s, *view, who.organisation_id);
  resp.status = 200;
  resp.SetHeader("Content-Type", "application/json");
  resp.SetBodyPieces(answer->pieces, answer);
}

void createCertificate(const Server& s, Request& req, Response& resp,
                       const identity::Identity& who) {
  if (!requireOperatorRole(resp, who)) return;
  if (!requireControl(s, resp, who)) return;
  control::CreateCertificateInput in;
  if (!decodeBody(req, resp, in)) return;
  in.OwnerID = who.organisation_id;
  // The connector name is stored with the certificate and used as a key and in files, reports
  // and mails: it keeps to the characters of a connector name.
  if (auto problem = base::ConnectorNameProblem("provider", in.Provider))
    return writeError(resp, 400, "certificate_invalid", *problem);

  const std::string target(base::TrimSpace(in.Target));
  if (target.empty()) {
    in.Platform.clear();
    in.Application.clear();
    in.DeploymentPlugin.clear();
  } else {
    auto found = resolveTarget(s, who.organisation_id, target);
    if (!found) {
      const bool unavailable = found.error().kind() == base::ErrorKind::kUnavailable;
      return writeError(resp, unavailable ? 503 : 400,
                        unavailable ? "targets_unavailable" : "target_invalid",
                        found.error().text());
    }
    in.Target = found->id;
    in.Platform = found->platform;
    in.Application = found->application;
    if (found->application != "custom") in.DeploymentPlugin.clear();
  }

  auto snapshot = s.Store->Snapshot();
  const identity::Organisation* org = nullptr;
  for (const auto& o : snapshot->organisations)
    if (o.id == who.organisation_id) org = &o;
  if (!org)
    return writeError(resp, 409, "organisation_profile_required",
                      "organisation profile is missing");
  if (org->master_domains.size() != 1 || !withinMasterDomain(in.CommonName, org->master_domains))
    return writeError(resp, 400, "domain_not_approved",
                      "certificate names must belong to the organisation's master domain");
  for (const auto& san : in.SANs)
    if (!withinMasterDomain(san, org->master_domains))
      return writeError(resp, 400, "domain_not_approved",
                        "every SAN must belong to the organisation's master domain");
  // Names must be DNS names by the engine's own rule before anything is stored, so text that
  // only fails at issuance never reaches reports, exports or the console.
  if (!engine::ValidDNSName(in.CommonName))
    return writeError(resp, 400, "certificate_invalid", "common_name must be a valid DNS name");
  for (const auto& san : in.SANs)
    if (!engine::ValidDNSName(base::TrimSpace(san)))
      return writeError(resp, 400, "certificate_invalid", "invalid SAN " + base::GoQuote(san));

  in.SubjectOrganisation = org->name;
  in.SubjectOU = org->organisational_unit;
  in.SubjectLocality = org->locality;
  in.SubjectProvince = org->province;
  in.SubjectCountry = org->country;

  model::Certificate candidate;
  candidate.owner_id = in.OwnerID;
  candidate.common_name = in.CommonName;
  candidate.sans = in.SANs;
  candidate.provider = in.Provider;
  candidate.target = in.Target;
  candidate.platform = in.Platform;
  candidate.application = in.Application;
  candidate.deployment_plugin = in.DeploymentPlugin;
  candidate.deployment_owner =
      in.DeploymentOwner.empty()
          ? control::defaultDeploymentOwner(in.Application, in.DeploymentPlugin, in.Target)
          : in.DeploymentOwner;
  candidate.groups = in.Groups;
  candidate.tags = in.Tags;
  candidate.metadata = in.Metadata;
  if (auto normal = control::NormalizeClassification(in.Groups, in.Tags, in.Metadata)) {
    candidate.groups = normal->groups;
    candidate.tags = normal->tags;
    candidate.metadata = normal->metadata;
  }
  candidate.renewal_before_days = in.RenewalBeforeDays == 0 ? 30 : in.RenewalBeforeDays;
  candidate.renewal_mode = in.RenewalMode.empty() ? "automatic" : in.RenewalMode;
  if (auto gate = policyCheck(s, who.organisation_id, candidate); !gate)
    return writeError(resp, 409, "policy_violation", gate.error().text());

  // A plugin that the deployment could not run is refused now, before a job orders (and at a
  // commercial CA pays for) a certificate that can never be deployed.
  if (in.Application == "custom" && !in.DeploymentPlugin.empty()) {
    auto* ansible = s.Control->Deployer
                        ? dynamic_cast<const deployment::Ansible*>(s.Control->Deployer.get())
                        : nullptr;
    const std::string root =
        ansible ? ansible->EffectivePluginRoot() : deployment::InstalledPluginRoot();
    if (auto usable = deployment::CheckPlugin(root, in.DeploymentPlugin); !usable)
      return writeError(resp, 400, "certificate_invalid", usable.error().text());
  }

  auto created = s.Control->CreateCertificate(req.context(), in);
  if (!created) return writeError(resp, 400, "certificate_invalid", created.error().text());
  writeJSON(resp, 201, *created);
}

void certificateAction(const Server& s, Request& req, Response& resp,
                       const identity::Identity& who) {
  if (!requireOperatorRole(resp, who)) return;
  if (!requireControl(s, resp, who)) return;
  auto path =
      splitAction(req, resp, kActionPrefix,
                  {"classification", "ownership", "policy", "approve-renewal", "revoke", "renew"});
  if (!path) return;
  const std::string& id = path->id;
  const std::string& action = path->action;
  if (action == "classification") return classificationAction(s, req, resp, who, id);
  if (action == "ownership") return ownershipAction(s, req, resp, who, id);
  if (action == "policy") return renewalPolicyAction(s, req, resp, who, id);
  if (action == "approve-renewal") return approveRenewalAction(s, req, resp, who, id);
  if (action == "revoke") return revokeAction(s, req, resp, who, id);
  renewAction(s, req, resp, who, id);
}

void listJobs(const Server& s, Request&, Response& resp, const identity::Identity& who) {
  if (!requireControl(s, resp, who)) return;
  auto jobs = s.ControlRepository->ListJobs({}, who.organisation_id);
  if (!jobs) return writeError(resp, 500, "storage_error", jobs.error().text());
  writeJSON(resp, 200, JobList{std::move(*jobs)});
}

void listSchedules(const Server& s, Request&, Response& resp, const identity::Identity& who) {
  if (!requireControl(s, resp, who)) return;
  auto schedules = s.ControlRepository->ListSchedules({}, who.organisation_id);
  if (!schedules) return writeError(resp, 500, "storage_error", schedules.error().text());
  writeJSON(resp, 200, ScheduleList{std::move(*schedules)});
}

void createSchedule(const Server& s, Request& req, Response& resp, const identity::Identity& who) {
  if (!requireOperatorRole(resp, who)) return;
  if (!requireControl(s, resp, who)) return;
  control::CreateScheduleInput in;
  if (!decodeBody(req, resp, in)) return;
  in.OwnerID = who.organisation_id;
  auto created = s.Control->CreateSchedule(req.context(), in);
  if (!created) return writeError(resp, 400, "schedule_invalid", created.error().text());
  writeJSON(resp, 201, *created);
}

}  // namespace tarnwick::httpapi
