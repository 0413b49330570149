// Runs one browser scenario (a Node.js script under tests/e2e/browser that drives Chromium through
// playwright-core) and collects what it printed.
#pragma once

#include <chrono>
#include <map>
#include <string>

namespace tarnwick::testing {

// Empty when the browser tests can run; otherwise what is missing (playwright-core or Chromium),
// with the hint to run scripts/deps.
std::string BrowserMissing();

struct ScenarioResult {
  int status = -1;  // the script's exit status; -1 when it did not end in time
  std::string output;
};

// Runs `node tests/e2e/browser/<script>` with `env` added to the environment.
ScenarioResult RunScenario(const std::string& script, const std::map<std::string, std::string>& env,
                           std::chrono::seconds timeout = std::chrono::seconds(240));

}  // namespace tarnwick::testing
