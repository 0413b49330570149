/*
 * Lists, creates, toggles and deletes the estate policies of the caller's organisation. Changes
 * need an administrator, and that check comes before requireControl and before the body or path is
 * looked at. Each repository call that reads or changes a stored policy is given the organisation
 * from the caller's identity, which keeps organisations apart. The list is built as JSON text
 * because each row adds two counts, worked out on every request, to the stored policy.
 */
#include "src/httpapi/policies.h"

#include "src/base/strings.h"
#include "src/control/policy.h"
#include "src/httpapi/certificates.h"
#include "src/httpapi/request.h"
#include "src/httpapi/server.h"
#include "src/model/repository.h"

namespace tarnwick::httpapi {

namespace {

// Passes its own code and message, so callers of this family see "administrator_required" and not
// the "admin_required" of the plugin endpoints.
bool requireAdministratorRole(Response& resp, const identity::Identity& who) {
  return requireAdministrator(resp, who, "administrator_required", "administrator access required");
}

// One row of the list: the policy's members followed by its two counts, as one flat object.
std::string policyRow(const model::EstatePolicy& p, int64_t matching, int64_t non_compliant) {
  // Encode must return an object with at least one member, because the text added starts with a
  // comma: {"id":"p"} becomes {"id":"p","matching":2,"non_compliant":1}.
  std::string row = base::json::Encode(p);
  row.pop_back();  // the closing brace
  row += ",\"matching\":" + std::to_string(matching) +
         ",\"non_compliant\":" + std::to_string(non_compliant) + "}";
  return row;
}

}  // namespace

void listPolicies(const Server& s, Request&, Response& resp, const identity::Identity& who) {
  if (!requireControl(s, resp, who)) return;
  auto policies = s.ControlRepository->ListPolicies({}, who.organisation_id);
  if (!policies) return writeError(resp, 500, "policy_storage_error", policies.error().text());
  auto certs = s.ControlRepository->ListCertificates({}, who.organisation_id);
  // If the certificates cannot be listed, the policies are still returned, with both counts at 0.
  // The empty vector must outlive the reference bound to it below.
  const std::vector<model::Certificate> none;
  const auto& certificates = certs ? *certs : none;
  std::string out = "{\"policies\":[";
  for (size_t i = 0; i < policies->size(); ++i) {
    const auto& p = (*policies)[i];
    int64_t matching = 0, non_compliant = 0;
    for (const auto& c : certificates) {
      // Certificates that the policy does not select are skipped before they are evaluated, so
      // non_compliant can never exceed matching.
      if (!control::PolicyMatches(p, c)) continue;
      ++matching;
      if (!control::EvaluateEstatePolicy(p, c).compliant) ++non_compliant;
    }
    if (i) out.push_back(',');
    out += policyRow(p, matching, non_compliant);
  }
  out += "]}";
  writeJSONText(resp, 200, std::move(out));
}

void createPolicy(const Server& s, Request& req, Response& resp, const identity::Identity& who) {
  if (!requireAdministratorRole(resp, who)) return;
  if (!requireControl(s, resp, who)) return;
  model::EstatePolicy in;
  if (!decodeBody(req, resp, in, {.limit = 65536, .message = "invalid policy request"})) return;
  // The time is read once, so that the id, both timestamps and the journal entry agree.
  const base::Time now = s.sessionNow();
  // These three fields are set after decoding, so an owner, id or enabled flag sent in the body is
  // overwritten.
  in.owner_id = who.organisation_id;
  in.id = identity::newStoreID("policy", now);
  in.enabled = true;
  if (auto problem = base::StoredNameProblem("policy name", in.name))
    return writeError(resp, 400, "policy_invalid", *problem);
  for (const auto& provider : in.allowed_providers)
    if (auto problem = base::ConnectorNameProblem("allowed provider", base::TrimSpace(provider)))
      return writeError(resp, 400, "policy_invalid", *problem);
  // From here on the normalised copy is used, so the saved policy, the journal entry and the reply
  // show the same name.
  auto normal = control::NormalizeEstatePolicy(in);
  if (!normal) return writeError(resp, 400, "policy_invalid", normal.error().text());
  normal->created_at = now;
  normal->updated_at = now;
  if (auto st = s.ControlRepository->CreatePolicy({}, *normal); !st)
    return writeError(resp, 500, "policy_save_failed", st.error().text());
  model::Event e;
  e.id = "event-policy-" + normal->id;
  e.owner_id = who.organisation_id;
  e.type = "policy.created";
  e.at = normal->created_at;
  e.data = {{"actor", boost::json::string(who.email)},
            {"policy", boost::json::string(normal->name)}};
  // The policy is saved; a journal entry that cannot be appended after it is dropped.
  base::Discard(s.ControlRepository->AppendEvent({}, e),
                "the policy is saved; its journal entry is a record beside it");
  writeJSON(resp, 201, *normal);
}

void policyAction(const Server& s, Request& req, Response& resp, const identity::Identity& who) {
  if (!requireAdministratorRole(resp, who)) return;
  if (!requireControl(s, resp, who)) return;
  // An empty result means that the reply has already been written.
  auto path = splitAction(req, resp, "/api/admin/policies/");
  if (!path) return;
  // Existence is checked before the action, so an unknown policy gets policy_not_found whatever
  // the action is.
  if (!s.ControlRepository->GetPolicy({}, who.organisation_id, path->id))
    return writeError(resp, 404, "policy_not_found", "policy not found");
  if (path->action == "delete") {
    if (auto st = s.ControlRepository->DeletePolicy({}, who.organisation_id, path->id); !st)
      return writeError(resp, 500, "policy_delete_failed", st.error().text());
    return writeJSONText(resp, 200, R"({"deleted":true})");
  }
  // Actions are compared exactly: "Toggle" is not "toggle" and ends here.
  if (path->action != "toggle") return endpointNotFound(resp);
  // One atomic read-change-write, so two toggles at once leave the policy as it was.
  auto saved = s.ControlRepository->UpdatePolicy({}, who.organisation_id, path->id,
                                                 [&](model::EstatePolicy& p) -> base::Status {
                                                   // The change is made on the policy handed in by the
                                                   // repository, not on the one looked up above, which
                                                   // may be out of date by now.
                                                   p.enabled = !p.enabled;
                                                   p.updated_at = s.sessionNow();
                                                   return {};
                                                 });
  if (!saved) return writeError(resp, 500, "policy_save_failed", saved.error().text());
  writeJSON(resp, 200, *saved);
}

}  // namespace tarnwick::httpapi
