/*
 * Reads, trims and replaces the report state file, and deletes output files that its history no
 * longer names. The public methods that touch the file take the process-wide lock and then call
 * LoadLocked or SaveLocked, which take none, so Update can run both under one hold. As the lock is
 * not a member, separate ReportFile objects exclude each other too. It is not recursive: a change
 * passed to Update must not call back into Load, Save or Update.
 */
#include "src/reports/store.h"

#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <set>

#include "src/base/files.h"
#include "src/base/strings.h"
#include "src/reports/generate.h"

namespace tarnwick::reports {
namespace {

// One lock for the report file of the whole process: request tasks and the scheduler share it.
std::mutex& reportLock() {
  static std::mutex mu;
  return mu;
}

// Keeps the text of an error but replaces its kind, so callers see the kinds that the store
// promises.
base::Error As(base::ErrorKind kind, const base::Error& e) { return base::Error(e.text(), kind); }

}  // namespace

bool SupportedReportType(std::string_view type) {
  for (auto t : kReportTypes)
    if (t == type) return true;
  return false;
}

std::string reportPath(std::string_view configured) {
  if (base::TrimSpace(configured).empty()) return std::string(kDefaultReportsPath);
  return std::string(configured);
}

std::string reportOutputDir(std::string_view configured) {
  if (base::TrimSpace(configured).empty()) return std::string(kDefaultReportOutputDir);
  return std::string(configured);
}

std::string ReportFile::Encode(const ReportState& state) {
  std::string out = base::json::Encode(state, 2);
  out.push_back('\n');
  return out;
}

base::Result<ReportState> ReportFile::LoadLocked() const {
  auto data = base::ReadFile(path_, kMaxReportFileBytes);
  if (!data) {
    // Only a missing file counts as empty. Treating any other read failure that way would let the
    // next Update replace existing reports with an empty state.
    if (data.error().is(base::ErrorKind::kNotFound)) return ReportState{};
    return As(base::ErrorKind::kUnavailable, data.error());
  }
  auto state = base::json::DecodeLenient<ReportState>(*data);
  // Undecodable content is an error for the same reason: Update stops here and the file keeps its
  // bytes.
  if (!state) return As(base::ErrorKind::kUnavailable, state.error());
  return std::move(*state);
}

base::Status ReportFile::SaveLocked(ReportState state) const {
  std::vector<ReportHistory> dropped;
  if (state.history && state.history->size() > kMaxHistory) {
    auto& h = *state.history;
    // New entries are appended, so the oldest are in front: with a cap of 500 and 502 entries the
    // cut falls after the first two. They are moved to `dropped` before the erase because their
    // paths are needed after the write.
    const auto cut = h.end() - static_cast<std::ptrdiff_t>(kMaxHistory);
    dropped.assign(std::make_move_iterator(h.begin()), std::make_move_iterator(cut));
    h.erase(h.begin(), cut);
  }
  std::string dir = base::DirName(path_);
  if (!base::FileExists(dir)) {
    if (auto st = base::MakeDirs(dir, 0700); !st) return As(base::ErrorKind::kIO, st.error());
  }
  // The rename puts the new content in place in one step, so a write that fails partway leaves the
  // previous file.
  if (auto st = base::WriteFileTmpRename(path_, Encode(state), 0600); !st)
    return As(base::ErrorKind::kIO, st.error());
  // Only once no entry names them any more: a failed write keeps the entries, and their files.
  if (!output_dir_.empty())
    for (const auto& entry : dropped) removeReportOutputs(output_dir_, entry);
  return {};
}

namespace {

// Whether `text` can name a file or directory of its own inside a directory.
bool PlainName(std::string_view text) {
  return !text.empty() && text != "." && text != ".." && text.find('/') == std::string_view::npos &&
         text.find('\0') == std::string_view::npos;
}

}  // namespace

void removeReportOutputs(const std::string& output_dir, const ReportHistory& entry) {
  // Both ids become parts of a path below, so an empty id, a dot name or one with a slash ends the
  // removal here.
  if (!PlainName(entry.organisation_id) || !PlainName(entry.id)) return;
  const std::string base =
      organisationOutputDir(output_dir, entry.organisation_id) + "/" + entry.id;
  // Paths are compared as text, so `output_dir` has to be spelled as it was when the entry was
  // made; otherwise nothing matches and the files stay.
  for (const std::string* path : {&entry.csv_path, &entry.pdf_path}) {
    // Gone already is as good as removed.
    if (*path == base + ".csv" || *path == base + ".pdf")
      base::Discard(::unlink(path->c_str()), "gone already is as good as removed");
  }
}

int ReportFile::RemoveLeftovers() const {
  std::lock_guard l(reportLock());
  // Comes before the load, so the temporary goes even when the state cannot be read.
  base::RemoveStaleTmp(path_);
  if (output_dir_.empty()) return 0;
  auto state = LoadLocked();
  if (!state) return 0;  // which outputs are named is unknown: keep them all
  std::set<std::string> named;
  for (const auto& h : state->History()) {
    named.insert(h.csv_path);
    named.insert(h.pdf_path);
  }
  int removed = 0;
  std::error_code ec;
  // With an error code, a missing output directory gives an empty loop instead of an exception.
  for (const auto& org : std::filesystem::directory_iterator(output_dir_, ec)) {
    std::error_code dir_ec;
    // is_directory follows links, so the second test is what keeps the sweep out of linked
    // directories.
    if (!org.is_directory(dir_ec) || org.is_symlink(dir_ec)) continue;
    const std::string dir = organisationOutputDir(output_dir_, org.path().filename().string());
    for (const auto& file : std::filesystem::directory_iterator(org.path(), dir_ec)) {
      const std::string name = file.path().filename().string();
      std::error_code file_ec;
      // Limits the sweep to regular files named like a run's outputs. The full path is looked up,
      // so a name known in one organisation does not keep its namesake in another.
      if (!name.starts_with("history-") || !(name.ends_with(".csv") || name.ends_with(".pdf")) ||
          !file.is_regular_file(file_ec) || named.contains(dir + "/" + name))
        continue;
      if (::unlink((dir + "/" + name).c_str()) == 0) ++removed;
    }
  }
  return removed;
}

base::Result<ReportState> ReportFile::Load() const {
  std::lock_guard l(reportLock());
  return LoadLocked();
}

base::Status ReportFile::Save(ReportState state) const {
  std::lock_guard l(reportLock());
  return SaveLocked(std::move(state));
}

base::Result<ReportState> ReportFile::Update(
    const std::function<base::Status(ReportState&)>& change) const {
  std::lock_guard l(reportLock());
  TW_TRY(ReportState state, LoadLocked());
  // An error from the change returns before the save, so a half-changed state is discarded with
  // this local copy.
  TW_CHECK(change(state));
  TW_CHECK(SaveLocked(state));
  return state;
}

}  // namespace tarnwick::reports
