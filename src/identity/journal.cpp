/*
 * Writes the lines of the identity journal and replays them onto a decoded state. ReadStateFiles
 * decodes the state file and hands its bytes with the journal to ReplayJournal, which compares
 * their hash with the journal's first line before ApplyLines decodes and applies the rest in
 * order. Each change goes through ApplyJournalEntry. A journal that belongs to other bytes leaves
 * the state as it was, while a damaged one is an error that names the line.
 */
#include "src/identity/journal.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdlib>

#include "src/base/files.h"
#include "src/base/ids.h"

namespace tarnwick::identity {
namespace {

std::string Sha256Hex(std::string_view text) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // SHA-256 is always available in OpenSSL's default provider.
  if (EVP_Digest(text.data(), text.size(), md, &len, EVP_sha256(), nullptr) != 1) std::abort();
  // The buffer fits the largest digest OpenSSL has; only the `len` bytes written, 32 for SHA-256,
  // are encoded, which gives 64 digits.
  return base::HexEncode(std::string_view(reinterpret_cast<const char*>(md), len));
}

// Newest records are at the back, so the surplus is erased from the front: a list already holding
// `max` records grows to max + 1 and loses its oldest one.
template <class L>
void AppendNewest(L& list, typename L::value_type record, size_t max) {
  list.push_back(std::move(record));
  if (list.size() > max)
    list.erase(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(list.size() - max));
}

// The record at `index` of `list` when its key is `key`, else the first with that key; null when
// none has it.
template <class T, class K>
T* Find(std::vector<T>& list, int64_t index, std::string_view key, K key_of) {
  // The index is a hint read from a journal line. It is checked against both ends of the list
  // before use, and the key must agree too, since the record there may be another one.
  if (index >= 0 && static_cast<size_t>(index) < list.size() &&
      key_of(list[static_cast<size_t>(index)]) == key)
    return &list[static_cast<size_t>(index)];
  for (auto& r : list)
    if (key_of(r) == key) return &r;
  return nullptr;
}

base::Error LineError(size_t line, const base::Error& why) {
  return base::Error::Wrap("identity journal line " + std::to_string(line), why);
}

}  // namespace

std::string JournalPath(std::string_view state_path) {
  return std::string(state_path) + ".journal";
}

// The hash is taken over the exact bytes, so a state file that differs by a single space no longer
// matches, even if it decodes to the same state.
std::string JournalHeaderLine(std::string_view state_text) {
  return base::json::Encode(JournalHeader{Sha256Hex(state_text)}) + "\n";
}

std::string JournalLine(const JournalEntry& entry) { return base::json::Encode(entry) + "\n"; }

// Applies the first member that is set and ignores the others, so the entry must hold exactly one.
// A session use or login failure whose target is no longer in the state changes nothing and is not
// an error.
void ApplyJournalEntry(State& state, JournalEntry entry) {
  if (entry.access_event) {
    AppendNewest(state.access_events, std::move(*entry.access_event), kMaxAccessEvents);
  } else if (entry.audit_event) {
    AppendNewest(state.audit_events, std::move(*entry.audit_event), kMaxAuditEvents);
  } else if (entry.session_use) {
    const SessionUse& use = *entry.session_use;
    if (Session* s = Find(state.sessions, use.index, use.token_sha256,
                          [](const Session& x) -> std::string_view { return x.token_sha256; }))
      s->last_used_at = use.last_used_at;
  } else if (entry.login_failure) {
    const LoginFailure& f = *entry.login_failure;
    if (Identity* who = Find(state.identities, f.index, f.identity_id,
                             [](const Identity& x) -> std::string_view { return x.id; })) {
      // Both values replace what was there and are not added to it: an entry without
      // `locked_until` clears an earlier lock.
      who->failed_login_count = f.failed_login_count;
      who->locked_until = f.locked_until;
    }
  }
}

namespace {

// Applies the lines of `text` (each ending in a newline but perhaps the last), numbered from
// `first_line`; a last line without its newline is left out and reported in `cut`.
base::Result<size_t> ApplyLines(State& state, std::string_view text, size_t first_line, bool* cut) {
  size_t applied = 0;
  size_t line_no = first_line;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    // Only the end of the text can lack a newline, so this is the last line; `cut` may be null
    // when the caller does not ask.
    if (nl == std::string_view::npos) {
      if (cut) *cut = true;
      break;
    }
    const std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl + 1);
    auto entry = base::json::DecodeLenient<JournalEntry>(line);
    // The lines before this one have already changed `state`, so after an error it holds part of
    // the journal and must not be used.
    if (!entry) return LineError(line_no, entry.error());
    const int members = entry->access_event.has_value() + entry->audit_event.has_value() +
                        entry->session_use.has_value() + entry->login_failure.has_value();
    // ApplyJournalEntry takes a single branch: without this check a line with no member set would
    // vanish silently, and one with two would lose the second.
    if (members != 1) return LineError(line_no, base::Error("not one known change"));
    ApplyJournalEntry(state, std::move(entry).value());
    ++applied;
    ++line_no;
  }
  return applied;
}

}  // namespace

base::Status ApplyJournalLines(State& state, std::string_view lines) {
  TW_CHECK(ApplyLines(state, lines, 2, nullptr));
  return {};
}

base::Result<JournalReplay> ReplayJournal(State& state, std::string_view state_text,
                                          std::string_view journal) {
  JournalReplay out;
  const size_t nl = journal.find('\n');
  // No first line whole: the journal was being started afresh when the process ended, after a
  // rewrite of the state file that holds everything it carried.
  if (nl == std::string_view::npos) return out;
  auto header = base::json::DecodeLenient<JournalHeader>(journal.substr(0, nl));
  if (!header) return LineError(1, header.error());
  // Not an error: the result keeps `continues` false and the state is untouched.
  if (header->state_sha256 != Sha256Hex(state_text)) return out;
  out.continues = true;
  TW_TRY(out.applied, ApplyLines(state, journal.substr(nl + 1), 2, &out.cut));
  return out;
}

// Keeps the kind of `why`, so callers that branch on it see the same kind as for the bare error.
base::Error DamagedJournalError(const std::string& journal_path, const base::Error& why) {
  return base::Error(
      why.text() + " (" + journal_path +
          "). The identity state is not opened while its journal is damaged. Either put back the "
          "last backup (tarnwick-admin restore <archive>), or move " +
          journal_path +
          " aside, which loses only the sign-in, audit and session-use entries appended since "
          "the state file was last written whole; then start the server again.",
      why.kind());
}

// The text is kept after decoding because the journal is matched against the bytes as read, not
// against the state encoded again.
base::Result<State> ReadStateFiles(const std::string& path) {
  TW_TRY(std::string text, base::ReadFile(path));
  TW_TRY(State state, DecodeState(text));
  auto journal = base::ReadFile(JournalPath(path));
  if (!journal) {
    // A missing journal means there are no further changes. Any other read failure is returned,
    // since the state alone might lack changes without showing it.
    if (journal.error().is(base::ErrorKind::kNotFound)) return state;
    return std::move(journal).error();
  }
  // A journal that continues another state file, or whose last line was cut, is no error here, and
  // the state is returned with whatever was applied.
  if (auto replay = ReplayJournal(state, text, *journal); !replay)
    return DamagedJournalError(JournalPath(path), replay.error());
  return state;
}

}  // namespace tarnwick::identity
