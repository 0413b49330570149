// Linked into every test binary (tarnwick_test()): CTest reports a case as skipped when its output
// holds GoogleTest's "[  SKIPPED ]" line. GoogleTest prints that line for a case that skipped
// itself, but also for every case of a suite whose SetUpTestSuite failed, and for a GTEST_SKIP()
// that gives no reason. This result printer, put in place of GoogleTest's own before main runs,
// prints such a case as "[  FAILED  ]" instead, and a skip without a reason also ends the program
// with status 1 (a failed set-up does already), so that only a skip that says why is one.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

using ::testing::TestEventListener;
using ::testing::TestInfo;
using ::testing::TestPartResult;
using ::testing::TestResult;
using ::testing::TestSuite;
using ::testing::UnitTest;

bool saysWhy(const TestResult& result) {
  for (int i = 0; i < result.total_part_count(); ++i) {
    const TestPartResult& part = result.GetTestPartResult(i);
    if (part.skipped() && part.message() && *part.message() != '\0') return true;
  }
  return false;
}

class SkipRule : public TestEventListener {
 public:
  explicit SkipRule(TestEventListener* inner) : inner_(inner) {}

  void OnTestProgramStart(const UnitTest& u) override { inner_->OnTestProgramStart(u); }
  void OnTestIterationStart(const UnitTest& u, int i) override {
    inner_->OnTestIterationStart(u, i);
  }
  void OnEnvironmentsSetUpStart(const UnitTest& u) override { inner_->OnEnvironmentsSetUpStart(u); }
  void OnEnvironmentsSetUpEnd(const UnitTest& u) override { inner_->OnEnvironmentsSetUpEnd(u); }
  void OnTestSuiteStart(const TestSuite& s) override { inner_->OnTestSuiteStart(s); }
#ifndef GTEST_REMOVE_LEGACY_TEST_CASEAPI_
  void OnTestCaseStart(const ::testing::TestCase& s) override { inner_->OnTestCaseStart(s); }
  void OnTestCaseEnd(const ::testing::TestCase& s) override { inner_->OnTestCaseEnd(s); }
#endif
  void OnTestStart(const TestInfo& t) override { inner_->OnTestStart(t); }
  void OnTestDisabled(const TestInfo& t) override { inner_->OnTestDisabled(t); }
  void OnTestPartResult(const TestPartResult& r) override { inner_->OnTestPartResult(r); }
  void OnTestSuiteEnd(const TestSuite& s) override { inner_->OnTestSuiteEnd(s); }
  void OnEnvironmentsTearDownStart(const UnitTest& u) override {
    inner_->OnEnvironmentsTearDownStart(u);
  }
  void OnEnvironmentsTearDownEnd(const UnitTest& u) override {
    inner_->OnEnvironmentsTearDownEnd(u);
  }

  void OnTestEnd(const TestInfo& t) override {
    const TestSuite* suite = UnitTest::GetInstance()->current_test_suite();
    if (!t.result()->Skipped() || !suite) return inner_->OnTestEnd(t);
    std::string why;
    if (suite->ad_hoc_test_result().Failed())
      why = "not run: the set-up of its suite failed";
    else if (!saysWhy(*t.result()) && !saysWhy(suite->ad_hoc_test_result()))
      why = "skipped without saying why", reasonless_ = true;
    if (why.empty()) return inner_->OnTestEnd(t);
    const std::string name = std::string(t.test_suite_name()) + "." + t.name();
    std::printf("[  FAILED  ] %s (%s)\n", name.c_str(), why.c_str());
    std::fflush(stdout);
    not_run_.push_back(name);
  }

  void OnTestIterationEnd(const UnitTest& u, int i) override {
    if (not_run_.empty()) return inner_->OnTestIterationEnd(u, i);
    // GoogleTest's summary would list these cases as skipped.
    std::printf("[==========] %d tests ran.\n", u.test_to_run_count());
    std::printf("[  PASSED  ] %d tests.\n", u.successful_test_count());
    for (const auto& name : not_run_) std::printf("[  FAILED  ] %s\n", name.c_str());
    for (int s = 0; s < u.total_test_suite_count(); ++s) {
      const TestSuite& suite = *u.GetTestSuite(s);
      for (int t = 0; t < suite.total_test_count(); ++t) {
        const TestInfo& info = *suite.GetTestInfo(t);
        if (info.should_run() && info.result()->Failed())
          std::printf("[  FAILED  ] %s.%s\n", suite.name(), info.name());
      }
    }
    std::fflush(stdout);
  }

  void OnTestProgramEnd(const UnitTest& u) override {
    inner_->OnTestProgramEnd(u);
    if (reasonless_) std::exit(1);
  }

 private:
  std::unique_ptr<TestEventListener> inner_;
  std::vector<std::string> not_run_;
  bool reasonless_ = false;
};

const bool installed = [] {
  auto& listeners = UnitTest::GetInstance()->listeners();
  if (TestEventListener* printer = listeners.Release(listeners.default_result_printer()))
    listeners.Append(new SkipRule(printer));
  return true;
}();

}  // namespace
