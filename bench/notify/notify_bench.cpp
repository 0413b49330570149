// Cost of one mail through our SMTP transport next to Python's smtplib, both to the same local
// aiosmtpd listener (STARTTLS required, AUTH PLAIN after TLS), one connection per mail.
//
// It sends 100 mails through the notification service's SMTP transport and then the same 100
// messages with smtplib (a Python loop timing each mail itself, so the interpreter's start is
// not counted), and prints the median, the 90th percentile and the total of each. The server's
// own work is in both; the difference is the client's.
//
// Usage: bench_notify [count]   (default 100)
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "src/base/process.h"
#include "src/notify/notify.h"
#include "src/notify/transports.h"
#include "tests/e2e/notify/local_smtpd.h"

namespace {

using namespace tarnwick;  // NOLINT
using Clock = std::chrono::steady_clock;

struct Figures {
  double median_ms, p90_ms, total_ms;
};

Figures figures(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  double total = 0;
  for (double m : ms) total += m;
  if (ms.empty()) return {0, 0, 0};
  return {ms[ms.size() / 2], ms[ms.size() * 9 / 10], total};
}

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::atoi(argv[1]) : 100;
  testing::LocalSMTPD smtpd({"starttls"});
  if (!smtpd.ok()) {
    std::fprintf(stderr, "%s\n", smtpd.failure().c_str());
    return 1;
  }
  ::setenv("SSL_CERT_FILE", smtpd.ca_file().c_str(), 1);

  notify::Config cfg;
  cfg.Enabled = true;
  cfg.Provider = "custom_smtp";
  cfg.Host = "localhost";
  cfg.Port = smtpd.port("starttls");
  cfg.Security = "starttls";
  cfg.Username = testing::LocalSMTPD::kUser;
  cfg.Password = testing::LocalSMTPD::kPassword;
  cfg.From = "tarnwick@example.org";
  cfg.Recipients = {"ops@example.org"};
  const std::string subject = "Tarnwick: Certificate expires in 7 day(s) - www.example.org";
  const std::string body =
      "Certificate: www.example.org\nExpires: 2026-12-22T10:00:00Z\nDays remaining: 7\n"
      "Target: web-1\nProvider: letsencrypt\n";
  notify::smtpSender sender(cfg);

  std::vector<double> ours;
  for (int i = 0; i < count; ++i) {
    auto start = Clock::now();
    auto st = sender.Send(subject, body);
    ours.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    if (!st) {
      std::fprintf(stderr, "send: %s\n", st.error().text().c_str());
      return 1;
    }
  }

  testing::TempDir dir;
  const std::string message =
      dir.Write("message.eml", notify::messageText(cfg.From, cfg.Recipients, subject, body));
  base::ProcessOptions p;
  p.argv = {"/usr/bin/python3",
            std::string(TARNWICK_SOURCE_DIR) + "/bench/notify/smtplib_baseline.py",
            "localhost",
            std::to_string(cfg.Port),
            smtpd.ca_file(),
            cfg.Username,
            cfg.Password,
            std::to_string(count),
            message};
  auto run = base::RunProcess(base::Context(), p);
  if (!run || run->exit_code != 0) {
    std::fprintf(stderr, "smtplib baseline failed: %s\n",
                 run ? run->stderr_text.c_str() : run.error().text().c_str());
    return 1;
  }
  std::vector<double> baseline;
  std::istringstream in(run->stdout_text);
  for (double s; in >> s;) baseline.push_back(s * 1000);

  const auto a = figures(ours), b = figures(baseline);
  std::printf("%d mails, STARTTLS + AUTH PLAIN to aiosmtpd on loopback, one connection each\n",
              count);
  std::printf("%-22s %10s %10s %12s\n", "client", "median ms", "p90 ms", "total ms");
  std::printf("%-22s %10.2f %10.2f %12.1f\n", "smtpSender", a.median_ms, a.p90_ms, a.total_ms);
  std::printf("%-22s %10.2f %10.2f %12.1f\n", "python smtplib", b.median_ms, b.p90_ms, b.total_ms);
  std::printf("ratio (ours / smtplib, median): %.2f\n",
              b.median_ms > 0 ? a.median_ms / b.median_ms : 0);
  return (int(ours.size()) == count && int(baseline.size()) == count) ? 0 : 1;
}
