// The report state file: one process-wide lock, held for every read and every write of it, and
// a read-change-write that keeps the lock from the read to the rename so that no change made by
// another request or by the scheduler in between is lost.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "src/base/error.h"
#include "src/reports/records.h"

namespace tarnwick::reports {

inline constexpr std::string_view kDefaultReportsPath = "/var/lib/tarnwick/reports.json";
inline constexpr std::string_view kDefaultReportOutputDir = "/var/lib/tarnwick/reports";

// The configured location, or the default when it is empty or only white space (any other value
// is used unchanged, blanks included).
std::string reportPath(std::string_view configured);
std::string reportOutputDir(std::string_view configured);

// A report file larger than this is refused rather than read.
inline constexpr size_t kMaxReportFileBytes = 64u << 20;

class ReportFile {
 public:
  explicit ReportFile(std::string path) : path_(std::move(path)) {}
  const std::string& path() const { return path_; }

  // The stored state; a missing file is an empty state. Errors carry kind kUnavailable.
  base::Result<ReportState> Load() const;
  // Trims the history to its newest entries, creates the directory (0700) when missing and
  // replaces the file through path + ".tmp" (mode 0600). Errors carry kind kIO.
  base::Status Save(ReportState state) const;
  // Under one hold of the lock: reads the file, applies `change` and writes the result. A read
  // failure (kind kUnavailable) or an error of `change` (returned as it is) writes nothing; a
  // write failure has kind kIO. Returns the state as written.
  base::Result<ReportState> Update(const std::function<base::Status(ReportState&)>& change) const;

  // The file's bytes for a state (two-space indentation and a closing newline).
  static std::string Encode(const ReportState& state);

 private:
  base::Result<ReportState> LoadLocked() const;
  base::Status SaveLocked(ReportState state) const;
  std::string path_;
};

}  // namespace tarnwick::reports
