/*
 * Helpers for tests that kill a server in the middle of its work and compare its state before and
 * after. RandomMoment picks a delay, and KillDuring signals the server after it while other work
 * runs. CutJournalsLastLine imitates a torn last write, and ListedControlState with
 * FirstDifference turns the served state into text and shows where two such texts part. The last
 * two functions prepare a server's directory and configuration.
 */
#include "tests/support/kill_rounds.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <random>
#include <thread>

#include "src/base/files.h"
#include "src/base/json.h"
#include "src/repository/jsonfile/repository.h"

namespace tarnwick::testing {

// Uniform over 0 to bound - 1 microseconds. The seed is drawn and printed once per process, at the
// first call. A bound of zero or less gives 0, since the distribution needs a range that is not
// empty.
std::chrono::microseconds RandomMoment(std::chrono::microseconds bound) {
  static std::mutex mu;
  static std::mt19937_64 gen = [] {
    const auto seed = std::random_device{}();
    std::printf("kill rounds: random seed %u\n", seed);
    return std::mt19937_64(seed);
  }();
  if (bound.count() <= 0) return std::chrono::microseconds(0);
  // The generator is shared by all callers, and drawing from it changes its state.
  std::lock_guard lock(mu);
  std::uniform_int_distribution<int64_t> pick(0, bound.count() - 1);
  return std::chrono::microseconds(pick(gen));
}

// `work` must come to an end once the server is gone, because the join has no time limit. If the
// server outlasts the first wait, it gets SIGKILL and the second wait's result is dropped, so
// exit_status stays negative.
KilledRound KillDuring(ServerFixture& server, int sig, std::chrono::microseconds delay,
                       const std::function<void()>& work, const std::function<bool()>& sooner) {
  KilledRound out;
  Child* child = server.child();
  const auto due = std::chrono::steady_clock::now() + delay;
  std::thread worker(work);
  if (!sooner) {
    std::this_thread::sleep_until(due);
  } else {
    // The assignment is intended: it ends the wait early and records in the round that `sooner`
    // was the reason.
    while (std::chrono::steady_clock::now() < due && !(out.sooner = sooner()))
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (child) {
    // Sampled before the signal, so a server that had already exited by itself is not counted as
    // killed.
    out.killed = child->Running();
    child->Kill(sig);
    out.exit_status = child->Wait(std::chrono::seconds(30));
    if (out.exit_status < 0) {  // a stop that hangs is killed, and the round says so
      child->Kill(SIGKILL);
      child->Wait(std::chrono::seconds(10));
    }
    out.server_log = child->Output();
  }
  worker.join();
  server.Stop();
  return out;
}

// Returns the state as it reads without the last journal line, after cutting that line in half.
// For "H\nAAAA\nBBBB\n" (12 bytes) the last line starts at 7, and the file is cut to 7 + (12 - 1 -
// 7) / 2 = 9 bytes, which leaves "BB" of it.
std::optional<std::string> CutJournalsLastLine(const std::string& state_path) {
  const std::string journal = repository::jsonfile::JournalPath(state_path);
  auto text = base::ReadFile(journal);
  if (!text || text->size() < 2 || text->back() != '\n') return std::nullopt;
  const size_t header_end = text->find('\n');
  // The search starts before the final newline. With a header alone it finds nothing, and npos + 1
  // wraps to 0, which the next test rejects.
  const size_t start = text->rfind('\n', text->size() - 2) + 1;
  if (start <= header_end) return std::nullopt;  // the header alone
  // The state the files read as without the last line: read from a copy of both.
  TempDir copy;
  const std::string copied = copy / "control-state.json";
  std::error_code ec;
  std::filesystem::copy_file(state_path, copied, ec);
  if (ec || !base::WriteFileInPlace(repository::jsonfile::JournalPath(copied),
                                    text->substr(0, start), 0600))
    return std::nullopt;
  // Read before the real journal is cut, so a failure up to here leaves that journal unchanged.
  auto want = repository::jsonfile::Repository::ReadStateFiles(copied);
  if (!want) return std::nullopt;
  // The cut: the line's first half, without its end.
  if (::truncate(journal.c_str(), static_cast<off_t>(start + (text->size() - 1 - start) / 2)) != 0)
    return std::nullopt;
  return std::move(want).value();
}

// One line of JSON per list, certificates first; an empty string means that a request failed or an
// answer had another shape.
std::string ListedControlState(const ServerFixture& server, const std::string& auth,
                               const std::function<bool(std::string_view id)>& skip) {
  std::string out;
  for (const char* list : {"certificates", "jobs"}) {
    auto answer = Fetch(server.port(), "GET", std::string("/api/admin/") + list, {auth});
    if (answer.status != 200) return "";
    auto doc = AnswerJSON(answer);
    if (!doc.is_object() || !doc.as_object().contains(list)) return "";
    auto& rows = doc.as_object()[list];
    if (!rows.is_array()) return "";
    boost::json::array kept;
    for (auto& row : rows.as_array()) {
      if (!row.is_object()) return "";
      auto& o = row.as_object();
      const bool job = std::string_view(list) == "jobs";
      // Jobs are skipped by the certificate they belong to, not by their own id.
      const std::string cert = StringMember(row, job ? "certificate_id" : "id");
      if (skip && skip(cert)) continue;
      // A queued job is reduced to these five members, so its others cannot make two listings
      // differ.
      if (job && StringMember(row, "status") == "queued") {
        boost::json::object shown;
        for (const char* m : {"id", "certificate_id", "operation", "status", "created_at"})
          if (auto* v = o.if_contains(m)) shown[m] = *v;
        kept.push_back(std::move(shown));
        continue;
      }
      kept.push_back(std::move(row));
    }
    rows = std::move(kept);
    out += boost::json::serialize(doc);
    out += "\n";
  }
  return out;
}

// For "abc" and "abcd" the common length is 3 and the texts differ at byte 3. The excerpts start
// at most 300 bytes earlier, which is never past the end of either text.
std::string FirstDifference(const std::string& a, const std::string& b) {
  if (a == b) return "";
  const size_t at =
      std::mismatch(a.begin(), a.begin() + std::min(a.size(), b.size()), b.begin()).first -
      a.begin();
  const size_t from = at > 300 ? at - 300 : 0;
  return "differ at byte " + std::to_string(at) + " of " + std::to_string(a.size()) + " and " +
         std::to_string(b.size()) + ":\n  " + a.substr(from, 600) + "\n  " + b.substr(from, 600);
}

// Files that exist only in the target stay there; a failed copy throws, since no error_code is
// passed.
void CopyStateDirectory(const ServerFixture& from, const ServerFixture& to) {
  namespace fs = std::filesystem;
  fs::copy(from.VarLib(""), to.VarLib(""),
           fs::copy_options::recursive | fs::copy_options::overwrite_existing);
}

// Adds the member or replaces it, then writes the whole file anew; a file that cannot be read or
// is not a JSON object is left alone.
bool SetConfigMember(const ServerFixture& server, const std::string& key,
                     const boost::json::value& value) {
  auto text = base::ReadFile(server.ConfigPath());
  if (!text) return false;
  auto cfg = base::json::Parse(*text);
  if (!cfg || !cfg->is_object()) return false;
  cfg->as_object()[key] = value;
  return base::WriteFileInPlace(server.ConfigPath(), base::json::Serialize(*cfg, 2), 0600).ok();
}

}  // namespace tarnwick::testing
