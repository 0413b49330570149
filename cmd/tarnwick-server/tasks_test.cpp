/*
 * Tests the passes directly with fixed inputs, and base::runPeriodic on real threads with periods
 * of a few milliseconds. A recording mailer and a canned health checker stand in for the outside
 * world, while the expiry and control-loop passes use real stores in a temporary directory. The
 * expiry tests pass a fixed time, so their day counts, bands and keys don't depend on the day they
 * run.
 */
#include "cmd/tarnwick-server/tasks.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "src/repository/jsonfile/repository.h"
#include "tests/support/testsupport.h"

namespace tarnwick::server {
namespace {

using namespace std::chrono_literals;

struct Mail {
  std::string key, subject, body;
};

// Records mails in the order they are accepted. SendOnce treats the recorded keys as its memory of
// what was sent, so one instance must be kept across passes for repeats to be dropped.
class FakeMailer : public notify::notificationSender {
 public:
  base::Status Send(const std::string& subject, const std::string& body) override {
    std::lock_guard l(mu);
    // Keyless mails are stored with an empty key and are recorded even though the call reports an
    // error, so a test can count attempts.
    sent.push_back({"", subject, body});
    return base::Error("transport down");  // the task ignores it
  }
  base::Status SendOnce(const std::string& key, const std::string& subject,
                        const std::string& body) override {
    std::lock_guard l(mu);
    // The failure comes before anything is recorded, so the same key is accepted on the next call.
    // The flag clears itself, which limits the failure to one mail.
    if (fail_once) {
      fail_once = false;
      return base::Error("transport down");
    }
    for (const auto& m : sent)
      if (m.key == key) return {};
    sent.push_back({key, subject, body});
    return {};
  }
  base::Status SendTo(const std::vector<std::string>&, const std::string&,
                      const std::string&) override {
    return {};
  }
  std::mutex mu;
  bool fail_once = false;
  std::vector<Mail> sent;
};

// Returns the prepared results unchanged and keeps the timeout it was given, which doubles as
// evidence that a check ran.
class FakeTargets : public targets::TargetHealthChecker {
 public:
  std::vector<targets::TargetHealthResult> CheckAllHealth(
      const base::Context&, std::chrono::nanoseconds per_check) override {
    timeout = per_check;
    return results;
  }
  std::vector<targets::TargetHealthResult> results;
  std::chrono::nanoseconds timeout{};
};

TEST(TargetHealth, MailsOnlyFreshFailures) {
  FakeTargets targets;
  // Each row is the id, the new status, the message and the previous status. Only web-1 and web-4
  // have just turned failed: web-2 was down before and web-3 has recovered.
  targets.results = {{"web-1", "failed", "ssh: connection refused", "healthy"},
                     {"web-2", "failed", "still down", "failed"},
                     {"web-3", "healthy", "ok", "failed"},
                     {"web-4", "failed", "never seen", ""}};
  FakeMailer mailer;
  targetHealthPass(base::Context(), targets, &mailer, true);
  EXPECT_EQ(targets.timeout, 20s);
  ASSERT_EQ(mailer.sent.size(), 2u);
  EXPECT_EQ(mailer.sent[0].subject, "Tarnwick target unavailable: web-1");
  EXPECT_EQ(mailer.sent[0].body,
            "Deployment target web-1 failed its management-channel health check.\n\nssh: "
            "connection refused\n\nCheck the target from Deployment targets in Tarnwick.");
  EXPECT_EQ(mailer.sent[1].subject, "Tarnwick target unavailable: web-4");
  // Without the switch or without a mailer the checks still run and nothing is sent.
  FakeMailer quiet;
  // Clearing the recorded timeout makes the later 20s expectation depend on the calls below and
  // not on the first pass.
  targets.timeout = {};
  targetHealthPass(base::Context(), targets, &quiet, false);
  targetHealthPass(base::Context(), targets, nullptr, true);
  EXPECT_EQ(targets.timeout, 20s);
  EXPECT_TRUE(quiet.sent.empty());
}

// The owner is org-1 unless a test changes it; the expiry pass finds a certificate through the
// organisation that owns it.
model::Certificate Cert(std::string id, std::string cn, base::Time expires) {
  model::Certificate c;
  c.id = std::move(id);
  c.owner_id = "org-1";
  c.common_name = std::move(cn);
  c.expires_at = expires;
  c.target = "web-1";
  c.provider = "letsencrypt";
  return c;
}

TEST(Expiry, BandsKeysAndTexts) {
  const base::Time now = base::Time::FromCivil(2025, 1, 10, 12, 0, 0);
  auto in = [&](std::chrono::nanoseconds d) { return now.Add(d); };
  // One row per band edge, given as the time left at noon on 10 January. The 30 days 20 hours row
  // is still mailed because the part day is dropped, while 31 days is past the widest band.
  struct Case {
    std::chrono::nanoseconds left;
    std::string key_suffix;  // empty: no mail
    std::string subject;
  } cases[] = {
      {31 * 24h, "", ""},
      {30 * 24h + 20h, ":30", "Tarnwick: Certificate expires in 30 day(s) - a.example"},
      {20 * 24h, ":30", "Tarnwick: Certificate expires in 20 day(s) - a.example"},
      {7 * 24h, ":7", "Tarnwick: Certificate expires in 7 day(s) - a.example"},
      {6 * 24h + 23h, ":7", "Tarnwick: Certificate expires in 6 day(s) - a.example"},
      {-20h, ":0", "Tarnwick: Certificate expires in 0 day(s) - a.example"},
      {-30h, ":0", "Tarnwick: Certificate expired - a.example"},
  };
  for (const auto& c : cases) {
    auto cert = Cert("cert-1", "a.example", in(c.left));
    auto mail = expiryMailFor(cert, now);
    if (c.key_suffix.empty()) {
      EXPECT_FALSE(mail) << c.left.count();
      continue;
    }
    ASSERT_TRUE(mail) << c.left.count();
    // The date in the key is worked out from the certificate's own expiry, so the table needs to
    // hold only the band suffix.
    const auto civil = cert.expires_at.UTC();
    EXPECT_EQ(mail->key, fmt::format("cert:cert-1:expiry:{:04d}{:02d}{:02d}{}", civil.year,
                                     civil.month, civil.day, c.key_suffix));
    EXPECT_EQ(mail->subject, c.subject);
  }
  // The last argument adds a fraction of a second, which must not show in the body's expiry time.
  // The time left is just over 7 days and truncates to 7.
  auto cert = Cert("cert-2", "b.example", base::Time::FromCivil(2025, 1, 17, 12, 0, 0, 500));
  auto mail = expiryMailFor(cert, now);
  ASSERT_TRUE(mail);
  EXPECT_EQ(mail->key, "cert:cert-2:expiry:20250117:7");
  EXPECT_EQ(mail->body,
            "Certificate: b.example\nExpires: 2025-01-17T12:00:00Z\nDays remaining: 7\nTarget: "
            "web-1\nProvider: letsencrypt\n");
  // A default-constructed time stands for no expiry and must give no mail, not one for a
  // certificate long expired.
  EXPECT_FALSE(expiryMailFor(Cert("cert-3", "never.example", base::Time()), now));
}

TEST(Expiry, PassMailsOncePerBandAcrossOrganisations) {
  testing::TempDir dir;
  auto store = identity::Store::OpenStore(dir / "identity.json");
  ASSERT_TRUE(store);
  ASSERT_TRUE((*store)->Update([](identity::State& s) {
    s.organisations = {{.id = "org-1", .name = "One"}, {.id = "org-2", .name = "Two"}};
    return base::Status{};
  }));
  auto repo = repository::jsonfile::Repository::Open(dir / "control.json");
  ASSERT_TRUE(repo) << repo.error().text();
  const base::Time now = base::Time::FromCivil(2025, 1, 10, 12, 0, 0);
  base::Context ctx;
  // With 10 days left cert-1 falls in band 14, and cert-2, two days past expiry, in band 0
  // although it is revoked. The 90 days of cert-3 and the missing expiry of cert-4 give no mail.
  auto c1 = Cert("cert-1", "a.example", now.Add(10 * 24h));
  auto c2 = Cert("cert-2", "b.example", now.Add(-48h));
  c2.owner_id = "org-2";
  c2.status = "revoked";
  auto c3 = Cert("cert-3", "c.example", now.Add(90 * 24h));
  auto c4 = Cert("cert-4", "d.example", base::Time());
  for (const auto& c : {c1, c2, c3, c4}) ASSERT_TRUE((*repo)->CreateCertificate(ctx, c));

  FakeMailer mailer;
  notificationPass(ctx, mailer, **store, **repo, false, now);
  EXPECT_TRUE(mailer.sent.empty());  // expiry mails switched off
  mailer.fail_once = true;           // the first send fails and is tried again next pass
  notificationPass(ctx, mailer, **store, **repo, true, now);
  notificationPass(ctx, mailer, **store, **repo, true, now);
  // An hour later cert-1 has 9 whole days left, still band 14, so its key is unchanged and nothing
  // is added.
  notificationPass(ctx, mailer, **store, **repo, true, now.Add(1h));
  // The failed first mail of cert-1 went out on the second pass, after cert-2's.
  ASSERT_EQ(mailer.sent.size(), 2u);
  EXPECT_EQ(mailer.sent[0].key, "cert:cert-2:expiry:20250108:0");
  EXPECT_EQ(mailer.sent[0].subject, "Tarnwick: Certificate expired - b.example");
  EXPECT_EQ(mailer.sent[1].key, "cert:cert-1:expiry:20250120:14");
  // Four days later the certificate enters the 7-day band.
  notificationPass(ctx, mailer, **store, **repo, true, now.Add(4 * 24h));
  ASSERT_EQ(mailer.sent.size(), 3u);
  EXPECT_EQ(mailer.sent[2].key, "cert:cert-1:expiry:20250120:7");
}

TEST(Periodic, RunsAtOnceAndStopsWithItsContext) {
  for (bool before : {false, true}) {
    std::atomic<int> passes{0};
    {
      auto t = base::startTask([&](const base::Context& ctx) {
        base::runPeriodic(ctx, 5ms, before, [&] {
          // The second pass throws, so reaching four passes shows that an exception ends neither
          // the loop nor the thread.
          if (++passes == 2) throw std::runtime_error("dropped");
        });
      });
      while (passes.load() < 4) std::this_thread::sleep_for(1ms);
    }  // the thread is asked to stop and joined here
    // The count is taken after the join. The 20 ms wait spans four periods, long enough for a pass
    // still running to show up.
    int ended = passes.load();
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(passes.load(), ended);
  }
}

TEST(Periodic, OverrunningPassesFollowEachOther) {
  // Each pass takes longer than the period: passes still follow one another, none is lost to
  // the missed ticks.
  std::atomic<int> passes{0};
  {
    // If overrunning stopped the passes, the wait below would not end; the count after the join
    // only confirms it.
    auto t = base::startTask([&](const base::Context& ctx) {
      base::runPeriodic(ctx, 1ms, false, [&] {
        ++passes;
        std::this_thread::sleep_for(5ms);
      });
    });
    while (passes.load() < 5) std::this_thread::sleep_for(1ms);
  }
  EXPECT_GE(passes.load(), 5);
}

TEST(ControlLoop, PassOverAnEmptyRepository) {
  testing::TempDir dir;
  auto repo = repository::jsonfile::Repository::Open(dir / "control.json");
  ASSERT_TRUE(repo);
  auto svc = std::make_shared<control::Service>();
  // Only the repository is set, which is enough here because there are no schedules or jobs to act
  // on.
  svc->Repository = *repo;
  std::atomic<bool> done{false};
  {
    auto t = base::startTask([&](const base::Context& ctx) {
      // The default stop token has no source and never reports a stop, so the pass goes through
      // both of its steps.
      controlPass(ctx, *svc);
      done = true;
    });
  }
  // Read after the task's scope has closed, so the flag tells whether controlPass returned.
  EXPECT_TRUE(done.load());
}

}  // namespace
}  // namespace tarnwick::server
