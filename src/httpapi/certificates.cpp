/*
 * Answers the admin routes for certificates, renewal jobs and schedules, turning each request into
 * a call on the control plane and the outcome into JSON. Handlers run guards first: the operator
 * role for changes, then `requireControl`, then the path or the body. A guard that fails has
 * already written the answer, so its caller returns at once. Lists read `ControlRepository`
 * directly, while changes go through `Control`. Both are given the organisation of the signed-in
 * identity, which is what keeps one organisation from reaching another's records.
 */
#include "src/httpapi/certificates.h"

#include <algorithm>
#include <map>
#include <optional>
#include <variant>

#include "src/base/strings.h"
#include "src/control/service.h"
#include "src/httpapi/request.h"
#include "src/httpapi/server.h"
#include "src/identity/store.h"
#include "src/targets/store.h"

namespace tarnwick::httpapi {

namespace {

// `certificateAction` hands this to `splitAction`, so "/api/admin/certificates/cert-1/renew" gives
// the id "cert-1" and the action "renew".
constexpr std::string_view kActionPrefix = "/api/admin/certificates/";

// Wraps the list so that the answer is an object with the member "jobs" and not a bare array.
struct JobList {
  std::vector<model::Job> jobs;
};
TW_JSON(JobList, TW_M(jobs));

struct ScheduleList {
  std::vector<model::Schedule> schedules;
};
TW_JSON(ScheduleList, TW_M(schedules));

// A member that the body leaves out stays empty and is still passed on: `{"groups":["Web"]}` also
// hands empty tags and metadata to `ChangeClassification`.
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

// An omitted `reason` stays empty, matches no entry of `kRevocationReasons` and is refused with
// 400.
struct RevokeBody {
  std::string reason;
  std::string message;
};
TW_JSON(RevokeBody, TW_M(reason), TW_M(message));

// Compared byte for byte with the body's reason, so "key_compromise" passes and "keyCompromise"
// does not.
constexpr std::string_view kRevocationReasons[] = {
    "unspecified", "key_compromise", "affiliation_changed", "superseded", "cessation_of_operation"};

// Changes call this before `requireControl`. A vendor who posts therefore gets
// "operator_required", while the same vendor on a list gets "staff_required".
bool requireOperatorRole(Response& resp, const identity::Identity& who) {
  return requireOperator(resp, who, "operator_required", "operator access required");
}

// Answers a certificate action's refusal or failure by its kind (see control::Service):
// `invalid_code` for a refused request, `save_code` for a change that could not be written.
void writeActionError(Response& resp, const base::Error& e, std::string_view invalid_code,
                      std::string_view save_code) {
  // The error's own text goes to the caller as the message in all four cases. A kind without a
  // case here is answered as a bad request with `invalid_code`.
  switch (e.kind()) {
    case base::ErrorKind::kNotFound:
      return writeError(resp, 404, "certificate_not_found", e.text());
    case base::ErrorKind::kConflict:
      return writeError(resp, 409, "policy_violation", e.text());
    case base::ErrorKind::kIO:
      return writeError(resp, 500, save_code, e.text());
    default:
      return writeError(resp, 400, invalid_code, e.text());
  }
}

// There is no default branch, so a compiler that warns about unhandled enumerators points here
// when a kind is added. Until it has a case, such a kind is answered 400.
int admissionStatus(control::AdmissionRefusal::Kind kind) {
  switch (kind) {
    case control::AdmissionRefusal::kConflict:
      return 409;
    case control::AdmissionRefusal::kUnavailable:
      return 503;
    case control::AdmissionRefusal::kStorage:
      return 500;
    case control::AdmissionRefusal::kRequest:
      break;
  }
  return 400;
}

// The caller's e-mail address travels with the change and is recorded as the actor in its journal
// entry. The body may be twice as large as those of the other actions because it carries three
// lists.
void classificationAction(const Server& s, Request& req, Response& resp,
                          const identity::Identity& who, const std::string& id) {
  ClassificationBody in;
  if (!decodeBody(req, resp, in, {.limit = 32768, .message = "invalid classification request"}))
    return;
  auto saved = s.Control->ChangeClassification(req.context(), who.organisation_id, id, who.email,
                                               in.groups, in.tags, in.metadata);
  if (!saved)
    return writeActionError(resp, saved.error(), "classification_invalid",
                            "classification_save_failed");
  writeJSON(resp, 200, *saved);
}

void ownershipAction(const Server& s, Request& req, Response& resp, const identity::Identity& who,
                     const std::string& id) {
  OwnershipBody in;
  if (!decodeBody(req, resp, in, {.limit = 16384, .message = "invalid ownership request"})) return;
  auto saved = s.Control->ChangeDeploymentOwner(req.context(), who.organisation_id, id, who.email,
                                                in.deployment_owner);
  if (!saved)
    return writeActionError(resp, saved.error(), "ownership_invalid", "ownership_save_failed");
  writeJSON(resp, 200, *saved);
}

// The body is decoded straight into the service's input type and no range is checked here. The
// service looks the certificate up first, so a lead of 0 days for an unknown id is 404 and not
// 400.
void renewalPolicyAction(const Server& s, Request& req, Response& resp,
                         const identity::Identity& who, const std::string& id) {
  control::RenewalPolicyInput in;
  if (!decodeBody(req, resp, in, {.limit = 16384, .message = "invalid renewal policy request"}))
    return;
  auto saved =
      s.Control->ChangeRenewalPolicy(req.context(), who.organisation_id, id, who.email, in);
  if (!saved)
    return writeActionError(resp, saved.error(), "renewal_policy_invalid",
                            "renewal_policy_save_failed");
  writeJSON(resp, 200, *saved);
}

// Reads no body. Success is 202 because the approved job still has to run. Failures other than a
// storage failure share one code, so an unknown certificate is 400 here, unlike in the actions
// that use `writeActionError`.
void approveRenewalAction(const Server& s, Request& req, Response& resp,
                          const identity::Identity& who, const std::string& id) {
  auto job = s.Control->ApprovePendingRenewal(req.context(), who.organisation_id, id);
  if (!job) {
    // An approval that the disk refused to store is no fault of the request.
    if (control::IsStorageFailure(job.error()))
      return writeError(resp, 500, "renewal_approval_save_failed", job.error().text());
    return writeError(resp, 400, "renewal_approval_failed", job.error().text());
  }
  writeJSON(resp, 202, *job);
}

// The reason is checked before the service is called, so a bad one is refused whatever state the
// certificate is in. The failures are then told apart from the specific to the general: busy is
// 409, storage is 500 and the rest is 400.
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
    // A revocation whose record the disk refused to store is no fault of the request.
    if (control::IsStorageFailure(revoked.error()))
      return writeError(resp, 500, "revocation_save_failed", revoked.error().text());
    return writeError(resp, 400, "revocation_failed", revoked.error().text());
  }
  writeJSON(resp, 200, *revoked);
}

// Answers 202 with the queued job; the issuance itself happens in a later pass of the service.
void renewAction(const Server& s, Request& req, Response& resp, const identity::Identity& who,
                 const std::string& id) {
  auto job = s.Control->RequestRenewal(req.context(), who.organisation_id, id);
  if (!job) return writeActionError(resp, job.error(), "queue_failed", "renewal_save_failed");
  writeJSON(resp, 202, *job);
}

}  // namespace

// Both pointers are checked although a list uses only the repository, because callers dereference
// either one afterwards without a check of their own.
bool requireControl(const Server& s, Response& resp, const identity::Identity& who) {
  if (!requireStaff(resp, who, "staff_required", "Tarnwick staff access required")) return false;
  if (!s.Control || !s.ControlRepository) {
    writeError(resp, 503, "control_unavailable", "certificate control plane is unavailable");
    return false;
  }
  return true;
}

namespace {

// What the connector configured under a provider name says about revocation.
std::pair<bool, bool> askConnector(const Server& s, std::string_view provider) {
  // The first value says whether a connector of that name is configured, the second whether it
  // offers revocation. For an unknown provider the second carries no verdict, and the list then
  // shows the value stored with the certificate.
  auto it = s.Providers.find(std::string(provider));
  if (it == s.Providers.end()) return {false, false};
  return {true, ca::OffersRevocation(it->second.get())};
}

}  // namespace

void listCertificates(const Server& s, Request&, Response& resp, const identity::Identity& who) {
  if (!requireControl(s, resp, who)) return;
  auto view = s.ControlRepository->ViewCertificates({}, who.organisation_id);
  if (!view) return writeError(resp, 500, "storage_error", view.error().text());
  // The connector is asked while the answer is made, so a connector added, replaced or removed
  // since the last list changes what is shown for its certificates.
  auto answer = s.CertificateRows->Make(*view, who.organisation_id, [&](std::string_view provider) {
    return askConnector(s, provider);
  });
  resp.status = 200;
  resp.SetHeader("Content-Type", "application/json");
  // The pieces are handed over together with the object that holds them, which lets the kept texts
  // be sent without being joined into one buffer here.
  resp.SetBodyPieces(answer->pieces, answer);
}

void createCertificate(const Server& s, Request& req, Response& resp,
                       const identity::Identity& who) {
  if (!requireOperatorRole(resp, who)) return;
  if (!requireControl(s, resp, who)) return;
  control::CreateCertificateInput in;
  if (!decodeBody(req, resp, in)) return;
  // Set after decoding, so an owner named in the body is overwritten by the caller's organisation.
  in.OwnerID = who.organisation_id;
  std::optional<control::CertificateOrganisation> organisation;
  // Kept in a local until the handler returns, because `o` points into it. When the organisation
  // is not found, `organisation` stays empty and the service receives a null pointer.
  auto snapshot = s.Store->Snapshot();
  if (const auto* o = identity::FindOrganisation(*snapshot, who.organisation_id))
    organisation = control::CertificateOrganisation{
        o->master_domains, o->name, o->organisational_unit, o->locality, o->province, o->country};
  // Passed as a callback, so the lack of a target store matters only to a request that names a
  // target; without one, creation still succeeds. The lookup is bound to the caller's
  // organisation.
  auto targets = [&](const std::string& id) -> base::Result<control::CertificateTarget> {
    if (!s.Targets)
      return base::Error("deployment target management is unavailable",
                         base::ErrorKind::kUnavailable);
    TW_TRY(auto target, s.Targets->Get(who.organisation_id, id));
    return control::CertificateTarget{target.id, target.platform, target.application};
  };
  auto admitted = s.Control->AdmitCertificate(req.context(), std::move(in),
                                              organisation ? &*organisation : nullptr, targets);
  // The result holds either a refusal or the certificate, so after this branch `std::get` cannot
  // throw.
  if (auto* refused = std::get_if<control::AdmissionRefusal>(&admitted)) {
    return writeError(resp, admissionStatus(refused->kind), refused->code, refused->message);
  }
  writeJSON(resp, 201, std::get<model::Certificate>(admitted));
}

void certificateAction(const Server& s, Request& req, Response& resp,
                       const identity::Identity& who) {
  if (!requireOperatorRole(resp, who)) return;
  if (!requireControl(s, resp, who)) return;
  // An action outside this list, or a path with further segments, is answered by `splitAction` and
  // comes back empty.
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
  // Reached by "renew" alone, as the list above admits nothing else. A name added to that list
  // without its own branch would end up here and renew the certificate.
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
  // As in `createCertificate`, the owner comes from the identity and replaces what the body said,
  // so a schedule for another organisation's certificate is refused.
  in.OwnerID = who.organisation_id;
  auto created = s.Control->CreateSchedule(req.context(), in);
  if (!created) {
    // A schedule that the disk refused to store is no fault of the request.
    if (control::IsStorageFailure(created.error()))
      return writeError(resp, 500, "schedule_save_failed", created.error().text());
    return writeError(resp, 400, "schedule_invalid", created.error().text());
  }
  writeJSON(resp, 201, *created);
}

}  // namespace tarnwick::httpapi
