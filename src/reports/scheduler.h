// When scheduled reports run, and the scheduler that runs them.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/context.h"
#include "src/base/time.h"
#include "src/reports/generate.h"
#include "src/reports/records.h"
#include "src/reports/store.h"

namespace tarnwick::reports {

// The next run of a schedule after `now`, or none for a manual (or empty) schedule. An hour
// outside 0 to 23 counts as 8.
std::optional<base::Time> nextReportRun(std::string_view schedule, int64_t hour, base::Time now);

// Runs the due definitions of every organisation at each tick.
//
// Each tick reads the report file, generates every enabled definition whose next run has come
// and records the entries and the new run times in one read-change-write of the file. When that
// write fails, the run times and entries are kept here and written at a later tick: the
// definitions that ran are not due again until their new run time, so a file that cannot be
// written does not make them run (and mail) at every tick.
class ReportScheduler {
 public:
  ReportScheduler(Sources sources, std::string reports_path)
      : sources_(std::move(sources)), file_(std::move(reports_path), sources_.output_dir) {}

  // One tick.
  void runDueReports(const base::Context& ctx);
  // Ticks every `period` (60 seconds when below one nanosecond) until `ctx` ends; the first
  // tick comes one period after the start.
  void Run(const base::Context& ctx, std::chrono::nanoseconds period);

 private:
  // The run times of a definition that ran while the file could not be written.
  struct PendingRun {
    std::optional<base::Time> stored_next;  // next_run_at in the file when it ran
    base::Time last_run;
    std::optional<base::Time> next_run;
  };
  base::Status WritePending();

  Sources sources_;
  ReportFile file_;
  std::mutex mu_;                                   // one tick at a time
  std::map<std::string, PendingRun> pending_runs_;  // by definition id
  std::vector<ReportHistory> pending_history_;
};

// Starts the scheduler loop; returns when `ctx` ends.
void RunReportScheduler(const base::Context& ctx, std::chrono::nanoseconds period, Sources sources,
                        std::string reports_path);

}  // namespace tarnwick::reports
