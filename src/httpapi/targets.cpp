#include "src/httpapi/targets.h"

#include "src/base/files.h"
#include "src/base/strings.h"
#include "src/config/paths.h"
#include "src/httpapi/request.h"
#include "src/httpapi/server.h"
#include "src/targets/bootstrap.h"
#include "src/targets/store.h"

namespace tarnwick::httpapi {

namespace {

constexpr std::chrono::seconds kTestTimeout{20};

// Every member of the stored record and the two passwords. The store takes neither the encrypted
// values nor the health fields from it, and derives the transport.
struct targetRequest {
  std::string id;
  std::string organisation_id;
  std::string name;
  std::string host;
  std::string platform;
  std::string application;
  int64_t port = 0;
  std::string username;
  std::string transport;
  std::string credential;
  std::string application_credential;
  std::string health_status;
  std::string health_message;
  base::Time last_health_check;
  base::Time last_health_success;
  base::Time last_health_failure;
  int64_t last_health_latency_ms = 0;
  std::string password;
  std::string application_password;
};
TW_JSON(targetRequest, TW_M(id), TW_M(organisation_id), TW_M(name), TW_M(host), TW_M(platform),
        TW_M(application), TW_M(port), TW_M(username), TW_M(transport), TW_M(credential),
        TW_M(application_credential), TW_M(health_status), TW_M(health_message),
        TW_M(last_health_check), TW_M(last_health_success), TW_M(last_health_failure),
        TW_M(last_health_latency_ms), TW_M(password), TW_M(application_password));

struct targetList {
  std::vector<targets::PublicTarget> targets;
};
TW_JSON(targetList, TW_M(targets));

struct savedAnswer {
  bool saved = false;
  std::string id;
};
TW_JSON(savedAnswer, TW_M(saved), TW_M(id));

struct testRequest {
  std::string id;
};
TW_JSON(testRequest, TW_M(id));

struct testAnswer {
  bool ok = false;
  targets::HealthResult health;
};
TW_JSON(testAnswer, TW_M(ok), TW_M(health));

struct bootstrapAnswer {
  std::string username;
  std::string public_key;
  std::string commands;
  std::string ssh_key_path;
};
TW_JSON(bootstrapAnswer, TW_M(username), TW_M(public_key), TW_M(commands), TW_M(ssh_key_path));

bool requireTargetOperator(Response& resp, const identity::Identity& who) {
  return requireOperator(resp, who, "operator_required", "operator access required");
}

bool requireTargets(const Server& s, Response& resp) {
  if (s.Targets) return true;
  writeError(resp, 503, "targets_unavailable", "target management is not configured");
  return false;
}

}  // namespace

void deploymentTargets(const Server& s, Request& req, Response& resp,
                       const identity::Identity& who) {
  if (!requireStaff(resp, who, "staff_required", "Tarnwick staff access required")) return;
  if (!requireTargets(s, resp)) return;
  if (req.method() == "GET" || req.method() == "HEAD") {
    auto list = s.Targets->List(who.organisation_id);
    if (!list) {
      writeError(resp, 500, "targets_failed", list.error().text());
      return;
    }
    writeJSON(resp, 200, targetList{std::move(*list)});
    return;
  }
  if (!requireTargetOperator(resp, who)) return;
  targetRequest in;
  if (!decodeBody(
          req, resp, in,
          {.limit = 65536, .code = "target_invalid", .message = "invalid target request"})) {
    return;
  }
  std::string id(base::TrimSpace(in.id));
  if (auto problem = base::StoredNameProblem("name", in.name)) {
    writeError(resp, 400, "target_invalid", *problem);
    return;
  }
  targets::Target t;
  t.id = id;
  t.organisation_id = who.organisation_id;
  t.name = in.name;
  t.host = in.host;
  t.platform = in.platform;
  t.application = in.application;
  t.port = in.port;
  t.username = in.username;
  t.transport = in.transport;
  t.credential = in.credential;
  t.application_credential = in.application_credential;
  t.health_status = in.health_status;
  t.health_message = in.health_message;
  t.last_health_check = in.last_health_check;
  t.last_health_success = in.last_health_success;
  t.last_health_failure = in.last_health_failure;
  t.last_health_latency_ms = in.last_health_latency_ms;
  if (auto st = s.Targets->Upsert(std::move(t), in.password, in.application_password); !st) {
    writeError(resp, 400, "target_invalid", st.error().text());
    return;
  }
  writeJSON(resp, 200, savedAnswer{true, id});
}

void testDeploymentTarget(const Server& s, Request& req, Response& resp,
                          const identity::Identity& who) {
  if (!requireTargetOperator(resp, who)) return;
  if (!requireTargets(s, resp)) return;
  testRequest in;
  const BodyOptions opts{
      .limit = 8192, .code = "target_invalid", .message = "target id is required"};
  if (!decodeBody(req, resp, in, opts)) return;
  std::string id(base::TrimSpace(in.id));
  if (id.empty()) {
    writeError(resp, 400, opts.code, opts.message);
    return;
  }
  if (auto got = s.Targets->Get(who.organisation_id, id); !got) {
    writeError(resp, 404, "target_not_found", got.error().text());
    return;
  }
  // The check runs to its own deadline, even when the client goes away meanwhile.
  targets::HealthCheck check = s.Targets->CheckHealth(id, kTestTimeout);
  writeJSON(resp, 200, testAnswer{static_cast<bool>(check.status), std::move(check.result)});
}

void linuxTargetBootstrap(const Server& s, Request& req, Response& resp,
                          const identity::Identity& who) {
  if (!requireTargetOperator(resp, who)) return;
  std::string account(base::TrimSpace(req.Query("user").value_or("")));
  if (account.empty()) account = targets::kDefaultLinuxAccount;
  if (auto st = targets::ValidLinuxAccount(account); !st) {
    writeError(resp, 400, "user_invalid", st.error().text());
    return;
  }
  const std::string key_path =
      s.AnsiblePublicKeyPath.empty() ? config::paths::kAnsiblePublicKey : s.AnsiblePublicKeyPath;
  auto key = base::ReadFile(key_path, 1 << 16);
  std::string public_key = key ? std::string(base::TrimSpace(*key)) : std::string();
  if (public_key.empty()) {
    writeError(resp, 503, "ssh_key_unavailable", "Tarnwick SSH automation key is unavailable");
    return;
  }
  bootstrapAnswer out;
  out.username = account;
  out.commands = targets::LinuxBootstrapCommands(account, public_key);
  out.public_key = std::move(public_key);
  out.ssh_key_path = config::paths::kAnsibleKey;
  writeJSON(resp, 200, out);
}

}  // namespace tarnwick::httpapi
