/*
 * Lets administrators list, install and test deployment plugins. The endpoints check the caller's
 * role before anything else; an install or a test then decodes its body strictly, calls the plugin
 * store and writes the result as JSON. A store error keeps its own code and message, and StatusOf
 * picks the HTTP status for it. A test playbook that ran and failed is no store error: it comes
 * back as an outcome and is answered separately.
 */
#include "src/httpapi/plugins.h"

#include <boost/json.hpp>
#include <string>

#include "src/config/paths.h"
#include "src/deployment/plugin_store.h"
#include "src/httpapi/request.h"

namespace tarnwick::httpapi {
namespace {

namespace json = boost::json;

constexpr size_t kTestLimit = 32768;

struct PluginInstalled {
  std::string name;
  std::string version;
  std::string platform;
  bool installed = true;
};
TW_JSON(PluginInstalled, TW_M(name), TW_M(version), TW_M(platform), TW_M(installed))

struct PluginTestInput {
  std::string name;
  std::string target;
};
TW_JSON(PluginTestInput, TW_M(name), TW_M(target))

struct PluginTestOK {
  bool ok = true;
  std::string output;
};
TW_JSON(PluginTestOK, TW_M(ok), TW_M(output))

std::string AnsibleDirOf(const Server& s) {
  return s.AnsibleDir.empty() ? std::string(config::paths::kAnsibleDir) : s.AnsibleDir;
}

// The status a refused or failed plugin operation is answered with.
int StatusOf(const deployment::PluginError& e) {
  if (e.code == "plugin_not_found") return 404;
  if (e.code == "plugin_write_failed" || e.code == "plugin_version_failed" ||
      e.code == "plugin_secret_failed" || e.code == "plugin_test_failed" ||
      e.code == "target_inventory_unavailable")
    return 500;
  // Codes not named above, such as plugin_invalid, put the blame on the request. A new store code
  // for a fault on the server must be added to the lists above, or it is answered with 400.
  return 400;
}

void installPlugin(const Server& s, Request& req, Response& resp) {
  deployment::PluginInput in;
  if (!decodeBody(
          req, resp, in,
          {.limit = kPluginInstallBodyLimit, .strict = true, .message = "invalid plugin request"}))
    return;
  auto r = deployment::InstallPlugin(in, AnsibleDirOf(s), s.sessionNow());
  if (!r) return writeError(resp, StatusOf(r.error()), r.error().code, r.error().message);
  writeJSON(resp, 201, PluginInstalled{r->name, r->version, r->platform, true});
}

}  // namespace

// Every method other than POST is answered with the list.
void deploymentPlugins(const Server& s, Request& req, Response& resp,
                       const identity::Identity& who) {
  if (!requireAdministrator(resp, who)) return;
  if (req.method() == "POST") return installPlugin(s, req, resp);
  writeJSON(resp, 200, json::object{{"plugins", deployment::ListPlugins()}});
}

void testDeploymentPlugin(const Server& s, Request& req, Response& resp,
                          const identity::Identity& who) {
  if (!requireAdministrator(resp, who)) return;
  PluginTestInput in;
  if (!decodeBody(req, resp, in,
                  {.limit = kTestLimit, .strict = true, .message = "invalid plugin test request"}))
    return;
  // The organisation comes from the caller's identity, not from the body, so a request cannot
  // choose whose targets are searched.
  auto r = deployment::TestPlugin(in.name, in.target, who.organisation_id, s.Targets.get(),
                                  AnsibleDirOf(s));
  if (!r) return writeError(resp, StatusOf(r.error()), r.error().code, r.error().message);
  using Outcome = deployment::PluginTestRun::Outcome;
  switch (r->outcome) {
    case Outcome::passed:
      return writeJSON(resp, 200, PluginTestOK{true, r->output});
    case Outcome::timed_out:
      return writeError(resp, 408, "plugin_test_timeout",
                        "plugin test exceeded its configured timeout");
    // Both outcomes share one reply, in which "error" gives the reason, such as "exit status 2"
    // for a playbook that failed.
    case Outcome::failed:
    case Outcome::not_run:
      return writeJSON(resp, 422,
                       json::object{{"ok", false}, {"output", r->output}, {"error", r->error}});
  }
}

}  // namespace tarnwick::httpapi
