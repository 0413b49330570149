/*
 * Runs one report definition from stored data to finished files. The type picks a data source and
 * a fixed header, the matching records become rows of text with a one-line summary, and that one
 * table then feeds the CSV, the PDF and the mail. Rows are built before a directory or file is
 * touched, and mail goes out only after both files are written, so a mail failure leaves a usable
 * report behind. The id made from the run's time names both files. Reading an output back starts
 * from the same organisation directory and checks the opened file against it.
 */
#include "src/reports/generate.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "src/base/csv.h"
#include "src/base/files.h"
#include "src/base/ids.h"
#include "src/base/strings.h"
#include "src/control/policy.h"
#include "src/reports/pdf.h"

namespace tarnwick::reports {
namespace {

constexpr std::string_view kAbsent = "\xE2\x80\x94";  // the em dash

// The fraction of a second is dropped first, so every stamp in a report has whole-second
// precision.
std::string Stamp(base::Time t) { return t.TruncateToSeconds().RFC3339(); }

// The comparison is exact, so group and tag filters respect letter case, unlike the provider and
// status filters.
bool Contains(const std::vector<std::string>& list, std::string_view v) {
  for (const auto& x : list)
    if (x == v) return true;
  return false;
}

// Cells are matched to headers by position alone: a column added or moved here needs the same
// change in CertificateRow, and likewise for the other headers and the rows built in reportRows.
const std::vector<std::string> kCertificateHeader = {
    "Certificate",  "CA",         "Status", "Expiry", "Deployment owner",
    "Verification", "Compliance", "Groups", "Tags"};
const std::vector<std::string> kJobHeader = {"Job",    "Certificate ID", "Operation", "Stage",
                                             "Status", "Error",          "Updated"};
const std::vector<std::string> kTargetHeader = {"Target", "Host",       "Platform", "Application",
                                                "Health", "Last check", "Message"};
const std::vector<std::string> kVendorHeader = {"Request", "Certificate", "Vendor",   "Handoff",
                                                "Created", "Updated",     "Reminders"};
const std::vector<std::string> kAuditHeader = {"Time",     "Actor",     "Event", "Outcome",
                                               "Resource", "Source IP", "Detail"};

std::vector<std::string> CertificateRow(const model::Certificate& c, size_t violations) {
  return {c.common_name,
          c.provider,
          c.status,
          c.expires_at.IsZero() ? std::string(kAbsent) : c.expires_at.Date(),
          c.deployment_owner,
          c.verification_status,
          fmt::format("{} violations", violations),
          base::Join(c.groups, "; "),
          base::Join(c.tags, "; ")};
}

// An error counts as an empty list, just like a missing source, so the run goes on without those
// records.
template <class T>
std::vector<T> OrEmpty(base::Result<std::vector<T>> r) {
  return r ? std::move(*r) : std::vector<T>{};
}

}  // namespace

// Filters combine with "and", and an empty one is switched off, so a definition without filters
// accepts every certificate.
bool certMatchesReport(const model::Certificate& cert, const ReportDefinition& def) {
  if (!def.group.empty() && !Contains(cert.groups, def.group)) return false;
  if (!def.tag.empty() && !Contains(cert.tags, def.tag)) return false;
  // A certificate lacking the key is compared as if its value were empty: key "env" with an empty
  // value selects certificates without "env" as well as those where it is blank. A value given
  // without a key has no effect.
  if (!def.metadata_key.empty()) {
    auto it = cert.metadata.find(def.metadata_key);
    std::string_view value = it == cert.metadata.end() ? std::string_view() : it->second;
    if (value != def.metadata_value) return false;
  }
  if (!def.provider.empty() && !base::EqualFold(def.provider, cert.provider)) return false;
  if (!def.status.empty() && !base::EqualFold(def.status, cert.status)) return false;
  return true;
}

// The definition's filters apply to the certificate types only; the other types list their records
// by organisation and, for failures, by job status.
base::Result<ReportTable> reportRows(const Sources& src, const base::Context& ctx,
                                     std::string_view org, const ReportDefinition& def) {
  std::vector<model::Certificate> certs;
  std::vector<model::Job> jobs;
  std::vector<model::EstatePolicy> policies;
  if (src.repository) {
    certs = OrEmpty(src.repository->ListCertificates(ctx, org));
    jobs = OrEmpty(src.repository->ListJobs(ctx, org));
    policies = OrEmpty(src.repository->ListPolicies(ctx, org));
  }
  base::Time now = base::NowFrom(src.clock.get());
  const std::string& type = def.type;
  ReportTable t;

  if (type == "inventory" || type == "expiry" || type == "compliance" || type == "revocations" ||
      type == "discovery") {
    // The window has an upper end only, so certificates already expired stay in an expiry report.
    // Run on 1 March, it reaches to the same time on 30 May: an expiry at exactly that moment is
    // kept, one a second later is not. An unset expiry is left out.
    base::Time horizon = now.Add(std::chrono::hours(24 * 90));
    t.header = kCertificateHeader;
    for (const auto& c : certs) {
      if (!certMatchesReport(c, def)) continue;
      if (type == "expiry" && (c.expires_at.IsZero() || c.expires_at.After(horizon))) continue;
      // The type's own condition comes on top of the filters, so a revocations report with the
      // status filter "active" has no rows.
      if (type == "revocations" && c.status != "revoked") continue;
      if (type == "discovery" && c.provider != "discovered" && c.provider != "imported") continue;
      size_t violations = 0;
      // Policies are evaluated only for certificates that passed the checks above. The count fills
      // the Compliance column for each of these types, while a compliance report also uses it to
      // drop certificates with no violation.
      for (const auto& verdict : control::EvaluateEstatePolicies(policies, c))
        if (!verdict.compliant) ++violations;
      if (type == "compliance" && violations == 0) continue;
      t.rows.push_back(CertificateRow(c, violations));
    }
    t.summary = fmt::format("{}: {} certificate records generated at {} UTC.", def.name,
                            t.rows.size(), Stamp(now));
    return t;
  }
  if (type == "failures") {
    t.header = kJobHeader;
    for (const auto& j : jobs) {
      if (j.status != "failed") continue;
      t.rows.push_back({j.id, j.certificate_id, j.operation, j.stage, j.status,
                        j.error ? j.error->message : std::string(), Stamp(j.updated_at)});
    }
    t.summary = fmt::format("{}: {} failed jobs.", def.name, t.rows.size());
    return t;
  }
  if (type == "targets") {
    t.header = kTargetHeader;
    std::vector<TargetRow> targets;
    // Calling an empty std::function throws, hence the test before the call.
    if (src.targets) targets = OrEmpty(src.targets(ctx, org));
    for (const auto& r : targets)
      t.rows.push_back({r.name, r.host, r.platform, r.application, r.health_status,
                        Stamp(r.last_health_check), r.health_message});
    t.summary = fmt::format("{}: {} deployment targets.", def.name, t.rows.size());
    return t;
  }
  if (type == "vendors" || type == "audit") {
    // Holding the shared pointer keeps the snapshot alive while its lists are walked below.
    std::shared_ptr<const identity::State> state;
    if (src.identity) state = src.identity->Snapshot();
    if (type == "vendors") {
      t.header = kVendorHeader;
      if (state) {
        for (const auto& r : state->requests) {
          if (r.organisation_id != org) continue;
          t.rows.push_back(
              {r.id, r.common_name, r.vendor_id, r.handoff_status, Stamp(r.created_at),
               r.handoff_updated_at ? Stamp(*r.handoff_updated_at) : std::string(kAbsent),
               std::to_string(r.reminder_count)});
        }
      }
      t.summary = fmt::format("{}: {} vendor handoff records.", def.name, t.rows.size());
      return t;
    }
    t.header = kAuditHeader;
    if (state) {
      for (const auto& e : state->audit_events) {
        if (!e.organisation_id.empty() && e.organisation_id != org) continue;
        t.rows.push_back(
            {Stamp(e.at), e.actor_email, e.type, e.outcome, e.resource, e.source_ip, e.detail});
      }
    }
    t.summary = fmt::format("{}: {} audit events.", def.name, t.rows.size());
    return t;
  }
  return base::Error(std::string(kUnsupportedReportType), base::ErrorKind::kInvalid);
}

std::string reportCSV(const std::vector<std::string>& header,
                      const std::vector<std::vector<std::string>>& rows) {
  std::string out;
  base::AppendCSVRecord(out, header);
  for (const auto& r : rows) base::AppendCSVRecord(out, r);
  return out;
}

// Any format but "detailed" gets the summary alone. With 40 rows, a detailed body has the summary,
// a blank line, the header, 25 row lines and a last line saying 15 more rows are available.
std::string reportMailBody(std::string_view email_format, const ReportTable& t) {
  if (email_format != "detailed") return t.summary;
  std::string body = t.summary + "\n\n" + base::Join(t.header, " | ");
  for (size_t i = 0; i < t.rows.size() && i < kMailRows; ++i) {
    std::string line = base::Join(t.rows[i], " | ");
    // CutUTF8 supplies the length to keep, so a character of several bytes is not split at the
    // limit.
    if (line.size() > kMailRowBytes) line.resize(base::CutUTF8(line, kMailRowBytes).size());
    body += "\n" + line;
  }
  if (t.rows.size() > kMailRows)
    body += fmt::format("\n... {} more rows available in report history exports",
                        t.rows.size() - kMailRows);
  return body;
}

// The last stamp is shared by all threads, and the lock makes comparing and replacing it one step.
// Three runs reading the same time T get T, T+1ns and T+2ns; a reading half a second before the
// last stamp also gets that stamp plus 1ns.
base::Time historyTime(base::Time t) {
  static std::mutex mu;
  static base::Time last;
  std::lock_guard l(mu);
  // Within a second of the last stamp (equal readings of a coarse clock, runs in quick
  // succession) the stamp moves on past it; a clock set back further is taken as it is.
  if (!t.After(last) && last.Sub(t) < std::chrono::seconds(1))
    t = last.Add(std::chrono::nanoseconds(1));
  last = t;
  return t;
}

// Writing and reading both take the directory from here, so they agree on it. Normalising works on
// the text alone and follows no links, which is why readReportOutput still resolves the result.
std::string organisationOutputDir(const std::string& output_dir, std::string_view org) {
  std::filesystem::path dir = std::filesystem::path(output_dir) / std::string(org);
  std::error_code ec;
  // The error_code form does not throw when the current directory can't be determined; the path
  // then stays as configured.
  auto abs = std::filesystem::absolute(dir, ec);
  return (ec ? dir : abs).lexically_normal().string();
}

base::Result<GeneratedReport> generateReport(const Sources& src, const base::Context& ctx,
                                             std::string_view org, const ReportDefinition& def) {
  TW_TRY(ReportTable table, reportRows(src, ctx, org, def));
  base::Time at = historyTime(base::NowFrom(src.clock.get()));
  std::string id = base::TimeID("history", at);
  std::string dir = organisationOutputDir(src.output_dir, org);
  TW_CHECK(base::MakeDirs(dir, 0700));
  std::string csv_path = dir + "/" + id + ".csv";
  std::string pdf_path = dir + "/" + id + ".pdf";
  // The lambda is called at once and confines the early return of TW_CHECK to itself, so a failed
  // CSV write still reaches the cleanup below.
  auto written = [&]() -> base::Status {
    TW_CHECK(base::WriteFileInPlace(csv_path, reportCSV(table.header, table.rows), 0600));
    return writeSimplePDF(pdf_path, def.name, table.summary, table.header, table.rows);
  }();
  if (!written) {
    // The run is not recorded, so nothing would ever point at what it left: an empty or cut
    // file after a full disk, or a CSV without its PDF.
    base::Discard(::unlink(csv_path.c_str()),
                  "a file of a run that is not recorded is removed as far as it can be");
    base::Discard(::unlink(pdf_path.c_str()),
                  "a file of a run that is not recorded is removed as far as it can be");
    return std::move(written).error();
  }

  ReportHistory entry;
  entry.id = id;
  entry.organisation_id = std::string(org);
  entry.report_id = def.id;
  entry.name = def.name;
  entry.type = def.type;
  entry.generated_at = at;
  // Counts the whole table, not just the rows a detailed mail shows.
  entry.rows = static_cast<int64_t>(table.rows.size());
  entry.csv_path = csv_path;
  entry.pdf_path = pdf_path;
  entry.delivery_status = "not_requested";
  // Delivery ends in one of three states: "not_requested" without recipients, "sent", or "failed"
  // with a reason. Having recipients but no notifier counts as failed, and the run itself still
  // succeeds.
  if (!def.recipients.empty()) {
    if (!src.notifier) {
      entry.delivery_status = "failed";
      entry.delivery_error = std::string(kNotificationsNotConfigured);
    } else if (auto st = src.notifier->SendTo(def.recipients, "Tarnwick report: " + def.name,
                                              reportMailBody(def.email_format, table));
               !st) {
      entry.delivery_status = "failed";
      entry.delivery_error = st.error().text();
    } else {
      entry.delivery_status = "sent";
    }
  }
  // The summary is moved out last, since the PDF and the mail body read it earlier.
  return GeneratedReport{std::move(entry), std::move(table.summary)};
}

base::Result<std::string> readReportOutput(const std::string& output_dir, std::string_view org,
                                           const std::string& path) {
  auto missing = [] { return base::NotFound("report output missing"); };
  char dir_buf[PATH_MAX];
  std::string dir = organisationOutputDir(output_dir, org);
  if (!::realpath(dir.c_str(), dir_buf)) return missing();
  // The closing slash makes the prefix test stop at a whole directory name: "/out/org1/" does not
  // match "/out/org10/a.csv", which "/out/org1" would.
  std::string real_dir = std::string(dir_buf) + "/";

  // O_NONBLOCK keeps the open from waiting when the path is a FIFO without a writer; such a file
  // is then turned down by the regular-file test.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    return base::NotFound(base::PathError("open", path, errno).text());
  }
  struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
  } closer{fd};
  // The path the open file really has: no link or "..", swapped in before or after, can lead
  // the read outside the organisation's own directory.
  char real[PATH_MAX];
  std::string link = "/proc/self/fd/" + std::to_string(fd);
  // readlink adds no terminating zero, so the length it returns bounds the view made below.
  ssize_t n = ::readlink(link.c_str(), real, sizeof real - 1);
  if (n <= 0) return missing();
  std::string_view real_path(real, static_cast<size_t>(n));
  struct stat st;
  // Type and location are both taken from the open descriptor, so the file checked is the very one
  // read.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || !base::HasPrefix(real_path, real_dir))
    return missing();
  std::string out;
  // The size is only a hint to save reallocations; the loop reads until end of file, whatever the
  // length turns out to be.
  out.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t got = ::read(fd, buf, sizeof buf);
    if (got < 0) {
      // A read interrupted by a signal has taken no data, so it is simply repeated.
      if (errno == EINTR) continue;
      return base::NotFound(base::PathError("read", path, errno).text());
    }
    if (got == 0) break;
    out.append(buf, static_cast<size_t>(got));
  }
  return out;
}

}  // namespace tarnwick::reports
