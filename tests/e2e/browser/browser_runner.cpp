/*
 * Checks for the browser prerequisites and runs one scenario script in a child process;
 * RunScenario does not check them itself, so callers ask BrowserMissing first.
 */
#include "tests/e2e/browser/browser_runner.h"

#include <filesystem>
#include <vector>

#include "tests/support/testsupport.h"

#ifndef TARNWICK_SOURCE_DIR
#error TARNWICK_SOURCE_DIR must be defined
#endif

namespace tarnwick::testing {

namespace {
const std::string kDir = std::string(TARNWICK_SOURCE_DIR) + "/tests/e2e/browser";
const std::string kModules = std::string(TARNWICK_SOURCE_DIR) + "/tests/e2e/node_modules";
}  // namespace

std::string BrowserMissing() {
  // The first gap found is returned, so with both absent only playwright-core is named.
  if (!std::filesystem::exists(kModules + "/playwright-core/package.json"))
    return "tests/e2e/node_modules/playwright-core is missing: run scripts/deps";
  if (!std::filesystem::exists("/usr/bin/chromium"))
    return "/usr/bin/chromium is missing: run scripts/deps";
  return "";
}

ScenarioResult RunScenario(const std::string& script, const std::map<std::string, std::string>& env,
                           std::chrono::seconds timeout) {
  // A script may sit in a subdirectory, such as "vendor/portal.mjs"; the working directory stays
  // kDir.
  Child node(std::vector<std::string>{"node", kDir + "/" + script}, env, kDir);
  ScenarioResult r;
  r.status = node.Wait(timeout);
  // Read after Wait, so that it covers the whole run.
  r.output = node.Output();
  return r;
}

}  // namespace tarnwick::testing
