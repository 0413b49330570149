/*
 * Gives the administration commands their common ground: direct output, fixed exit statuses, child
 * processes, unit control and a lenient look into the configuration. Output goes straight to the
 * descriptors, and fail ends the process at once, without running destructors. AsServiceAccount
 * works as a scope: building it creates missing directories and switches the effective user, and
 * leaving the scope returns to root, so a store has to be opened while it lives. The lenient
 * readers turn each problem into an empty text, which keeps commands usable with a damaged
 * configuration.
 */
#include "cmd/tarnwick-admin/tool.h"

#include <errno.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "src/base/encoding.h"
#include "src/base/files.h"
#include "src/base/ids.h"
#include "src/base/json.h"
#include "src/base/strings.h"
#include "src/config/paths.h"

namespace tarnwick::admin {

namespace {
void writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    // write may take only part of the text, so the loop continues with what is left. An
    // interrupted call is repeated; any other error drops the rest silently, as there is nowhere
    // to report it.
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
}
}  // namespace

void out(std::string_view text) { writeAll(STDOUT_FILENO, text); }
void err(std::string_view text) { writeAll(STDERR_FILENO, text); }

void fail(std::string_view message) {
  std::string line(message);
  line += '\n';
  err(line);
  // Does not return, and callers rely on that when they use a result right after checking it.
  // _Exit skips destructors, so an active AsServiceAccount is not undone; the process ends with
  // the ids it has.
  std::_Exit(1);
}

void requireRoot(std::string_view message) {
  // Tests the effective user, so it has to run before an AsServiceAccount switches it.
  if (::geteuid() != 0) fail(message);
}

std::string secret(size_t n) {
  // Three bytes become four characters, without padding: 24 bytes give 32.
  return base::Base64Encode(base::RandomBytes(n), base::Base64Form::kRawURL);
}

void parseStopOnError(OptionSet& set, const std::vector<std::string>& args) {
  switch (set.Parse(args)) {
    case OptionSet::Outcome::kOk:
      return;
    case OptionSet::Outcome::kHelp:
      err(set.Usage());
      // _Exit does not flush stdio streams, so pending output is written here first.
      std::fflush(nullptr);
      std::_Exit(0);
    case OptionSet::Outcome::kError:
      err(set.error() + "\n" + set.Usage());
      std::_Exit(2);
  }
}

// Returns in every case. After help or an error the caller goes on with the values read so far and
// the defaults for the rest.
void parseContinueOnError(OptionSet& set, const std::vector<std::string>& args) {
  switch (set.Parse(args)) {
    case OptionSet::Outcome::kOk:
      return;
    case OptionSet::Outcome::kHelp:
      err(set.Usage());
      return;
    case OptionSet::Outcome::kError:
      err(set.error() + "\n" + set.Usage());
      return;
  }
}

void printJSON(const boost::json::value& v) {
  std::string line = base::json::Serialize(v);
  line += '\n';
  out(line);
}

// A process that could not be run gives an error, while one that ran and failed gives a result
// whose success() is false; callers have to test both.
base::Result<base::ProcessResult> run(const std::vector<std::string>& argv, bool combine_output) {
  base::ProcessOptions o;
  o.argv = argv;
  o.combine_output = combine_output;
  return base::RunProcess(base::Context::Background(), o);
}

base::Status systemctl(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"systemctl"};
  argv.insert(argv.end(), args.begin(), args.end());
  TW_TRY(auto r, run(argv));
  if (!r.success()) {
    // The program's own output, when there is any, follows the exit text after a colon.
    std::string text = std::string(base::TrimSpace(r.stdout_text));
    return base::Error(text.empty() ? r.ExitText() : r.ExitText() + ": " + text);
  }
  return {};
}

bool unitActive(const std::string& unit) {
  // The exit status is the answer, so no output is needed. A systemctl that cannot be run counts
  // as not active.
  auto r = run({"systemctl", "is-active", "--quiet", unit});
  return r && r->success();
}

// On the way out of a command that has its own outcome to report: a unit that does not start
// again shows in the service manager, and the command's message stands.
void restartUnitsIfNeeded(bool service, bool path_unit) {
  if (service)
    base::Discard(
        systemctl({"start", kServiceUnit}),
        "the unit that does not start shows in the service manager; the command's message stands");
  if (path_unit)
    base::Discard(
        systemctl({"start", kPathUnit}),
        "the unit that does not start shows in the service manager; the command's message stands");
}

void refuseWhileServiceActive(std::string_view command) {
  if (!unitActive(kServiceUnit)) return;
  fail(std::string(command) +
       " refused: tarnwick.service is running and would overwrite the change with its own state; "
       "stop it with \"systemctl stop tarnwick.service\", run the command again, then start it "
       "with \"systemctl start tarnwick.service\"");
}

std::string cut(std::string_view text, size_t n) {
  std::string t(base::TrimSpace(text));
  if (t.size() <= n) return t;
  return t.substr(0, n) + "\u2026";
}

std::optional<Account> serviceAccount() {
  struct passwd pw;
  struct passwd* res = nullptr;
  std::string buf(16384, '\0');
  // An unknown name is no error for getpwnam_r: it returns 0 and leaves res null, hence both
  // tests. Only the two numbers are copied out, as the record's strings point into buf.
  if (::getpwnam_r(kServiceAccount, &pw, buf.data(), buf.size(), &res) != 0 || !res)
    return std::nullopt;
  return Account{pw.pw_uid, pw.pw_gid};
}

AsServiceAccount::AsServiceAccount(const std::vector<std::string>& dirs) {
  // Without root, or without the account, nothing is created or switched and the caller goes on as
  // the current user.
  if (::geteuid() != 0) return;
  auto acct = serviceAccount();
  if (!acct) return;
  for (const auto& d : dirs) {
    // Create the missing parts of the directory for the account, parents first.
    std::vector<std::string> missing;
    // Climbs until something exists: for "/a/b/c" with only "/a" present it collects "/a/b/c" and
    // "/a/b", and the reverse walk creates "/a/b" first. The length test ends the climb at "/".
    for (std::string p = d; p.size() > 1 && !base::FileExists(p); p = base::DirName(p))
      missing.push_back(p);
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
      // A directory left to root only makes the service account's own write fail, and say so.
      if (::mkdir(it->c_str(), 0700) == 0)
        base::Discard(
            ::chown(it->c_str(), acct->uid, acct->gid),
            "a directory left to root makes the service account's own write fail, and say so");
    }
  }
  // The group goes first, because after seteuid the process no longer has the right to change it.
  // Only effective ids change, which leaves the way back to root open.
  if (::setegid(acct->gid) != 0) return;
  if (::seteuid(acct->uid) != 0) {
    // Back to root's group, which the process held a moment ago (still root, so it cannot fail).
    base::Discard(::setegid(0), "back to root's group while still root, which cannot fail");
    return;
  }
  switched_ = true;
}

AsServiceAccount::~AsServiceAccount() {
  if (!switched_) return;
  // The reverse order of the constructor: the user must be root again before the group can be set.
  // Going on under the wrong ids could misplace files, so a failure ends the process.
  if (::seteuid(0) != 0 || ::setegid(0) != 0) fail("could not return to the root user");
}

// A missing file, broken JSON, an absent member and a value that is not a string all give "", so
// callers cannot tell them from an empty setting.
std::string lenientPortalText(std::string_view member) {
  auto text = base::ReadFile(config::paths::kConfigFile, 16 << 20);
  if (!text) return "";
  auto doc = base::json::Parse(*text);
  if (!doc || !doc->is_object()) return "";
  const auto* vp = doc->as_object().if_contains("vendor_portal");
  if (!vp || !vp->is_object()) return "";
  const auto* v = vp->as_object().if_contains(member);
  if (!v || !v->is_string()) return "";
  return std::string(v->as_string());
}

std::string lenientStatePath() {
  std::string path = lenientPortalText("state_path");
  return path.empty() ? kDefaultStatePath : path;
}

}  // namespace tarnwick::admin
