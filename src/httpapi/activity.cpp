#include "src/httpapi/activity.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <set>
#include <string>
#include <unordered_map>

#include "src/base/csv.h"
#include "src/base/strings.h"
#include "src/httpapi/request.h"
#include "src/httpapi/server.h"

namespace tarnwick::httpapi {

namespace {

constexpr int64_t kDefaultLimit = 500;
constexpr int64_t kMaxLimit = 2000;

struct Retention {
  int64_t access_events = static_cast<int64_t>(identity::kMaxAccessEvents);
  int64_t audit_events = static_cast<int64_t>(identity::kMaxAuditEvents);
};
TW_JSON(Retention, TW_M(access_events), TW_M(audit_events));

struct ActivityAnswer {
  std::vector<identity::AccessEvent> access_events;
  std::vector<identity::AuditEvent> audit_events;
  Retention retention;
};
TW_JSON(ActivityAnswer, TW_M(access_events), TW_M(audit_events), TW_M(retention));

std::string queryText(const base::http::Request& req, std::string_view name) {
  return base::ToLower(base::TrimSpace(req.Query(name).value_or("")));
}

// The decimal integer the text begins with (an optional sign, then digits; anything after them
// is ignored) when it lies from 1 to 2000; otherwise, also when absent, 500.
int64_t activityLimit(std::string_view text) {
  text = base::TrimSpace(text);
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  int64_t n = 0;
  size_t digits = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i, ++digits) {
    n = n * 10 + (text[i] - '0');
    if (n > kMaxLimit) return kDefaultLimit;  // also stops before any overflow
  }
  if (digits == 0 || negative || n < 1) return kDefaultLimit;
  return n;
}

bool contains(const std::vector<std::string_view>& fields, const std::string& q) {
  std::string joined;
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i) joined += ' ';
    joined += fields[i];
  }
  return base::ToLower(joined).find(q) != std::string::npos;
}

template <class Event>
void newestFirst(std::vector<Event>& events, int64_t limit) {
  std::stable_sort(events.begin(), events.end(),
                   [](const Event& a, const Event& b) { return a.at > b.at; });
  if (static_cast<int64_t>(events.size()) > limit) events.resize(static_cast<size_t>(limit));
}

// The actor column: the e-mail, or the identity id when there is none.
const std::string& actor(const std::string& email, const std::string& identity_id) {
  return email.empty() ? identity_id : email;
}

std::string csvTime(base::Time t) { return t.TruncateToSeconds().RFC3339(); }

}  // namespace

ActivityLists filteredActivity(const base::http::Request& req, const identity::State& state,
                               const identity::Identity& who) {
  const std::string q = queryText(req, "q");
  const std::string type = queryText(req, "type");
  const std::string outcome = queryText(req, "outcome");
  const int64_t limit = activityLimit(req.Query("limit").value_or(""));

  // The first identity of each id, and the organisations of every identity by e-mail.
  std::unordered_map<std::string_view, const identity::Identity*> by_id;
  std::unordered_map<std::string, std::set<std::string_view>> orgs_by_email;
  for (const auto& i : state.identities) {
    by_id.emplace(i.id, &i);
    orgs_by_email[base::ToLower(i.email)].insert(i.organisation_id);
  }

  ActivityLists out;
  for (const auto& e : state.access_events) {
    if (!q.empty() &&
        !contains({e.email, e.identity_id, e.event, e.outcome, e.source_ip, e.detail}, q))
      continue;
    if (!outcome.empty() && base::ToLower(e.outcome) != outcome) continue;
    // An event belongs to the organisation of the identity it names, or else to those of the
    // identities with its e-mail; one that names nobody belongs to none and is shown to all.
    if (!e.identity_id.empty()) {
      auto it = by_id.find(e.identity_id);
      if (it != by_id.end() && it->second->organisation_id != who.organisation_id) continue;
    } else {
      auto it = orgs_by_email.find(base::ToLower(e.email));
      if (it != orgs_by_email.end() && !it->second.contains(who.organisation_id)) continue;
    }
    out.access_events.push_back(e);
  }
  for (const auto& stored : state.audit_events) {
    if (!stored.organisation_id.empty() && stored.organisation_id != who.organisation_id) continue;
    identity::AuditEvent e = stored;
    if (auto it = by_id.find(e.identity_id); !e.identity_id.empty() && it != by_id.end()) {
      if (e.actor_email.empty()) e.actor_email = it->second->email;
      if (e.actor_role.empty()) e.actor_role = it->second->role;
    }
    if (!type.empty() && base::ToLower(e.type).find(type) == std::string::npos) continue;
    if (!outcome.empty() && base::ToLower(e.outcome) != outcome) continue;
    if (!q.empty() && !contains({e.type, e.actor_email, e.actor_role, e.identity_id, e.request_id,
                                 e.resource, e.outcome, e.source_ip, e.detail},
                                q))
      continue;
    out.audit_events.push_back(std::move(e));
  }
  newestFirst(out.access_events, limit);
  newestFirst(out.audit_events, limit);
  return out;
}

void listActivity(const Server& s, Request& req, Response& resp, const identity::Identity& who) {
  if (!requireStaff(resp, who, "staff_required", "Tarnwick staff access required")) return;
  auto lists = filteredActivity(req, *s.Store->Snapshot(), who);
  writeJSON(resp, 200,
            ActivityAnswer{std::move(lists.access_events), std::move(lists.audit_events), {}});
}

void exportActivityCSV(const Server& s, Request& req, Response& resp,
                       const identity::Identity& who) {
  if (!requireStaff(resp, who, "staff_required", "Tarnwick staff access required")) return;
  auto lists = filteredActivity(req, *s.Store->Snapshot(), who);
  std::string body;
  base::AppendCSVRecord(body, {"record_type", "time", "actor", "role", "event", "outcome",
                               "resource", "request_id", "source_ip", "detail"});
  for (const auto& e : lists.audit_events)
    base::AppendCSVRecord(
        body, {"audit", csvTime(e.at), actor(e.actor_email, e.identity_id), e.actor_role, e.type,
               e.outcome, e.resource, e.request_id, e.source_ip, e.detail});
  for (const auto& e : lists.access_events)
    base::AppendCSVRecord(body, {"access", csvTime(e.at), actor(e.email, e.identity_id), "",
                                 e.event, e.outcome, "", "", e.source_ip, e.detail});
  writeCSV(resp, "tarnwick-audit.csv", std::move(body));
}

}  // namespace tarnwick::httpapi
