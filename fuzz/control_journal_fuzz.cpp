// The control state's journal as a file reader: arbitrary bytes, as a whole journal and after a
// first line that names the state file, must be applied or refused cleanly, and a journal that
// applies leaves a state that encodes and reads back, its event list within its bound.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "src/base/json.h"
#include "src/model/repository.h"
#include "src/repository/jsonfile/journal.h"

namespace {
using namespace tarnwick;  // NOLINT
using namespace tarnwick::repository::jsonfile;

FileState Base() {
  FileState s;
  model::Certificate c;
  c.id = "cert-1";
  c.owner_id = "org-1";
  c.common_name = "a.example.com";
  s.certificates.emplace(c.id, c);
  model::Event e;
  e.id = "evt-1";
  e.owner_id = "org-1";
  e.type = "certificate.created";
  s.events.push_back(e);
  return s;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  static const std::string text = base::json::Encode(Base());
  static const std::string sha = Sha256Hex({text});
  static const std::string header = JournalHeaderLine(sha);
  for (const std::string& journal : {std::string(bytes), header + std::string(bytes)}) {
    FileState s = Base();
    auto r = ReplayJournal(s, sha, journal, "/fuzz/control-state.json.journal");
    if (!r) continue;
    if (s.events.size() > model::kMaxEvents) __builtin_trap();
    if (!base::json::DecodeLenient<FileState>(base::json::Encode(s))) __builtin_trap();
  }
  return 0;
}
