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
  // `output_dir`: the report output directory, whose files of history entries that a write
  // drops are removed; empty: no output is removed.
  explicit ReportFile(std::string path, std::string output_dir = {})
      : path_(std::move(path)), output_dir_(std::move(output_dir)) {}
  const std::string& path() const { return path_; }

  // The stored state; a missing file is an empty state. Errors carry kind kUnavailable.
  base::Result<ReportState> Load() const;
  // Trims the history to its newest entries, creates the directory (0700) when missing and
  // replaces the file through path + ".tmp" (mode 0600). Once written, the outputs of the
  // entries the trim dropped are removed. Errors carry kind kIO.
  base::Status Save(ReportState state) const;
  // Under one hold of the lock: reads the file, applies `change` and writes the result. A read
  // failure (kind kUnavailable) or an error of `change` (returned as it is) writes nothing; a
  // write failure has kind kIO. Returns the state as written.
  base::Result<ReportState> Update(const std::function<base::Status(ReportState&)>& change) const;

  // The file's bytes for a state (two-space indentation and a closing newline).
  static std::string Encode(const ReportState& state);

  // For the start, before any report runs: removes the path + ".tmp" that a write cut off by a
  // crash left, and every output file in the output directory that no history entry names (a
  // run that ended before its entry was stored, an entry dropped before its files were
  // removed). Nothing is removed when the file cannot be read. Returns the outputs removed.
  int RemoveLeftovers() const;

 private:
  base::Result<ReportState> LoadLocked() const;
  base::Status SaveLocked(ReportState state) const;
  std::string path_;
  std::string output_dir_;
};

// Removes the two output files of `entry` when they are where a run writes them: the
// organisation's directory under `output_dir`, named by the entry's id. Paths that an entry names
// elsewhere are left alone.
void removeReportOutputs(const std::string& output_dir, const ReportHistory& entry);

}  // namespace tarnwick::reports
