// Issuance benchmarks, each compared with a baseline measured in the same run:
//  (a) RSA-4096 key plus CSR through our key generation against `openssl genrsa 4096` plus
//      `openssl req` (target: within 1.1 times OpenSSL's own tool);
//  (b) one whole engine issuance for a caller's CSR against the instant test connector (no key
//      generation; target: under 5 ms), beside a plain write, flush and rename of the same
//      certificate bytes.
// Usage: issuance_bench [runs] [directory]
//   runs: default 11, at least 10; directory: where the artifact root goes (default /tmp), for
//   example /dev/shm to see the cost without a disk flush.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "src/base/context.h"
#include "src/base/files.h"
#include "src/base/process.h"
#include "src/engine/engine.h"
#include "src/keymaterial/keymaterial.h"
#include "tests/testca/test_connector.h"

namespace tw = tarnwick;
using Clock = std::chrono::steady_clock;

namespace {

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double MsSince(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

bool RunTool(const std::vector<std::string>& argv) {
  tw::base::ProcessOptions o;
  o.argv = argv;
  auto r = tw::base::RunProcess(tw::base::Context().WithTimeout(std::chrono::minutes(5)), o);
  if (!r) {
    std::fprintf(stderr, "%s: %s\n", argv[0].c_str(), r.error().text().c_str());
    return false;
  }
  if (!r->success()) {
    std::fprintf(stderr, "%s: %s\n%s", argv[0].c_str(), r->ExitText().c_str(),
                 r->stderr_text.c_str());
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::max(10, std::atoi(argv[1])) : 11;
  std::string tmpl = std::string(argc > 2 ? argv[2] : "/tmp") + "/tw-issuance-bench-XXXXXX";
  if (!::mkdtemp(tmpl.data())) return 1;
  std::string dir = tmpl;
  const std::string cn = "bench.example.com";

  // (a) key and CSR generation, alternating ours and OpenSSL's tool so drift hits both alike.
  std::vector<double> ours, tool;
  for (int i = 0; i < runs; ++i) {
    auto t = Clock::now();
    auto g = tw::keymaterial::Generate(cn, {"www." + cn});
    ours.push_back(MsSince(t));
    if (!g) {
      std::fprintf(stderr, "generate: %s\n", g.error().text().c_str());
      return 1;
    }
    t = Clock::now();
    bool ok = RunTool({"openssl", "genrsa", "-out", dir + "/key.pem", "4096"}) &&
              RunTool({"openssl", "req", "-new", "-key", dir + "/key.pem", "-sha256", "-subj",
                       "/CN=" + cn, "-addext", "subjectAltName=DNS:" + cn + ",DNS:www." + cn,
                       "-out", dir + "/csr.pem"});
    tool.push_back(MsSince(t));
    if (!ok) return 1;
  }
  double m_ours = Median(ours), m_tool = Median(tool);
  std::printf("key+CSR (RSA-4096), %d runs each:\n", runs);
  std::printf("  ours                      median %9.1f ms\n", m_ours);
  std::printf("  openssl genrsa + req      median %9.1f ms\n", m_tool);
  std::printf("  ratio ours/openssl        %9.3f   (target <= 1.1)\n", m_ours / m_tool);

  // (b) one whole issuance for a caller's CSR, key generated once beforehand.
  auto key = tw::keymaterial::Generate(cn, {});
  if (!key) return 1;
  auto conn = std::make_shared<tw::testca::TestConnector>("bench");
  tw::engine::Engine engine;
  engine.Providers = {{"bench", conn}};
  engine.Artifacts.Root = dir + "/artifacts";
  tw::model::IssueRequest req;
  req.job_id = "job-bench";
  req.common_name = cn;
  req.provider = "bench";
  req.csr_pem = key->CSRPEM;
  int issues = std::max(50, runs * 5);
  std::vector<double> issue_ms, baseline_ms;
  std::string cert_bytes;
  for (int i = 0; i < issues; ++i) {
    auto t = Clock::now();
    auto r = engine.IssueWithProgress({}, req);
    issue_ms.push_back(MsSince(t));
    if (!r) {
      std::fprintf(stderr, "issue: %s\n", r.error().text().c_str());
      return 1;
    }
    if (cert_bytes.empty()) cert_bytes = *tw::base::ReadFile(r->certificate_path);
    // Baseline: the same bytes written, flushed and renamed into place, nothing else.
    t = Clock::now();
    auto st = tw::base::ReplaceFileAtomic(dir + "/baseline.pem", cert_bytes, 0644);
    baseline_ms.push_back(MsSince(t));
    if (!st) return 1;
  }
  double m_issue = Median(issue_ms), m_base = Median(baseline_ms);
  std::printf("engine issuance for a caller's CSR (instant test connector), %d runs, in %s:\n",
              issues, dir.c_str());
  std::printf("  whole issuance            median %9.3f ms   (target < 5 ms)\n", m_issue);
  std::printf("  baseline write+fsync+rename median %7.3f ms\n", m_base);
  std::printf("  ratio issuance/baseline   %9.2f\n", m_issue / m_base);

  std::filesystem::remove_all(dir);
  return 0;
}
