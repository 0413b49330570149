#include "src/identity/state_writer.h"

#include <algorithm>
#include <cassert>

namespace tarnwick::identity {
namespace {

// Records sit two levels deep (top-level object, list), so their lines carry four more spaces
// than a record encoded on its own. JSON strings never hold a raw newline, so every newline of
// the encoded text is a line break of the indentation.
std::string EncodeRecord(const auto& record) {
  std::string flat = base::json::Encode(record, 2);
  std::string out;
  out.reserve(flat.size() + flat.size() / 8);
  for (char c : flat) {
    out.push_back(c);
    if (c == '\n') out.append("    ");
  }
  return out;
}

// How far the previous list's records moved towards the front (the logs lose their oldest
// entries when trimmed). Only a few shifts are tried; a wrong guess costs speed, never bytes.
template <class L>
size_t Shift(const L* prev, const L& next) {
  if (!prev || prev->empty() || next.empty()) return 0;
  const size_t limit = std::min<size_t>(prev->size(), 64);
  for (size_t d = 0; d < limit; ++d)
    if ((*prev)[d] == next[0]) return d;
  return 0;
}

// Brings `texts`, the texts of `prev`'s records, up to date for `next`: the text of a record
// equal to the one it was made from is kept, every other record is encoded afresh.
template <class L, class Texts>
void Refresh(const L* prev, const L& next, Texts& texts) {
  const size_t d = Shift(prev, next);
  texts.erase(texts.begin(),
              texts.begin() + static_cast<std::ptrdiff_t>(std::min(d, texts.size())));
  const size_t known = prev ? std::min(texts.size(), prev->size() - std::min(d, prev->size())) : 0;
  texts.resize(next.size());
  for (size_t i = 0; i < next.size(); ++i) {
    if (i < known && (*prev)[i + d] == next[i]) continue;
    texts[i] = EncodeRecord(next[i]);
  }
}

// `overlay` (may be null) gives texts written in place of some of `texts`.
template <class Texts>
void EmitList(std::string& out, bool& first, std::string_view key, bool omit_when_empty,
              const Texts& texts,
              const std::unordered_map<size_t, std::string>* overlay = nullptr) {
  if (texts.empty() && omit_when_empty) return;
  out.append(first ? "\n  " : ",\n  ");
  first = false;
  base::json::AppendQuoted(out, key);
  out.append(": ");
  if (texts.empty()) {
    out.append("null");
    return;
  }
  out.push_back('[');
  if (overlay && overlay->empty()) overlay = nullptr;
  for (size_t i = 0; i < texts.size(); ++i) {
    out.append(i == 0 ? "\n    " : ",\n    ");
    if (overlay) {
      if (auto it = overlay->find(i); it != overlay->end()) {
        out.append(it->second);
        continue;
      }
    }
    out.append(texts[i]);
  }
  out.append("\n  ]");
}

}  // namespace

// Calls f(the list of `prev` or null, the list of `s`, its texts, its bit) for every list, in
// file order.
template <class F>
void StateWriter::ForEach(const State* prev, const State& s, F&& f) {
  auto p = [&](auto member) { return prev ? &(prev->*member) : nullptr; };
  f(p(&State::organisations), s.organisations, cache_.organisations, kOrganisations);
  f(p(&State::vendors), s.vendors, cache_.vendors, kVendors);
  f(p(&State::identities), s.identities, cache_.identities, kIdentities);
  f(p(&State::sessions), s.sessions, cache_.sessions, kSessions);
  f(p(&State::assignments), s.assignments, cache_.assignments, kAssignments);
  f(p(&State::policies), s.policies, cache_.policies, kPolicies);
  f(p(&State::requests), s.requests, cache_.requests, kRequests);
  f(p(&State::audit_events), s.audit_events, cache_.audit_events, kAuditEvents);
  f(p(&State::rate_entries), s.rate_entries, cache_.rate_entries, kRateEntries);
  f(p(&State::access_events), s.access_events, cache_.access_events, kAccessEvents);
}

std::string_view StateWriter::Write(const State* prev, const State& next, unsigned changed) {
  Update(prev, next, changed);
  return Emit();
}

void StateWriter::Update(const State* prev, const State& next, unsigned changed) {
  ForEach(prev, next, [&](const auto* before, const auto& list, auto& texts, unsigned bit) {
    if (!(changed & bit) && before && texts.size() == list.size()) {
      assert(*before == list);  // the caller said this list did not change
      return;
    }
    Refresh(before, list, texts);
    if (bit == kSessions) session_overlay_.clear();
  });
}

void StateWriter::OverlaySession(size_t index, const Session& session) {
  assert(index < cache_.sessions.size());
  session_overlay_[index] = EncodeRecord(session);
}

void StateWriter::RewriteRecord(const State& s, unsigned section, size_t index) {
  ForEach(nullptr, s, [&](const auto*, const auto& list, auto& texts, unsigned bit) {
    if (bit != section) return;
    assert(texts.size() == list.size() && index < list.size());
    texts[index] = EncodeRecord(list[index]);
  });
  if (section == kSessions) session_overlay_.erase(index);
}

void StateWriter::RewriteAppended(const State& s, unsigned section, size_t dropped) {
  ForEach(nullptr, s, [&](const auto*, const auto& list, auto& texts, unsigned bit) {
    if (bit != section) return;
    texts.erase(texts.begin(),
                texts.begin() + static_cast<std::ptrdiff_t>(std::min(dropped, texts.size())));
    texts.push_back(EncodeRecord(list.back()));
    assert(texts.size() == list.size());
  });
}

std::string_view StateWriter::Emit() {
  size_t size = 64;
  auto add = [&](const auto& texts) {
    for (const auto& t : texts) size += t.size() + 6;
  };
  for (const auto* v :
       {&cache_.organisations, &cache_.vendors, &cache_.identities, &cache_.sessions,
        &cache_.assignments, &cache_.policies, &cache_.requests, &cache_.rate_entries})
    add(*v);
  add(cache_.audit_events);
  add(cache_.access_events);
  for (const auto& [i, t] : session_overlay_) size += t.size();
  std::string& out = out_;
  out.clear();
  out.reserve(size);
  out.push_back('{');
  bool first = true;
  // The members in the order and with the rules of State's member table.
  EmitList(out, first, "organisations", false, cache_.organisations);
  EmitList(out, first, "vendors", false, cache_.vendors);
  EmitList(out, first, "identities", false, cache_.identities);
  EmitList(out, first, "sessions", true, cache_.sessions, &session_overlay_);
  EmitList(out, first, "assignments", false, cache_.assignments);
  EmitList(out, first, "policies", false, cache_.policies);
  EmitList(out, first, "requests", false, cache_.requests);
  EmitList(out, first, "audit_events", false, cache_.audit_events);
  EmitList(out, first, "rate_entries", false, cache_.rate_entries);
  EmitList(out, first, "access_events", true, cache_.access_events);
  out.append(first ? "}" : "\n}");
  return out;
}

}  // namespace tarnwick::identity
