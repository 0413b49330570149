#include "src/vendor/state_writer.h"

#include <algorithm>

namespace tarnwick::vendor {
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
template <class T>
size_t Shift(const std::vector<T>* prev, const std::vector<T>& next) {
  if (!prev || prev->empty() || next.empty()) return 0;
  const size_t limit = std::min<size_t>(prev->size(), 64);
  for (size_t d = 0; d < limit; ++d)
    if ((*prev)[d] == next[0]) return d;
  return 0;
}

template <class T>
void Section(std::string& out, bool& first, std::string_view key, bool omit_when_empty,
             const std::vector<T>* prev, const std::vector<T>& next,
             std::vector<std::string>& texts) {
  const size_t d = Shift(prev, next);
  texts.erase(texts.begin(), texts.begin() + static_cast<std::ptrdiff_t>(std::min(d, texts.size())));
  const size_t known = prev ? std::min(texts.size(), prev->size() - std::min(d, prev->size())) : 0;
  texts.resize(next.size());
  for (size_t i = 0; i < next.size(); ++i) {
    if (i < known && (*prev)[i + d] == next[i]) continue;  // its text is still right
    texts[i] = EncodeRecord(next[i]);
  }

  if (next.empty() && omit_when_empty) return;
  out.append(first ? "\n  " : ",\n  ");
  first = false;
  base::json::AppendQuoted(out, key);
  out.append(": ");
  if (next.empty()) {
    out.append("null");
    return;
  }
  out.push_back('[');
  for (size_t i = 0; i < texts.size(); ++i) {
    out.append(i == 0 ? "\n    " : ",\n    ");
    out.append(texts[i]);
  }
  out.append("\n  ]");
}

}  // namespace

std::string_view StateWriter::Write(const State* prev, const State& next) {
  size_t size = 64;
  for (const auto* v : {&cache_.organisations, &cache_.vendors, &cache_.identities,
                        &cache_.sessions, &cache_.assignments, &cache_.policies, &cache_.requests,
                        &cache_.audit_events, &cache_.rate_entries, &cache_.access_events})
    for (const auto& t : *v) size += t.size() + 6;
  std::string& out = out_;
  out.clear();
  out.reserve(size + size / 16);
  out.push_back('{');
  bool first = true;
  auto p = [&](auto member) { return prev ? &(prev->*member) : nullptr; };
  // The members in the order and with the rules of State's member table.
  Section(out, first, "organisations", false, p(&State::organisations), next.organisations,
          cache_.organisations);
  Section(out, first, "vendors", false, p(&State::vendors), next.vendors, cache_.vendors);
  Section(out, first, "identities", false, p(&State::identities), next.identities,
          cache_.identities);
  Section(out, first, "sessions", true, p(&State::sessions), next.sessions, cache_.sessions);
  Section(out, first, "assignments", false, p(&State::assignments), next.assignments,
          cache_.assignments);
  Section(out, first, "policies", false, p(&State::policies), next.policies, cache_.policies);
  Section(out, first, "requests", false, p(&State::requests), next.requests, cache_.requests);
  Section(out, first, "audit_events", false, p(&State::audit_events), next.audit_events,
          cache_.audit_events);
  Section(out, first, "rate_entries", false, p(&State::rate_entries), next.rate_entries,
          cache_.rate_entries);
  Section(out, first, "access_events", true, p(&State::access_events), next.access_events,
          cache_.access_events);
  out.append(first ? "}" : "\n}");
  return out;
}

}  // namespace tarnwick::vendor
