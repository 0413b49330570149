// The developer's commands without a real package manager: scripts/deps against stand-ins for
// apt-get, dpkg-query, systemctl and service on the search path, and tarnwick-server's refusal of
// arguments.
#include <gtest/gtest.h>

#include <filesystem>

#include "src/base/files.h"
#include "src/base/strings.h"
#include "tests/support/testsupport.h"

namespace tarnwick::testing {
namespace {

using namespace std::chrono_literals;

// Every package is missing; each program called is written to calls.log.
const char* kLogStub =
    "#!/bin/sh\necho \"$(basename \"$0\") $*\" >>\"$(dirname \"$0\")/calls.log\"\n";

struct DepsRun {
  int status = -1;
  std::string output;
  std::vector<std::string> calls;
  std::string installed;  // the arguments of "apt-get install"
};

DepsRun runDeps(const std::vector<std::string>& args, const std::string& ci) {
  TempDir stubs;
  for (const char* name : {"apt-get", "systemctl", "service", "debconf-set-selections", "npm"})
    stubs.Write(name, kLogStub, 0755);
  stubs.Write("dpkg-query", "#!/bin/sh\nexit 1\n", 0755);
  stubs.Write("node", "#!/bin/sh\nexit 0\n", 0755);
  std::vector<std::string> argv = {std::string(TARNWICK_SOURCE_DIR) + "/scripts/deps"};
  argv.insert(argv.end(), args.begin(), args.end());
  Child deps(argv, std::map<std::string, std::string>{{"PATH", stubs.path() + ":/usr/bin:/bin"},
                                                      {"CI", ci}});
  DepsRun r;
  r.status = deps.Wait(60s);
  r.output = deps.Output();
  for (auto& line : base::Split(base::ReadFile(stubs / "calls.log").value_or(""), "\n")) {
    if (line.empty()) continue;
    if (base::HasPrefix(line, "apt-get install ")) r.installed = " " + line + " ";
    r.calls.push_back(line);
  }
  return r;
}

TEST(DepsScript, StopsNoServiceAndBuildsWithTheBuildSetOnly) {
  struct Case {
    std::vector<std::string> args;
    std::string ci;
    std::vector<std::string> installs, leaves_out, stops;
  } cases[] = {
      // The build on a server: compilers and libraries, none of the test peers.
      {{"--build"},
       "",
       {"cmake", "ninja-build", "libboost1.81-dev", "libssl-dev", "dpkg-dev", "file"},
       {"nginx", "pebble", "slapd", "chromium", "openjdk-17-jre-headless", "openssh-server",
        "libgtest-dev", "nodejs"},
       {}},
      {{"--build"}, "true", {"cmake"}, {"nginx"}, {}},
      // The full set for the tests: the peers too, and still nothing stopped.
      {{}, "", {"cmake", "nginx", "pebble", "slapd", "openssh-server", "chromium"}, {}, {}},
      // Only on CI are the daemons this run installed stopped again, never disabled.
      {{},
       "true",
       {"nginx"},
       {},
       {"systemctl stop nginx", "systemctl stop ssh", "systemctl stop slapd"}},
  };
  for (const auto& c : cases) {
    const std::string what = "deps " + base::Join(c.args, " ") + " CI=" + c.ci;
    auto r = runDeps(c.args, c.ci);
    ASSERT_EQ(r.status, 0) << what << "\n" << r.output;
    for (const auto& p : c.installs)
      EXPECT_NE(r.installed.find(" " + p + " "), std::string::npos) << what << ": " << p;
    for (const auto& p : c.leaves_out)
      EXPECT_EQ(r.installed.find(" " + p + " "), std::string::npos) << what << ": " << p;
    std::vector<std::string> service_calls;
    for (const auto& call : r.calls)
      if (base::HasPrefix(call, "systemctl ") || base::HasPrefix(call, "service "))
        service_calls.push_back(call);
    EXPECT_EQ(service_calls, c.stops) << what;
    // The npm packages are the tests' too.
    if (!c.args.empty())
      for (const auto& call : r.calls) EXPECT_FALSE(base::HasPrefix(call, "npm ")) << what;
  }
  EXPECT_EQ(runDeps({"--tests"}, "").status, 2);
}

TEST(ServerArguments, AnyArgumentIsRefusedBeforeAnythingIsOpened) {
  TempDir dir;
  const int port = FreePort();
  dir.Write("root/etc/tarnwick/config.json",
            R"({"artifact_root":"/var/lib/tarnwick/artifacts",)"
            R"("control_state_path":"/var/lib/tarnwick/control-state.json",)"
            R"("vendor_portal":{"enabled":true,"listen":"127.0.0.1:)" +
                std::to_string(port) +
                R"(","state_path":"/var/lib/tarnwick/identity-state.json"}})",
            0600);
  for (const char* arg : {"--version", "--help", "-h", "serve"}) {
    // In a private root: a server that took the argument for nothing would open the fixed paths.
    Child server(
        {std::string(TARNWICK_SOURCE_DIR) + "/scripts/private-root", dir / "root",
         TARNWICK_BINARY_DIR "/cmd/tarnwick-server/tarnwick-server", arg},
        std::map<std::string, std::string>{{"TARNWICK_CONFIG", "/etc/tarnwick/config.json"}});
    EXPECT_EQ(server.Wait(30s), 2) << arg << "\n" << server.Output();
    EXPECT_TRUE(base::HasPrefix(server.Output(), "usage: tarnwick-server ")) << server.Output();
    EXPECT_FALSE(std::filesystem::exists(dir / "root/var/lib/tarnwick")) << arg;
  }
}

}  // namespace
}  // namespace tarnwick::testing
