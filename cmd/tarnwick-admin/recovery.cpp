// recover doctor and recover admin: diagnosis of an installation whose console cannot be used,
// and a new password for a local Administrator written directly into the identity state.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "cmd/tarnwick-admin/checks.h"
#include "cmd/tarnwick-admin/tool.h"
#include "src/base/encoding.h"
#include "src/base/files.h"
#include "src/base/ids.h"
#include "src/base/strings.h"
#include "src/base/time.h"
#include "src/config/config.h"
#include "src/config/paths.h"
#include "src/identity/password.h"
#include "src/identity/store.h"
#include "src/targets/store.h"

namespace tarnwick::admin {
namespace {

namespace paths = config::paths;

std::string baseName(const std::string& p) {
  // "/etc/a/key" gives "key", a name without a slash is returned whole, and a path ending in a
  // slash gives an empty name.
  size_t s = p.rfind('/');
  return s == std::string::npos ? p : p.substr(s + 1);
}

int recoveryUsage(const std::string& program) {
  err("usage: " + program + " recover doctor|admin [options]\n");
  // Status 2 marks a wrong call, apart from the 1 of a failed check or a refused reset.
  return 2;
}

// The target store as the server opens it, and whether every listed target's credential can be
// decrypted into an inventory. Each inventory is removed as soon as it was written.
void targetRows(identity::Store& identities, std::vector<CheckRow>& rows) {
  // Directories and the empty target file the store creates stay the server's.
  AsServiceAccount as_service({base::DirName(paths::kTargetsFile), paths::kAnsibleDir});
  auto opened = targets::Store::Open(paths::kTargetsFile, paths::kTargetsKeyFile, paths::kAnsibleDir);
  if (!opened) {
    rows.push_back({"deployment targets", "FAIL", opened.error().text()});
    return;
  }
  auto& targets = **opened;
  int64_t total = 0, failures = 0;
  // The organisations come from the identity state, since the target store is asked for one
  // organisation at a time.
  const auto snapshot = identities.Snapshot();  // held while its members are read
  for (const auto& org : snapshot->organisations) {
    auto listed = targets.List(org.id);
    if (!listed) {
      // The number of targets behind an unreadable list is unknown, so the whole organisation
      // counts as one failure and adds nothing to the total.
      ++failures;
      continue;
    }
    for (const auto& t : *listed) {
      ++total;
      // Writing the inventory is the test itself: it needs the decrypted credential. The returned
      // path is then unlinked so that the credential does not stay on disk.
      auto inventory = targets.Inventory(t.id);
      if (!inventory)
        ++failures;
      else
        ::unlink(inventory->c_str());
    }
  }
  // With no targets at all there is no failure, and the row reads "0 target credential set(s)
  // readable".
  if (failures == 0)
    rows.push_back({"deployment target credentials", "OK",
                    std::to_string(total) + " target credential set(s) readable"});
  else
    rows.push_back({"deployment target credentials", "FAIL",
                    std::to_string(failures) + " of " + std::to_string(total) +
                        " target credential set(s) could not be decrypted"});
}

// Runs the checks in order of dependence and goes on after a failure, so one report shows as much
// as can be found out. `loaded`, `store` and `key_read` record which steps succeeded, and later
// checks that build on them are skipped when one is missing.
int recoveryDoctor(const std::vector<std::string>& args) {
  OptionSet set("recover doctor");
  set.Bool("json", false, "print JSON");
  parseContinueOnError(set, args);

  std::vector<CheckRow> rows;
  auto loaded = config::Load(paths::kConfigFile);
  std::shared_ptr<identity::Store> store;
  if (!loaded) {
    rows.push_back({"configuration", "FAIL", loaded.error().text()});
  } else {
    rows.push_back({"configuration", "OK", "config.json parsed successfully"});
    // as_service, built next, lasts to the end of this block. The key and the secret files are
    // looked at after it, with root's rights again, so files closed to the service account can
    // still be examined. A relative state path names no directory to create.
    const std::string& state_path = loaded->config.vendor_portal.state_path;
    // A state file the store creates here must stay readable by the server.
    AsServiceAccount as_service(base::HasPrefix(state_path, "/")
                                    ? std::vector<std::string>{base::DirName(state_path)}
                                    : std::vector<std::string>{});
    auto s = identity::Store::OpenStore(state_path);
    if (!s) {
      rows.push_back({"application state", "FAIL", s.error().text()});
    } else {
      // Kept beyond the block because the target check needs the organisations from this store.
      store = *s;
      int64_t count = 0;
      const auto snapshot = store->Snapshot();  // held while its members are read
      // An account counts only when it has the role, is enabled and has a password hash; without a
      // hash there is no local password to sign in with. Accounts of all organisations are counted
      // together.
      for (const auto& id : snapshot->identities)
        if (id.role == identity::kRoleOrganisationAdmin && id.enabled && !id.password_hash.empty())
          ++count;
      if (count >= 1)
        rows.push_back({"administrator access", "OK",
                        std::to_string(count) + " enabled local Administrator account(s)"});
      else
        rows.push_back({"administrator access", "FAIL",
                        "no enabled local Administrator with a password is available"});
    }
  }
  bool key_read = false;
  {
    auto key = base::ReadFile(paths::kTargetsKeyFile, 1 << 20);
    if (!key) {
      rows.push_back({"target encryption key", "FAIL", key.error().text()});
    } else if (key->size() == 32) {
      // The right length is enough to try the credentials. Permissions that are too broad fail
      // their own row but do not stop the target check.
      key_read = true;
      struct stat st;
      if (::stat(paths::kTargetsKeyFile, &st) != 0 || (st.st_mode & 077))
        rows.push_back(
            {"target encryption key", "FAIL", "key permissions must be 0600 or stricter"});
      else
        rows.push_back(
            {"target encryption key", "OK", "32-byte key present with restricted permissions"});
    } else {
      rows.push_back({"target encryption key", "FAIL",
                      "expected 32 bytes, found " + std::to_string(key->size())});
    }
  }
  // Without the configuration, the identity state or a 32-byte key the credentials cannot be
  // judged, so no row is added for them.
  if (loaded && store && key_read) targetRows(*store, rows);
  if (loaded && store) {
    const auto& c = loaded->config;
    std::vector<std::string> files = {c.sectigo.client_secret_file,
                                      c.digicert.api_key_file,
                                      c.godaddy.api_key_file,
                                      c.godaddy.api_secret_file,
                                      c.sslstore.auth_token_file,
                                      c.deployment.pfx_password_file,
                                      c.notifications.smtp.password_file,
                                      c.notifications.google.private_key_file,
                                      c.notifications.microsoft.client_secret_file};
    for (const auto& g : c.generic_providers) files.push_back(g.auth_value_file);
    // An empty path means the secret is not configured and gets no row. Only the last path
    // component is shown, and the file's content is not read.
    for (const auto& f : files) {
      if (f.empty()) continue;
      std::string name = "secret " + baseName(f);
      struct stat st;
      if (::stat(f.c_str(), &st) != 0)
        rows.push_back({name, "FAIL", base::PathError("stat", f, errno).text()});
      else if (st.st_mode & 077)
        rows.push_back({name, "FAIL", "permissions are broader than 0600"});
      else
        rows.push_back({name, "OK", "present with restricted permissions"});
    }
  }
  rows.push_back(healthRow("local service health"));
  return printReport(rows, set.boolean("json"), "Name", "Status", "Detail");
}

// Replaces the password of one existing account in a private copy of the state and stores that
// copy in a single Replace. Each refusal before that call ends the process through fail with
// status 1 and leaves the stored accounts as they were.
int recoveryAdmin(const std::vector<std::string>& args) {
  OptionSet set("recover admin");
  set.Text("email", "", "Administrator email");
  set.Bool("password-stdin", false, "read new password from stdin");
  set.Bool("generate", false, "generate and print a new random password");
  parseContinueOnError(set, args);
  const std::string email = base::ToLower(base::TrimSpace(set.text("email")));
  const bool from_stdin = set.boolean("password-stdin"), generate = set.boolean("generate");
  // Equal flags mean that both password sources were given or neither; exactly one is required.
  if (email.empty() || from_stdin == generate)
    fail(
        "usage: tarnwick-admin recover admin --email admin@example.com "
        "(--password-stdin|--generate)");
  std::string password;
  if (from_stdin) {
    char c;
    // Reads byte by byte so that nothing past the first newline is consumed. Input without a
    // newline ends at end of file or once more than 65536 bytes have been read. The trim
    // afterwards removes the newline and any blanks around the password.
    while (::read(STDIN_FILENO, &c, 1) == 1) {
      password += c;
      if (c == '\n' || password.size() > (1 << 16)) break;
    }
    password = std::string(base::TrimSpace(password));
  } else {
    // 24 random bytes become 32 characters, so a generated password passes the length check below.
    password = secret(24);
  }
  if (password.size() < 12) fail("new password must contain at least 12 characters");
  auto loaded = config::Load(paths::kConfigFile);
  if (!loaded) fail("configuration is not readable: " + loaded.error().text());
  // Must come before the store is opened: a running server holds its own state and would write it
  // over the reset.
  refuseWhileServiceActive("recover admin");
  const std::string& state_path = loaded->config.vendor_portal.state_path;
  AsServiceAccount as_service(base::HasPrefix(state_path, "/")
                                  ? std::vector<std::string>{base::DirName(state_path)}
                                  : std::vector<std::string>{});
  auto store = identity::Store::OpenStore(state_path);
  if (!store) fail("application state is not readable: " + store.error().text());
  // A full copy, because the snapshot is shared and the edits below must stay invisible until
  // Replace.
  identity::State state = *(*store)->Snapshot();
  identity::Identity* admin = nullptr;
  for (auto& id : state.identities)
    if (base::EqualFold(id.email, email) && id.role == identity::kRoleOrganisationAdmin) {
      // Points into state.identities, which must therefore not grow or shrink before the last use
      // of `admin`. Erasing sessions and appending audit events touch other lists and leave it
      // valid.
      admin = &id;
      break;
    }
  if (!admin) fail("local Administrator account not found");
  auto stored = identity::newStoredPassword(password);
  // Salt and hash come from the same call and belong together; changing only one would make the
  // new password fail to verify.
  admin->password_salt = stored.salt;
  admin->password_hash = stored.hash;
  admin->enabled = true;
  // A reset must also let the account in at once: the lock-out of earlier failures goes with it.
  admin->failed_login_count = 0;
  admin->locked_until.reset();
  // Ends the sessions opened under the old password, so whoever holds one has to sign in again.
  // Sessions of other accounts stay.
  std::erase_if(state.sessions,
                [&](const identity::Session& s) { return s.identity_id == admin->id; });
  base::Time now = base::Time::Now();
  identity::AuditEvent ev;
  ev.id = identity::newStoreID("audit-recovery", now);
  ev.organisation_id = admin->organisation_id;
  ev.identity_id = admin->id;
  ev.actor_email = admin->email;
  ev.actor_role = std::string(identity::kRoleOrganisationAdmin);
  ev.type = "recovery.admin_password_reset";
  ev.outcome = "success";
  ev.resource = "local administrator";
  ev.detail = "password reset from tarnwick-admin recovery console; existing sessions revoked";
  ev.at = now;
  state.audit_events.push_back(std::move(ev));
  // The audit event travels with the new password in the same state, so neither is handed over
  // without the other. `admin` points into the moved state and must not be used after this line;
  // the message below uses `email` instead.
  if (auto st = (*store)->Replace(std::move(state)); !st) fail(st.error().text());
  std::string text =
      "Local Administrator password reset for " + email + ". Existing sessions were revoked.\n";
  // Printed only after Replace has succeeded, so a password that was not stored is not shown.
  if (generate) text += "New password (shown once): " + password + "\n";
  out(text);
  return 0;
}

}  // namespace

int recoveryCommand(const std::vector<std::string>& args) {
  // Comes before the arguments are looked at. Root is also what lets AsServiceAccount switch to
  // the service account and back.
  requireRoot("recover must be run as root");
  if (args.empty()) return recoveryUsage("tarnwick-admin");
  std::vector<std::string> rest(args.begin() + 1, args.end());
  if (args[0] == "doctor") return recoveryDoctor(rest);
  if (args[0] == "admin") return recoveryAdmin(rest);
  return recoveryUsage("tarnwick-admin");
}

}  // namespace tarnwick::admin
