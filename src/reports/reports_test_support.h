// Shared pieces of the report tests: the real tools that read the outputs, a recording notifier,
// and sources backed by real stores in a temporary directory.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "src/base/json.h"
#include "src/base/process.h"
#include "src/identity/store.h"
#include "src/notify/sender.h"
#include "src/reports/generate.h"
#include "src/repository/jsonfile/repository.h"
#include "tests/support/testsupport.h"

namespace tarnwick::reports::testing {

struct ToolResult {
  // Stays at -1 when the tool could not be run, so a comparison with 0 fails.
  int exit_code = -1;
  std::string out;
};

// Error output is merged into the text so that a failed check can print the tool's complaint. If
// the process cannot be run, the error text takes the place of the output.
inline ToolResult RunTool(std::vector<std::string> argv) {
  base::ProcessOptions o;
  o.argv = std::move(argv);
  o.combine_output = true;
  auto r = base::RunProcess(base::Context::Background().WithTimeout(std::chrono::seconds(60)), o);
  if (!r) return {-1, r.error().text()};
  return {r->exit_code, r->stdout_text};
}

// The records of a CSV file as Python's csv module reads them.
inline std::vector<std::vector<std::string>> PythonCSV(const std::string& path) {
  // The script hands the records over as JSON, which keeps commas, quotes and line breaks inside
  // cells intact. With newline='' the csv module sees the line endings unchanged.
  auto r = RunTool({"python3", "-c",
                    "import csv,json,sys\n"
                    "with open(sys.argv[1], newline='', encoding='utf-8') as f:\n"
                    "  print(json.dumps(list(csv.reader(f))))",
                    path});
  EXPECT_EQ(r.exit_code, 0) << r.out;
  auto parsed = base::json::DecodeLenient<std::vector<std::vector<std::string>>>(r.out);
  EXPECT_TRUE(parsed) << r.out;
  // A failed read gives no records, so callers should assert the count before they index.
  return parsed ? *parsed : std::vector<std::vector<std::string>>{};
}

// Stands in for the mail service. All three send methods end in SendTo, which records the message
// before it decides on failure, so refused mails are counted too.
class RecordingNotifier final : public notify::notificationSender {
 public:
  struct Mail {
    std::vector<std::string> to;
    std::string subject, body;
  };
  base::Status Send(const std::string& s, const std::string& b) override {
    return SendTo({}, s, b);
  }
  // The first argument is ignored: repeated calls with the same value are each recorded.
  base::Status SendOnce(const std::string&, const std::string& s, const std::string& b) override {
    return SendTo({}, s, b);
  }
  base::Status SendTo(const std::vector<std::string>& to, const std::string& s,
                      const std::string& b) override {
    std::lock_guard l(mu);
    mails.push_back({to, s, b});
    if (!fail_with.empty()) return base::Error(fail_with);
    return {};
  }
  size_t Count() {
    // Takes the same lock as SendTo; code that reads mails directly must do so when no send is
    // running.
    std::lock_guard l(mu);
    return mails.size();
  }
  std::mutex mu;
  std::vector<Mail> mails;
  // While this is not empty, each send returns it as its error.
  std::string fail_with;
};

// Real control repository and identity store under a temporary directory, a fake clock and a
// recording notifier.
class ReportFixture : public ::testing::Test {
 protected:
  // A failed ASSERT returns early and leaves the later sources unset. The tests may replace
  // entries of src afterwards, as the delivery test does with the notifier.
  void SetUp() override {
    auto repo = repository::jsonfile::Repository::Open(dir / "state.json");
    ASSERT_TRUE(repo) << repo.error().text();
    repository = *repo;
    auto store = identity::Store::OpenStore(dir / "vendor-state.json");
    ASSERT_TRUE(store) << store.error().text();
    identity = *store;
    notifier = std::make_shared<RecordingNotifier>();
    src.repository = repository;
    src.identity = identity;
    src.notifier = notifier;
    src.clock = clock;
    src.output_dir = dir / "reports";
  }

  void AddCertificate(model::Certificate c) {
    // The counter is shared by all tests in the process, so ids do not restart per test and should
    // not be expected by value. Starting at 100000 keeps them equally long, so text order matches
    // creation order.
    static int n = 0;
    if (c.id.empty()) c.id = "cert-" + std::to_string(100000 + n++);
    if (c.owner_id.empty()) c.owner_id = "org-a";
    if (c.status.empty()) c.status = "active";
    ASSERT_TRUE(repository->CreateCertificate(base::Context::Background(), c));
  }

  // Leaves the filters and recipients empty: no certificate is filtered out by them, and no mail
  // is due until a test adds recipients.
  ReportDefinition Definition(std::string type) {
    ReportDefinition d;
    d.id = "report-1";
    d.organisation_id = "org-a";
    d.name = "Estate";
    d.type = std::move(type);
    d.email_format = "executive";
    return d;
  }

  // Declared before the stores and therefore destroyed after them, since members are destroyed in
  // reverse order.
  tarnwick::testing::TempDir dir;
  // Stands at 2025-03-01 08:00:00, the moment on which expected summaries and history ids are
  // based.
  std::shared_ptr<base::FakeClock> clock =
      std::make_shared<base::FakeClock>(base::Time::FromCivil(2025, 3, 1, 8, 0, 0));
  std::shared_ptr<repository::jsonfile::Repository> repository;
  std::shared_ptr<identity::Store> identity;
  std::shared_ptr<RecordingNotifier> notifier;
  Sources src;
};

}  // namespace tarnwick::reports::testing
