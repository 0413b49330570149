// Cost of a change to the JSON-file control repository next to the disk's own cost.
//
// For states of 1,000 and 10,000 certificates (each with 10,000 jobs and 10,000 journal events)
// it measures the median latency of CreateCertificate, SaveJob and AppendEvent and, in the same
// run and interleaved with them, the median time to write and flush the same number of bytes to a
// file in the same directory with a plain loop. The ratio shows what serialising and replacing the
// file add to the disk's cost. It also prints the time and peak memory of Open on the
// 10,000-certificate file, measured in a fresh process.
//
// Usage: bench_repository [directory]   (default: a new directory under /tmp)
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/common/control_state.h"
#include "src/base/files.h"
#include "src/base/json.h"
#include "src/repository/jsonfile/repository.h"

// POSIX leaves this declaration to the program. MeasureOpen passes it on so that the child gets
// the same environment.
extern char** environ;

namespace {

using namespace tarnwick;  // NOLINT
using Clock = std::chrono::steady_clock;
namespace json = base::json;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Sorts its own copy. The repetition counts used here, 21 and 15, and their pooled totals, 63 and
// 45, are odd, so the result is a true middle sample; an even count would give the upper of the
// two middle ones.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// The record depends on the index alone, so runs are comparable and a fresh index gives a fresh
// id. The CreateCertificate timing relies on that when it counts on from the number already in the
// file.
model::Certificate Cert(size_t i) {
  model::Certificate c;
  c.id = "cert-" + std::to_string(1000000000 + i) + "00000000000000";
  c.owner_id = "org-" + std::to_string(i % 4);
  c.common_name = "host" + std::to_string(i) + ".internal.example.com";
  c.sans = {c.common_name, "alt" + std::to_string(i) + ".example.com", "www.example.com"};
  c.provider = "sectigo";
  c.target = "target-0123456789abcdef01234567";
  c.platform = "linux";
  c.application = "nginx";
  c.deployment_owner = "tarnwick";
  c.groups = {"web", "edge"};
  c.tags = {"pci", "external"};
  c.metadata = {{"env", "prod"}, {"team", "platform"}, {"cost_centre", "4711"}};
  c.subject_organisation = "Example Ltd";
  c.subject_country = "GB";
  c.renewal_before_days = 30;
  c.renewal_mode = "automatic";
  c.renewal_retry_count = 3;
  c.renewal_retry_delay_minutes = 60;
  c.status = "active";
  c.expires_at = base::Time::FromUnix(1800000000 + static_cast<int64_t>(i));
  // Kept in step with renewal_before_days above: 30 days ahead of expiry.
  c.next_renewal_at = c.expires_at.AddDays(-30);
  c.certificate_path = "/var/lib/tarnwick/artifacts/" + c.common_name + "/certificate.pem";
  c.provider_request_id = "req-" + std::to_string(i);
  c.verification_status = "verified";
  c.verified_at = base::Time::FromUnix(1700000000, 123456789);
  c.verification_message = "served certificate matches";
  c.last_job_id = "job-" + std::to_string(i);
  c.created_at = base::Time::FromUnix(1690000000, 5000);
  c.updated_at = base::Time::FromUnix(1700000000, 5000);
  return c;
}

model::Job Job(size_t i) {
  model::Job j;
  j.id = "job-" + std::to_string(1000000000 + i) + "00000000000000";
  j.owner_id = "org-" + std::to_string(i % 4);
  // The remainder keeps references inside the smaller estate, so both sizes can use the same jobs:
  // job 4321 points at certificate 321. Owners still agree because 1000 is a multiple of 4: 4321 %
  // 4 and 321 % 4 are both 1.
  j.certificate_id = "cert-" + std::to_string(1000000000 + i % 1000) + "00000000000000";
  j.operation = "renew";
  j.status = "succeeded";
  j.stage = "completed";
  j.progress = 100;
  j.status_message = "Certificate issued successfully";
  j.run_at = base::Time::FromUnix(1700000000 + static_cast<int64_t>(i));
  j.started_at = j.run_at;
  j.finished_at = j.run_at.Add(std::chrono::seconds(40));
  // The nested result repeats names, times and three paths, which makes a job a bulky record and
  // so adds to what each change has to serialise.
  model::IssueResult r;
  r.contract_version = "1.0";
  r.job_id = j.id;
  r.status = "success";
  r.provider = "sectigo";
  r.provider_request_id = "req-" + std::to_string(i);
  r.common_name = "host" + std::to_string(i) + ".internal.example.com";
  r.sans = {r.common_name};
  r.renewal_before_days = 30;
  r.issued_at = j.finished_at;
  r.expires_at = j.finished_at.AddDays(90);
  r.certificate_path = "/var/lib/tarnwick/artifacts/" + r.common_name + "/certificate.pem";
  r.private_key_path = "/var/lib/tarnwick/artifacts/" + r.common_name + "/private-key.pem";
  r.csr_path = "/var/lib/tarnwick/artifacts/" + r.common_name + "/request.csr";
  j.result = r;
  j.created_at = j.run_at;
  j.updated_at = j.finished_at;
  return j;
}

model::Event Event(size_t i) {
  model::Event e;
  e.id = "evt-" + std::to_string(1000000000 + i) + "00000000000000";
  e.owner_id = "org-" + std::to_string(i % 4);
  e.type = "job.progress";
  // Wraps at 1000 as in Job, while the job id on the next line uses the full index, so event i
  // belongs to job i.
  e.certificate_id = "cert-" + std::to_string(1000000000 + i % 1000) + "00000000000000";
  e.job_id = "job-" + std::to_string(1000000000 + i) + "00000000000000";
  e.at = base::Time::FromUnix(1700000000 + static_cast<int64_t>(i), 987654321);
  e.data["stage"] = "waiting";
  e.data["percent"] = 50;
  e.data["message"] = "Waiting for certificate issuance";
  return e;
}

// Writes a state file of the given size directly (compact), as a starting point for Open.
void WriteState(const std::string& path, size_t certs, size_t jobs, size_t events) {
  bench::ControlState().Certificates(certs, Cert).Jobs(jobs, Job).Events(events, Event).Write(path);
}

// The same bytes replaced the repository's way (temporary file, flush, rename, directory flush),
// which isolates what serialising adds.
double AtomicReplace(const std::string& path, const std::string& data) {
  // The clock covers the entire replacement, so the gap between this figure and an operation's
  // latency is the work done outside the disk.
  auto t0 = Clock::now();
  auto st = base::ReplaceFileAtomic(path, data, 0600);
  if (!st) std::fprintf(stderr, "replace: %s\n", st.error().text().c_str());
  return Ms(Clock::now() - t0);
}

// The baseline: the same number of bytes written and flushed by a plain loop.
double PlainWrite(const std::string& path, const std::string& data) {
  // Started before the open, so creating or truncating the file and closing it count along with
  // the write and the flush.
  auto t0 = Clock::now();
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const char* p = data.data();
  size_t left = data.size();
  // write may accept fewer bytes than asked, so the pointer and the remainder advance by what was
  // taken: with 5,000,000 left and 3,000,000 accepted, the next call offers 2,000,000.
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n <= 0) break;
    p += n;
    left -= static_cast<size_t>(n);
  }
  ::fsync(fd);
  ::close(fd);
  return Ms(Clock::now() - t0);
}

// The process's peak resident memory in KiB (VmHWM, which starts afresh at exec).
long PeakRssKb() {
  auto status = base::ReadFile("/proc/self/status");
  if (!status) return 0;
  auto pos = status->find("VmHWM:");
  // Skips the six characters of "VmHWM:"; strtol then passes over the blanks and stops at the
  // unit, so "VmHWM:   12345 kB" gives 12345. A missing entry gives 0.
  return pos == std::string::npos ? 0 : std::strtol(status->c_str() + pos + 6, nullptr, 10);
}

// Child mode: open the file and report time and memory.
int OpenOnly(const std::string& path) {
  // The high-water mark never falls by itself, so the value before Open is the cost of starting
  // the process, and the later value minus this one is what Open added on top.
  long before = PeakRssKb();
  auto t0 = Clock::now();
  auto repo = repository::jsonfile::Repository::Open(path);
  double ms = Ms(Clock::now() - t0);
  if (!repo) {
    std::fprintf(stderr, "open: %s\n", repo.error().text().c_str());
    return 1;
  }
  long peak = PeakRssKb();
  // MeasureOpen parses this line with the same three fields in the same order: milliseconds, KiB
  // before, KiB at peak. The two formats must change together.
  std::printf("%.1f %ld %ld\n", ms, before, peak);
  return 0;
}

// Runs this same binary again in child mode, because the current process has already built a whole
// state in WriteState and its own peak would hide that of Open.
void MeasureOpen(const std::string& self, const std::string& path) {
  int fds[2];
  if (::pipe(fds) != 0) return;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The child's stdout becomes the pipe's write end, and its copy of the read end is closed. Its
  // stderr is left alone, so an error from OpenOnly still reaches the terminal.
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_addclose(&fa, fds[0]);
  std::string flag = "--open";
  // Gives the child an argc of 3 with "--open" in second place, the exact shape main tests for.
  char* argv[] = {self.data() ? const_cast<char*>(self.c_str()) : nullptr, flag.data(),
                  const_cast<char*>(path.c_str()), nullptr};
  pid_t pid;
  if (posix_spawn(&pid, self.c_str(), &fa, nullptr, argv, environ) != 0) return;
  ::close(fds[1]);
  // Zero-filled and read one byte short of its size, so the text is terminated for sscanf whatever
  // arrives.
  char buf[256] = {};
  // One read is enough for the child's single short line. The parent's write end has to be closed
  // by now: otherwise a child that exits without printing would leave this read waiting instead of
  // returning 0.
  ssize_t n = ::read(fds[0], buf, sizeof buf - 1);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  double ms = 0;
  long before = 0, peak = 0;
  // Prints only when all three numbers were parsed, so a failed child leaves out the line and the
  // benchmark goes on.
  if (n > 0 && std::sscanf(buf, "%lf %ld %ld", &ms, &before, &peak) == 3) {
    std::printf("  Open: %.1f ms, peak RSS %.1f MiB (%.1f MiB before Open, +%.1f MiB)\n", ms,
                peak / 1024.0, before / 1024.0, (peak - before) / 1024.0);
  }
}

void Run(const std::string& self, const std::string& dir, size_t certs, int reps) {
  std::string path = dir + "/control-" + std::to_string(certs) + ".json";
  std::string plain = dir + "/plain-" + std::to_string(certs) + ".bin";
  WriteState(path, certs, 10000, 10000);
  std::printf("%zu certificates, 10000 jobs, 10000 events\n", certs);
  // Has to come before the first change below, which rewrites the file in indented form; the child
  // thus opens the compact file as WriteState left it.
  if (certs == 10000) MeasureOpen(self, path);

  auto opened = repository::jsonfile::Repository::Open(path);
  if (!opened) {
    std::fprintf(stderr, "open: %s\n", opened.error().text().c_str());
    std::exit(1);
  }
  auto repo = *opened;
  base::Context ctx;
  // One change first, so the file holds its indented form.
  base::Discard(repo->AppendEvent(ctx, Event(10000)),
                "the change only puts the file in its indented form; the figures are taken after");
  // Taken after that change, so its size matches the indented file.
  std::string state = repo->EncodeState();
  std::printf("  state file: %.1f MiB\n", state.size() / 1048576.0);

  std::vector<double> encode;
  for (int i = 0; i < reps; ++i) {
    auto t0 = Clock::now();
    // Leaves the last encoding in state, which both baselines write from here on. The repository
    // gains some records during the operations, but few next to the 20,000 jobs and events, so the
    // byte counts stay close.
    state = repo->EncodeState();
    encode.push_back(Ms(Clock::now() - t0));
  }

  struct Op {
    const char* name;
    std::function<base::Status(int)> run;
  };
  // The indices keep the operations apart from the stored data: certificates continue after the
  // last one written, and events start at 20000, past the 10,000 in the file and the one appended
  // above. SaveJob instead reuses ids from the file.
  std::vector<Op> ops = {
      {"CreateCertificate",
       [&](int i) { return repo->CreateCertificate(ctx, Cert(certs + static_cast<size_t>(i))); }},
      {"SaveJob",
       [&](int i) {
         auto j = Job(static_cast<size_t>(i));
         // Differs from the text Job sets, so the saved record is really changed.
         j.status_message = "saved " + std::to_string(i);
         return repo->SaveJob(ctx, j);
       }},
      {"AppendEvent",
       [&](int i) { return repo->AppendEvent(ctx, Event(20000 + static_cast<size_t>(i))); }},
  };
  std::vector<double> all_ops, all_base, all_atomic;
  // Both ratios divide the operation's median by a baseline's: 30 ms against a plain write of 20
  // ms and a replacement of 24 ms prints 1.50 and 1.25.
  auto report = [](const char* name, double m, double b, double a) {
    std::printf(
        "  %-18s median %7.2f ms | plain write+fsync %7.2f ms, ratio %.2f"
        " | temp+fsync+rename+dir fsync %7.2f ms, ratio %.2f\n",
        name, m, b, m / b, a, m / a);
  };
  std::string replaced = dir + "/replaced-" + std::to_string(certs) + ".json";
  for (auto& op : ops) {
    std::vector<double> lat, base, atomic;
    // Each operation is followed at once by both baselines, so a slow spell of the disk falls on
    // all three series and largely cancels out in the ratios.
    for (int i = 0; i < reps; ++i) {
      auto t0 = Clock::now();
      auto st = op.run(i);
      // Recorded before the status check, so error handling stays out of the latency.
      lat.push_back(Ms(Clock::now() - t0));
      if (!st) {
        std::fprintf(stderr, "%s: %s\n", op.name, st.error().text().c_str());
        std::exit(1);
      }
      base.push_back(PlainWrite(plain, state));
      atomic.push_back(AtomicReplace(replaced, state));
    }
    // Pools the raw samples, so the closing line is the median of all 63 (or 45) latencies and not
    // an average of three medians.
    all_ops.insert(all_ops.end(), lat.begin(), lat.end());
    all_base.insert(all_base.end(), base.begin(), base.end());
    all_atomic.insert(all_atomic.end(), atomic.begin(), atomic.end());
    report(op.name, Median(lat), Median(base), Median(atomic));
  }
  report("all three", Median(all_ops), Median(all_base), Median(all_atomic));
  ::unlink(replaced.c_str());
  std::printf("  serialising alone (EncodeState): median %.2f ms\n", Median(encode));
  ::unlink(plain.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  // Must come before the directory handling: the child would otherwise take "--open" for a
  // directory and start the benchmark over.
  if (argc == 3 && std::string(argv[1]) == "--open") return OpenOnly(argv[2]);
  std::string dir;
  bool made = false;
  if (argc >= 2) {
    dir = argv[1];
  } else {
    // mkdtemp fills in the X characters in place, so it needs a writable array and not a string
    // literal.
    char tmpl[] = "/tmp/tw-bench-repo-XXXXXX";
    dir = ::mkdtemp(tmpl);
    made = true;
  }
  // Resolves to the path of the running binary, so the child can be started whatever argv[0] or
  // the working directory is.
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  Run(self, dir, 1000, 21);
  // Fewer repetitions because each one writes a larger file several times; the count stays odd for
  // Median.
  Run(self, dir, 10000, 15);
  // A directory named by the caller is kept along with its control files; Run has already deleted
  // the two baseline files.
  if (made) std::filesystem::remove_all(dir);
  return 0;
}
