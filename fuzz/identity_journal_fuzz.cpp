// The identity store's journal as a file reader: arbitrary bytes, as a whole journal and after a
// first line that names the state file, must be applied or refused cleanly, and a journal that
// applies leaves a state that encodes and reads back.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "src/identity/journal.h"
#include "src/identity/state.h"

namespace {
using namespace tarnwick::identity;

State Base() {
  State s;
  s.identities = {Identity{.id = "i1", .email = "a@example.com", .password_hash = "h"}};
  s.sessions = {Session{.token_sha256 = "h1", .identity_id = "i1"}};
  return s;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  static const std::string text = EncodeState(Base());
  static const std::string header = JournalHeaderLine(text);
  for (const std::string& journal : {std::string(bytes), header + std::string(bytes)}) {
    State s = Base();
    auto r = ReplayJournal(s, text, journal);
    if (!r) continue;
    if (s.access_events.size() > kMaxAccessEvents || s.audit_events.size() > kMaxAuditEvents)
      __builtin_trap();
    if (!DecodeState(EncodeState(s))) __builtin_trap();
  }
  return 0;
}
