/*
 * Answers the requests that list, save and test deployment targets and that produce the commands
 * for preparing a Linux host. Handlers check the caller's rights first, then that a target store
 * exists if they use one, then the input; a failed check writes its own error, so the handler just
 * returns. Listing needs staff access, while saving, testing and the Linux commands need operator
 * access. The organisation is taken from the signed-in identity, not from the request.
 */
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
  // Anything but GET and HEAD is taken as a save, which needs more rights than the staff check
  // above.
  if (!requireTargetOperator(resp, who)) return;
  targets::TargetInput in;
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
  targets::Target t = in;
  t.id = id;
  // Set after the copy, so an organisation carried over from the body is replaced; otherwise a
  // caller could write into another organisation.
  t.organisation_id = who.organisation_id;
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
  // Shared by the decoder and the blank-id check, so a bad body and an id of spaces get the same
  // answer.
  const BodyOptions opts{
      .limit = 8192, .code = "target_invalid", .message = "target id is required"};
  if (!decodeBody(req, resp, in, opts)) return;
  std::string id(base::TrimSpace(in.id));
  if (id.empty()) {
    writeError(resp, 400, opts.code, opts.message);
    return;
  }
  // CheckHealth below takes no organisation, so this lookup is what ties the id to the caller's
  // own organisation; it must come first.
  if (auto got = s.Targets->Get(who.organisation_id, id); !got) {
    writeError(resp, 404, "target_not_found", got.error().text());
    return;
  }
  // The check runs to its own deadline, even when the client goes away meanwhile.
  targets::HealthCheck check = s.Targets->CheckHealth(id, kTestTimeout);
  // A failed check is still a 200: ok is false and health carries the result.
  writeJSON(resp, 200, testAnswer{static_cast<bool>(check.status), std::move(check.result)});
}

void linuxTargetBootstrap(const Server& s, Request& req, Response& resp,
                          const identity::Identity& who) {
  if (!requireTargetOperator(resp, who)) return;
  // A missing, empty or blank user means the default account.
  std::string account(base::TrimSpace(req.Query("user").value_or("")));
  if (account.empty()) account = targets::kDefaultLinuxAccount;
  // The name becomes part of the commands below, so it is checked before they are built.
  if (auto st = targets::ValidLinuxAccount(account); !st) {
    writeError(resp, 400, "user_invalid", st.error().text());
    return;
  }
  const std::string key_path =
      s.AnsiblePublicKeyPath.empty() ? config::paths::kAnsiblePublicKey : s.AnsiblePublicKeyPath;
  auto key = base::ReadFile(key_path, 1 << 16);
  // An unreadable file and a blank one both end as an empty key and the same 503.
  std::string public_key = key ? std::string(base::TrimSpace(*key)) : std::string();
  if (public_key.empty()) {
    writeError(resp, 503, "ssh_key_unavailable", "Tarnwick SSH automation key is unavailable");
    return;
  }
  bootstrapAnswer out;
  out.username = account;
  out.commands = targets::LinuxBootstrapCommands(account, public_key);
  // Moved only after the commands are built from it; in the other order they could be given an
  // empty key.
  out.public_key = std::move(public_key);
  out.ssh_key_path = config::paths::kAnsibleKey;
  writeJSON(resp, 200, out);
}

}  // namespace tarnwick::httpapi
