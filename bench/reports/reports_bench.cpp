// Cost of generating the inventory report next to the cost of reading the state it comes from.
//
// For estates of 1,000 and 10,000 certificates of one organisation (with three estate policies
// that select all of them) it measures the median time of the three parts of a run: building the
// rows (listing the certificates from the control repository and evaluating the policies),
// writing the CSV file and writing the PDF file; and, in the same run, the median time to read
// the control state file that holds those certificates and to read the report state file (500
// history entries and 100 definitions).
//
// Usage: bench_reports [directory]   (default: a new directory under /tmp)
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/common/control_state.h"
#include "src/base/files.h"
#include "src/base/json.h"
#include "src/reports/generate.h"
#include "src/reports/pdf.h"
#include "src/reports/store.h"
#include "src/repository/jsonfile/repository.h"

namespace {

using namespace tarnwick;  // NOLINT
using Clock = std::chrono::steady_clock;
namespace json = base::json;

// Odd, so the median is a real middle sample: index 15 / 2 = 7 of the sorted runs, with seven on
// either side.
constexpr int kRounds = 15;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Takes its vector by value, so the sort leaves the caller's order alone. With an even count it
// picks the upper of the two middle values (index 2 of 4), and an empty vector gives 0.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// The callable's result is dropped, so a step has to report its own failure, which the callers do
// through Die inside the timed call. The first run counts like the others; the median keeps a
// single slow one from moving the figure.
template <class F>
double Time(F&& f) {
  std::vector<double> runs;
  for (int i = 0; i < kRounds; ++i) {
    auto t0 = Clock::now();
    f();
    runs.push_back(Ms(Clock::now() - t0));
  }
  return Median(runs);
}

// Does not return, which is why callers dereference their result right after the check.
void Die(const std::string& what, const base::Error& e) {
  std::fprintf(stderr, "%s: %s\n", what.c_str(), e.text().c_str());
  std::exit(1);
}

model::Certificate Cert(size_t i) {
  model::Certificate c;
  c.id = "cert-" + std::to_string(1000000000 + i) + "00000000000000";
  c.owner_id = "org-a";
  c.common_name = "host" + std::to_string(i) + ".internal.example.com";
  c.sans = {c.common_name, "www.example.com"};
  // Indices divisible by 3 get a provider that Policy does not list as allowed: 334 of 1,000
  // certificates. The policies thus meet both kinds of row.
  c.provider = i % 3 ? "sectigo" : "digicert";
  c.deployment_owner = "tarnwick";
  c.groups = {"web", "edge"};
  c.tags = {"pci", "external"};
  c.metadata = {{"env", "prod"}, {"team", "platform"}};
  c.renewal_before_days = 30;
  // Odd indices renew automatically and even ones by approval, so the one policy that demands
  // automatic renewal splits the estate in half.
  c.renewal_mode = i % 2 ? "automatic" : "approval";
  c.status = "active";
  // One second apart, so no two certificates share an expiry; 10,000 of them span less than three
  // hours.
  c.expires_at = base::Time::FromUnix(1800000000 + static_cast<int64_t>(i));
  c.verification_status = "verified";
  c.created_at = base::Time::FromUnix(1690000000);
  c.updated_at = base::Time::FromUnix(1700000000);
  return c;
}

model::EstatePolicy Policy(int i) {
  model::EstatePolicy p;
  p.id = "policy-" + std::to_string(i);
  p.owner_id = "org-a";
  p.name = "Policy " + std::to_string(i);
  p.enabled = true;
  // Cert puts "web" in the groups of each certificate, which is what makes every policy select the
  // whole estate. Changing either side alone would shrink the evaluation being timed.
  p.match_groups = {"web"};
  p.allowed_providers = {"sectigo"};
  // True for index 2 alone, so the policies are not all identical in what they check.
  p.require_automatic_renewal = i == 2;
  p.min_renewal_before_days = 14;
  return p;
}

void WriteState(const std::string& path, size_t certs) {
  bench::ControlState().Certificates(certs, Cert).Policies(3, Policy).Write(path);
}

void WriteReportState(const std::string& path) {
  reports::ReportState s;
  for (int i = 0; i < 100; ++i) {
    reports::ReportDefinition d;
    d.id = "report-20250301T080000." + std::to_string(100000000 + i);
    // Spreads the definitions over four organisations, 25 each; the history below is split the
    // same way, 125 each.
    d.organisation_id = "org-" + std::to_string(i % 4);
    d.name = "Weekly estate " + std::to_string(i);
    d.type = "inventory";
    d.schedule = "weekly";
    d.recipients = {"ops@example.com"};
    d.email_format = "detailed";
    d.enabled = true;
    d.next_run_at = base::Time::FromUnix(1800000000);
    s.Definitions().push_back(d);
  }
  for (int i = 0; i < 500; ++i) {
    reports::ReportHistory h;
    h.id = "history-20250301T080000." + std::to_string(100000000 + i);
    h.organisation_id = "org-" + std::to_string(i % 4);
    h.report_id = "report-1";
    h.name = "Weekly estate";
    h.type = "inventory";
    h.generated_at = base::Time::FromUnix(1740816000 + i);
    h.rows = 1000;
    h.csv_path = "/var/lib/tarnwick/reports/org-a/" + h.id + ".csv";
    h.pdf_path = "/var/lib/tarnwick/reports/org-a/" + h.id + ".pdf";
    h.delivery_status = "sent";
    s.History().push_back(h);
  }
  // Stops here on failure, so the load timed in main has a complete file to read.
  if (auto st = reports::ReportFile(path).Save(s); !st) Die("write " + path, st.error());
}

}  // namespace

int main(int argc, char** argv) {
  const std::string dir = bench::WorkDir(argc, argv, "reports");
  std::string report_file = dir + "/reports.json";
  WriteReportState(report_file);
  double report_read = Time([&] {
    auto s = reports::ReportFile(report_file).Load();
    if (!s) Die("load", s.error());
  });
  std::printf(
      "report state file (100 definitions, 500 history entries, %zu bytes): load %.3f ms\n\n",
      static_cast<size_t>(std::filesystem::file_size(report_file)), report_read);

  std::printf("%-8s %12s %10s %10s %10s %10s | %14s %10s\n", "certs", "state bytes", "rows ms",
              "csv ms", "pdf ms", "total ms", "read state ms", "ratio");
  for (size_t n : {1000, 10000}) {
    std::string state = dir + "/state-" + std::to_string(n) + ".json";
    WriteState(state, n);
    // Opened once per size and outside the timings, so the rows figure covers listing and
    // evaluating but not reading or parsing the state file.
    auto repo = repository::jsonfile::Repository::Open(state);
    if (!repo) Die("open", repo.error());
    reports::Sources src;
    src.repository = *repo;
    src.output_dir = dir + "/out";
    reports::ReportDefinition def;
    def.id = "report-1";
    def.name = "Inventory";
    def.type = "inventory";
    auto ctx = base::Context::Background();
    // Lives outside the lambda because the CSV and PDF timings below reuse the rows of the last
    // run. The rows step must therefore come first.
    reports::ReportTable table;
    double rows_ms = Time([&] {
      // "org-a" has to match the owner that Cert and Policy set.
      auto t = reports::reportRows(src, ctx, "org-a", def);
      if (!t) Die("rows", t.error());
      table = std::move(*t);
    });
    base::Discard(base::MakeDirs(src.output_dir, 0700),
                  "a directory that is missing fails the timed writes below, which say so");
    std::string csv_path = src.output_dir + "/bench.csv";
    std::string pdf_path = src.output_dir + "/bench.pdf";
    // Covers both turning the table into CSV text and writing it. Each round overwrites the same
    // path, so files do not pile up.
    double csv_ms = Time([&] {
      auto st =
          base::WriteFileInPlace(csv_path, reports::reportCSV(table.header, table.rows), 0600);
      if (!st) Die("csv", st.error());
    });
    double pdf_ms = Time([&] {
      auto st =
          reports::writeSimplePDF(pdf_path, def.name, table.summary, table.header, table.rows);
      if (!st) Die("pdf", st.error());
    });
    // Measured by itself and not summed from the three parts, so it also holds whatever
    // generateReport does besides them.
    double whole_ms = Time([&] {
      auto g = reports::generateReport(src, ctx, "org-a", def);
      if (!g) Die("generate", g.error());
    });
    // Reads raw bytes without parsing. The file was written shortly before, so the page cache
    // normally serves it and the figure is not that of a cold disk.
    double read_ms = Time([&] {
      auto data = base::ReadFile(state);
      if (!data) Die("read", data.error());
    });
    // The ratio is total over read: 50 ms against 2 ms prints 25.0x. A read time of zero prints 0
    // instead of dividing.
    std::printf("%-8zu %12zu %10.3f %10.3f %10.3f %10.3f | %14.3f %9.1fx\n", n,
                static_cast<size_t>(std::filesystem::file_size(state)), rows_ms, csv_ms, pdf_ms,
                whole_ms, read_ms, read_ms > 0 ? whole_ms / read_ms : 0);
  }
  std::printf(
      "\n(total: one whole generateReport; ratio: total over reading the state file's bytes)\n");
  // Removes the directory only when none was named on the command line; a caller's own directory
  // keeps its files.
  if (argc <= 1) std::filesystem::remove_all(dir);
  return 0;
}
