/*
 * Turns changes of the control state into one-line JSON texts and, at opening, applies such lines
 * to the state decoded from the state file. On the writing side a LineBuilder gathers record
 * texts, removed ids and events, and EndTo joins them into one line and empties the builder for
 * the next. On the reading side ReplayJournal checks the first line against the state file's
 * SHA-256, then decodes each further line whole before ApplyJournalLine touches the state. The
 * newline is the mark of completeness on both sides: EndTo writes it last, and replay leaves out a
 * tail that lacks it.
 */
#include "src/repository/jsonfile/journal.h"

#include <openssl/evp.h>

#include <cstdlib>
#include <memory>
#include <utility>

#include "src/base/ids.h"
#include "src/model/repository.h"

namespace tarnwick::repository::jsonfile {
namespace {

// Indexed by Kind, so the order must follow that enum. The names are written as member keys, so
// they must also match the members of JournalLine and JournalRemoved, or replay would not find the
// records again.
constexpr std::string_view kKindNames[] = {"certificates", "jobs", "schedules", "policies"};

size_t Index(Kind kind) { return static_cast<size_t>(kind); }

// `text` without its line breaks and the indentation after each: a record's text as the state
// file holds it, on one line. Raw line breaks stand only between members, never inside a string.
void AppendOneLine(std::string& out, std::string_view text) {
  // For example ",\n    \"k\": 1" gives ",\"k\": 1": the comma is copied, the break and four
  // spaces are skipped, the rest is copied. Spaces that do not follow a break stay.
  size_t at = 0;
  while (at < text.size()) {
    const size_t nl = text.find('\n', at);
    if (nl == std::string_view::npos) {
      out.append(text.substr(at));
      break;
    }
    out.append(text.substr(at, nl - at));
    at = nl + 1;
    while (at < text.size() && text[at] == ' ') ++at;
  }
}

// Appends the texts gathered for one member, which each begin with the separator's ",": the
// first one without it.
void AppendList(std::string& out, std::string_view texts) {
  // ",a,b" gives "a,b". The test for empty is needed because substr(1) throws on an empty view.
  out.append(texts.substr(texts.empty() ? 0 : 1));
}

base::Error LineError(std::string_view path, size_t line, const base::Error& why) {
  return base::Error("control state journal " + std::string(path) + ", line " +
                         std::to_string(line) + ": " + why.text() +
                         "; the server does not start on a damaged journal: restore a backup, or "
                         "move the journal aside to start from the state file alone, without the "
                         "changes that the journal holds",
                     base::ErrorKind::kInvalid);
}

}  // namespace

std::string JournalPath(std::string_view state_path) {
  return std::string(state_path) + ".journal";
}

// The pieces are hashed in order with nothing between them, so where the text is split does not
// change the result.
std::string Sha256Hex(const std::vector<std::string_view>& pieces) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // SHA-256 is always available in OpenSSL's default provider; without it no state file could be
  // named safely.
  if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1) std::abort();
  for (std::string_view p : pieces)
    if (EVP_DigestUpdate(md.get(), p.data(), p.size()) != 1) std::abort();
  if (EVP_DigestFinal_ex(md.get(), out, &len) != 1) std::abort();
  // Only the first `len` bytes of the buffer are set: 32 for SHA-256, which make 64 hexadecimal
  // digits.
  return base::HexEncode(std::string_view(reinterpret_cast<const char*>(out), len));
}

std::string JournalHeaderLine(std::string_view sha256) {
  return base::json::Encode(JournalHeader{std::string(sha256)}) + "\n";
}

// The text must begin with its separator's comma, because EndTo drops the first character of what
// was gathered.
void LineBuilder::Put(Kind kind, std::string_view entry_text) {
  AppendOneLine(puts_[Index(kind)], entry_text);
  empty_ = false;
}

// Puts the comma in front itself, so that removed ids have the same form as the gathered record
// texts. Quoting keeps an id that holds a quotation mark valid JSON.
void LineBuilder::Remove(Kind kind, std::string_view id) {
  std::string& out = removed_[Index(kind)];
  out += ',';
  base::json::AppendQuoted(out, id);
  empty_ = false;
}

void LineBuilder::AddEvent(std::string_view entry_text) {
  AppendOneLine(events_, entry_text);
  empty_ = false;
}

// An empty builder writes nothing rather than "{}", which ReplayJournal would refuse as damage.
void LineBuilder::EndTo(std::string& out) {
  if (empty_) return;
  out += '{';
  bool first = true;
  auto member = [&](std::string_view key, char open) {
    if (!first) out += ',';
    first = false;
    base::json::AppendQuoted(out, key);
    out += ':';
    out += open;
  };
  for (size_t k = 0; k < std::size(kKindNames); ++k) {
    if (puts_[k].empty()) continue;
    member(kKindNames[k], '{');
    AppendList(out, puts_[k]);
    out += '}';
    puts_[k].clear();
  }
  // The "removed" object is opened at the first kind that has removals and closed once after the
  // loop. Removing job j1 and policy p1 gives "removed":{"jobs":["j1"],"policies":["p1"]}.
  bool removed = false;
  for (size_t k = 0; k < std::size(kKindNames); ++k) {
    if (removed_[k].empty()) continue;
    if (!removed)
      member("removed", '{');
    else
      out += ',';
    removed = true;
    base::json::AppendQuoted(out, kKindNames[k]);
    out += ":[";
    AppendList(out, removed_[k]);
    out += ']';
    removed_[k].clear();
  }
  if (removed) out += '}';
  if (!events_.empty()) {
    member("events", '[');
    AppendList(out, events_);
    out += ']';
    events_.clear();
  }
  out += "}\n";
  empty_ = true;
}

// Takes the line by value so that its records can be moved into the state. Removals come after the
// stored records, so an id that one line both stores and removes ends up removed. Removing an id
// that is not there does nothing.
void ApplyJournalLine(FileState& state, JournalLine line) {
  for (auto& [k, v] : line.certificates) state.certificates[k] = std::move(v);
  for (auto& [k, v] : line.jobs) state.jobs[k] = std::move(v);
  for (auto& [k, v] : line.schedules) state.schedules[k] = std::move(v);
  for (auto& [k, v] : line.policies) state.policies[k] = std::move(v);
  for (const auto& k : line.removed.certificates) state.certificates.erase(k);
  for (const auto& k : line.removed.jobs) state.jobs.erase(k);
  for (const auto& k : line.removed.schedules) state.schedules.erase(k);
  for (const auto& k : line.removed.policies) state.policies.erase(k);
  for (auto& e : line.events) state.events.push_back(std::move(e));
}

// On an error the lines before the damaged one are already in `state`, so a caller must not go on
// with it. A journal that does not continue the state file is no error: the result has `continues`
// false and `state` is as it was.
base::Result<JournalReplay> ReplayJournal(FileState& state, std::string_view state_sha256,
                                          std::string_view journal, std::string_view journal_path) {
  JournalReplay out;
  const size_t nl = journal.find('\n');
  // No first line whole: the journal was being started afresh when the process ended, after a
  // rewrite of the state file that holds everything it carried.
  if (nl == std::string_view::npos) return out;
  auto header = base::json::DecodeLenient<JournalHeader>(journal.substr(0, nl));
  if (!header) return LineError(journal_path, 1, header.error());
  if (header->state_sha256 != state_sha256) return out;
  out.continues = true;
  std::string_view rest = journal.substr(nl + 1);
  for (size_t line_no = 2; !rest.empty(); ++line_no) {
    const size_t end = rest.find('\n');
    if (end == std::string_view::npos) {
      out.cut = true;
      break;
    }
    const std::string_view text = rest.substr(0, end);
    // Moves past the newline too, so `rest` is empty exactly when the last line was whole, and the
    // loop ends without setting `cut`.
    rest.remove_prefix(end + 1);
    auto doc = base::json::Parse(text);
    if (!doc) return LineError(journal_path, line_no, doc.error());
    if (!doc->is_object() || doc->get_object().empty())
      return LineError(journal_path, line_no, base::Error("not a change of the control state"));
    JournalLine line;
    if (auto st = base::json::Decode(*doc, line, {.strict = false}); !st)
      return LineError(journal_path, line_no, st.error());
    // Catches a line that decodes but changes nothing, such as {"jobs":{}}, which passes the check
    // for an empty object above.
    if (line.certificates.empty() && line.jobs.empty() && line.schedules.empty() &&
        line.policies.empty() && line.events.empty() && line.removed.certificates.empty() &&
        line.removed.jobs.empty() && line.removed.schedules.empty() &&
        line.removed.policies.empty())
      return LineError(journal_path, line_no, base::Error("not a change of the control state"));
    ApplyJournalLine(state, std::move(line));
    ++out.applied;
  }
  // The event list keeps its newest entries, as it did when each was added.
  if (state.events.size() > model::kMaxEvents)
    state.events.erase(state.events.begin(),
                       state.events.end() - static_cast<std::ptrdiff_t>(model::kMaxEvents));
  return out;
}

}  // namespace tarnwick::repository::jsonfile
