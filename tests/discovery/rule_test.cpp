// tarnwick_test()'s skip rule, run for real: a small project registers probe_cases.cpp with it,
// builds it and runs CTest, which must report the cases of a suite whose set-up failed as failed
// (not skipped), a skip without a reason as failed, and only a skip that says why as skipped.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <sstream>

#include "src/base/files.h"
#include "src/base/process.h"
#include "tests/support/testsupport.h"

namespace tarnwick::testing {
namespace {

base::ProcessResult run(const std::vector<std::string>& argv) {
  base::ProcessOptions o;
  o.argv = argv;
  o.combine_output = true;
  auto r = base::RunProcess(base::Context().WithTimeout(std::chrono::minutes(8)), o);
  EXPECT_TRUE(r) << r.error().text();
  return r ? *r : base::ProcessResult{};
}

TEST(DiscoveryRule, FailedSetUpFailsAndOnlyAReasonedSkipSkips) {
  TempDir dir;
  const std::string src = TARNWICK_SOURCE_DIR;
  dir.Write("project/CMakeLists.txt",
            "cmake_minimum_required(VERSION 3.25)\nproject(probe CXX)\n"
            "set(CMAKE_CXX_STANDARD 23)\nfind_package(GTest REQUIRED)\nenable_testing()\n"
            "set(TARNWICK_TESTS ON)\ninclude(" +
                src + "/cmake/TarnwickTest.cmake)\ntarnwick_test(probe SOURCES " + src +
                "/tests/discovery/probe_cases.cpp)\n",
            0644);
  auto configure = run({"cmake", "-S", dir / "project", "-B", dir / "build", "-G", "Ninja"});
  ASSERT_TRUE(configure.success()) << configure.stdout_text;
  auto build = run({"cmake", "--build", dir / "build"});
  ASSERT_TRUE(build.success()) << build.stdout_text;

  auto ctest = run({"ctest", "--test-dir", dir / "build"});
  EXPECT_FALSE(ctest.success()) << ctest.stdout_text;
  // "1/4 Test #1: FailingSetUp.Case .......***Failed    0.01 sec"
  std::map<std::string, std::string> outcome;
  std::istringstream lines(ctest.stdout_text);
  const std::regex row(R"(Test +#\d+: (\S+) \.+ *(\*\*\*)?(Passed|Failed|Skipped|\w+))");
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (std::regex_search(line, m, row)) outcome[m[1]] = m[3];
  }
  EXPECT_EQ(outcome, (std::map<std::string, std::string>{{"FailingSetUp.Case", "Failed"},
                                                         {"Passes.Plainly", "Passed"},
                                                         {"Skips.WithReason", "Skipped"},
                                                         {"Skips.WithoutReason", "Failed"}}))
      << ctest.stdout_text;
}

}  // namespace
}  // namespace tarnwick::testing
