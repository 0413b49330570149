#include "src/reports/store.h"

#include <mutex>

#include "src/base/files.h"
#include "src/base/strings.h"

namespace tarnwick::reports {
namespace {

// One lock for the report file of the whole process: request tasks and the scheduler share it.
std::mutex& reportLock() {
  static std::mutex mu;
  return mu;
}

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
    if (data.error().is(base::ErrorKind::kNotFound)) return ReportState{};
    return As(base::ErrorKind::kUnavailable, data.error());
  }
  auto state = base::json::DecodeLenient<ReportState>(*data);
  if (!state) return As(base::ErrorKind::kUnavailable, state.error());
  return std::move(*state);
}

base::Status ReportFile::SaveLocked(ReportState state) const {
  if (state.history && state.history->size() > kMaxHistory) {
    auto& h = *state.history;
    h.erase(h.begin(), h.end() - static_cast<std::ptrdiff_t>(kMaxHistory));
  }
  std::string dir = base::DirName(path_);
  if (!base::FileExists(dir)) {
    if (auto st = base::MakeDirs(dir, 0700); !st) return As(base::ErrorKind::kIO, st.error());
  }
  if (auto st = base::WriteFileTmpRename(path_, Encode(state), 0600); !st)
    return As(base::ErrorKind::kIO, st.error());
  return {};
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
  TW_CHECK(change(state));
  TW_CHECK(SaveLocked(state));
  return state;
}

}  // namespace tarnwick::reports
