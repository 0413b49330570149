/*
 * Installs issued certificates on target hosts by running Ansible playbooks, and fetches a CSR
 * from applications whose key is made on the host. A deployment finds its playbook, confirms the
 * host's operating system, checks the certificate and key, writes the variables to a run file and
 * then starts ansible-playbook, reporting progress as it goes. A plugin that fails gets its own
 * rollback playbook; a built-in playbook cut off at its deadline goes to a restore step instead.
 * Each operation has one Scratch that owns its temporary files, so paths taken from it must not
 * outlive the call.
 */
#include "src/deployment/ansible.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <system_error>
#include <utility>

#include "src/ansible/runner.h"
#include "src/ansible/yaml.h"
#include "src/artifacts/store.h"
#include "src/base/files.h"
#include "src/base/ids.h"
#include "src/base/process.h"
#include "src/base/strings.h"
#include "src/config/paths.h"
#include "src/deployment/builtin.h"

namespace tarnwick::deployment {
namespace {

namespace fs = std::filesystem;
using control::DeploymentRequest;

// Stands in when a plugin's manifest gives a time limit below 1 second.
constexpr std::chrono::seconds kDefaultPluginTimeout{300};
constexpr std::chrono::seconds kDefaultBuiltinTimeout{300};
constexpr std::chrono::seconds kRollbackTimeout{60};
// The three read limits are 1 << 20 = 1,048,576 bytes each, so a runaway file is not read into
// memory without bound.
constexpr size_t kManifestLimit = 1 << 20;
constexpr size_t kSecretLimit = 1 << 20;
constexpr size_t kCSRLimit = 1 << 20;

// The temporary files of one operation, in the run directory below `work_dir` (made when the
// first file is), removed on every way out.
class Scratch {
 public:
  explicit Scratch(std::string work_dir) : work_dir_(std::move(work_dir)) {}
  // A copy would hold the same paths, and whichever object went first would delete files the other
  // still uses.
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  // Cleanup is best effort: a file that is already gone is no error, and the error_code form keeps
  // remove_all from throwing a filesystem error out of the destructor.
  ~Scratch() {
    for (const auto& p : files_) ::unlink(p.c_str());
    std::error_code ec;
    for (const auto& d : dirs_) fs::remove_all(d, ec);
  }
  // Takes over a file made elsewhere, such as the inventory written by the target store. It will
  // be deleted, so the configured inventory must not be passed here.
  void Keep(std::string path) { files_.push_back(std::move(path)); }

  // A new file "<prefix><random><suffix>" in the run directory, mode 0600 set before `data` is
  // written.
  base::Result<std::string> File(std::string_view prefix, std::string_view suffix,
                                 std::string_view data) {
    TW_TRY(std::string dir, RunDir());
    TW_TRY(std::string path, ansible::WriteRunFile(dir, prefix, suffix, data));
    files_.push_back(path);
    return path;
  }

  // A new private directory (mode 0700) in the run directory.
  base::Result<std::string> Dir(std::string_view prefix) {
    TW_TRY(std::string dir, RunDir());
    std::string tmpl = fmt::format("{}/{}XXXXXX", dir, prefix);
    // mkdtemp replaces the six X characters in place, so afterwards tmpl holds the real directory
    // name, which is then registered and returned.
    if (::mkdtemp(tmpl.data()) == nullptr) return base::PathError("mkdtemp", tmpl, errno);
    dirs_.push_back(tmpl);
    return tmpl;
  }

 private:
  // Asks for the run directory at first use and remembers it, so the files of one operation share
  // a directory and an operation that fails early asks for none.
  base::Result<std::string> RunDir() {
    if (dir_.empty()) {
      TW_TRY(dir_, ansible::RunDirectory(work_dir_));
    }
    return dir_;
  }

  std::string work_dir_, dir_;
  std::vector<std::string> files_;
  std::vector<std::string> dirs_;
};

// An empty progress function is allowed, so callers report without checking for one.
void Report(const model::ProgressFunc& progress, std::string stage, int64_t percent,
            std::string message) {
  if (progress) progress(model::Progress{std::move(stage), percent, std::move(message)});
}

// How a program that ran ended, in the usual words.
std::string EndText(const ansible::AnsibleOutcome& o) {
  // Tested first, so a run cut off at its deadline says so whatever exit code came with it.
  // Otherwise a negative code reads as killed, and a code of 2 gives "exit status 2".
  if (o.timed_out) return "deadline exceeded";
  if (o.exit_code < 0) return "signal: killed";
  return "exit status " + std::to_string(o.exit_code);
}

// One playbook run, and how it went: `failure` is empty on success.
struct PlaybookRun {
  std::string output;
  // Set both when the program could not be run and when it ended badly; timed_out tells a cut-off
  // run from the others.
  std::optional<base::Error> failure;
  bool timed_out = false;
};

// Zero or a negative setting means the default of 300 seconds.
std::chrono::seconds BuiltinTimeoutOf(const Ansible& a) {
  return a.BuiltinTimeout.count() > 0 ? a.BuiltinTimeout : kDefaultBuiltinTimeout;
}

// The failure of a built-in playbook run in words: a run cut off at its deadline says so.
std::string BuiltinFailure(const Ansible& a, const PlaybookRun& run, std::string_view playbook) {
  // Needs a run that failed, because failure is read without a check. RunPlaybook keeps to this:
  // it sets failure whenever timed_out is true.
  if (!run.timed_out) return run.failure->text();
  return fmt::format("deadline exceeded: the built-in {} playbook did not finish within {} seconds",
                     playbook, BuiltinTimeoutOf(a).count());
}

// Scratch and both kinds of Ansible run take their directory from here, so they agree on it when
// WorkDir is empty.
std::string WorkDirOf(const Ansible& a) {
  return a.WorkDir.empty() ? std::string(config::paths::kAnsibleDir) : a.WorkDir;
}

// Passes the variables as "@file", which keeps passwords off the command line, where other users
// of the machine could list them. The run is bounded by the caller's context, by `deadline`, or by
// both.
PlaybookRun RunPlaybook(const Ansible& a, const base::Context& ctx, const std::string& inventory,
                        const std::string& playbook, const std::string& extra_vars,
                        std::chrono::nanoseconds deadline = std::chrono::nanoseconds{0}) {
  ansible::AnsibleRun run;
  run.argv = {a.Binary.empty() ? std::string("ansible-playbook") : a.Binary,
              "-i",
              inventory,
              playbook,
              "--extra-vars",
              "@" + extra_vars};
  run.deadline = deadline;
  auto r = ansible::RunAnsible(ctx, run, WorkDirOf(a));
  // Ansible could not be run at all. timed_out stays false, so Deploy does not treat this as a
  // playbook cut off halfway.
  if (!r) return {"", std::move(r).error()};
  PlaybookRun out{std::move(r->output), std::nullopt, r->timed_out};
  // A timeout counts as a failure even if the exit code is 0.
  if (r->timed_out || r->exit_code != 0) out.failure = base::Error(EndText(*r));
  return out;
}

// Lets an empty list become JSON null rather than []. Both callers ask for null, so a playbook
// sees `sans` as null when there are no names.
boost::json::value StringList(const std::vector<std::string>& v, bool null_when_empty) {
  if (v.empty() && null_when_empty) return nullptr;
  boost::json::array a;
  for (const auto& s : v) a.emplace_back(s);
  return a;
}

// Shared by real deployments and the syntax-check sample, so both use the same two variable names.
void AddPluginSecrets(ExtraVariables& vars, boost::json::object secrets,
                      const std::string& version) {
  vars["plugin_secrets"] = std::move(secrets);
  vars["plugin_version"] = version;
}

std::string Trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

// Changes only the bytes A to Z, so the result does not depend on the locale.
std::string LowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The playbook, platform and manifest of an application.
struct Resolved {
  std::string playbook;
  std::string platform;
  // Its presence is how Deploy tells a plugin from a built-in application when it picks the time
  // limit and the way to handle a failure.
  std::optional<PluginManifest> manifest;
  std::string builtin;  // the built-in playbook's name; empty for a plugin
};

// The deploy playbook and manifest of an installed custom plugin.
base::Result<std::pair<std::string, PluginManifest>> ResolvePlugin(const std::string& plugin_root,
                                                                   const std::string& plugin) {
  // The name must be a single path component, so "a/b" and ".." are refused. A NUL is refused
  // because it would cut the path short in the C calls below.
  if (plugin.empty() || plugin == "." || plugin == ".." || plugin.find('/') != std::string::npos ||
      plugin.find('\0') != std::string::npos) {
    return base::Invalid("invalid custom deployment plugin name");
  }
  std::string dir = base::CleanPath(plugin_root + "/" + plugin);
  auto text = base::ReadFile(dir + "/plugin.json", kManifestLimit);
  if (!text) return base::wrap("read plugin manifest", std::move(text).error());
  auto m = base::json::DecodeLenient<PluginManifest>(*text);
  // The platform must be definite: it is the value a request for "auto" is resolved to, so a
  // manifest cannot itself say "auto".
  if (!m || m->playbook.empty() || (m->platform != "linux" && m->platform != "windows")) {
    return base::Invalid("invalid plugin manifest");
  }
  std::string path = base::CleanPath(dir + "/" + m->playbook);
  // The slash in the prefix matters. From "/plugins/f5", the playbook "../f5-old/x.yaml" becomes
  // "/plugins/f5-old/x.yaml", which begins with "/plugins/f5" but not with "/plugins/f5/".
  if (path.rfind(dir + "/", 0) != 0) {
    return base::Invalid("plugin playbook escapes its plugin directory");
  }
  struct stat st;
  // A missing playbook is reported here, before any host is contacted.
  if (::stat(path.c_str(), &st) != 0) return base::PathError("stat", path, errno);
  return std::pair{std::move(path), std::move(*m)};
}

// A built-in playbook is embedded in the program, but ansible-playbook needs a file, so it is
// written to `scratch`; the returned path is good only while `scratch` lives. A plugin's playbook
// is used where it is installed.
base::Result<Resolved> Resolve(Scratch& scratch, const std::string& application,
                               const std::string& plugin, const std::string& plugin_root) {
  Application app;
  if (!LookupApplication(application, app)) return base::Error("unknown deployment application");
  if (application == "custom") {
    TW_TRY(auto found, ResolvePlugin(plugin_root, plugin));
    // Braced initialisers are evaluated from left to right, so the platform is copied before the
    // manifest that holds it is moved away.
    return Resolved{std::move(found.first), found.second.platform, std::move(found.second), ""};
  }
  auto data = BuiltinPlaybook(app.playbook);
  if (!data) {
    return base::Error(
        fmt::format("{} embedded adapter is unavailable: open builtin/{}: file does "
                    "not exist",
                    application, app.playbook));
  }
  TW_TRY(std::string path, scratch.File("tarnwick-playbook-", ".yaml", *data));
  return Resolved{path, std::string(app.platform), std::nullopt, std::string(app.playbook)};
}

// Asks the host for its operating system and compares it with the expected one, so a playbook is
// not started on the wrong kind of machine. `platform` must already be resolved: "auto" would
// match nothing.
base::Status Preflight(const Ansible& a, const base::Context& ctx, const std::string& target,
                       const std::string& platform, const std::string& inventory) {
  const char* path_env = std::getenv("PATH");
  // Looks for the plain "ansible" program, which this check runs; the Binary setting replaces only
  // ansible-playbook. An unset PATH is searched as an empty one.
  if (!base::LookPath("ansible", path_env ? path_env : "")) {
    return base::Error("ansible executable is not installed");
  }
  ansible::AnsibleRun run;
  // The filter limits the facts to the one needed, and "-o" puts each host's answer on one line,
  // the form ReportedPlatform reads.
  run.argv = {"ansible", target, "-i", inventory, "-m", "setup", "-a", "filter=ansible_system",
              "-o"};
  auto r = ansible::RunAnsible(ctx, run, WorkDirOf(a));
  if (!r) {
    return base::Error(fmt::format("target preflight failed: {}: ", r.error().text()));
  }
  if (r->timed_out || r->exit_code != 0) {
    return base::Error(fmt::format("target preflight failed: {}: {}", EndText(*r),
                                   ansible::OutputTail(r->output)));
  }
  // An exit code of 0 is not enough: the output must also hold a readable fact for this very
  // target.
  auto reported = ReportedPlatform(r->output, target);
  if (!reported) {
    return base::Error(fmt::format("target preflight failed: {}: {}", reported.error().text(),
                                   ansible::OutputTail(r->output)));
  }
  if (*reported != platform) {
    return base::Error(
        fmt::format("target operating system is {}, not configured {}", *reported, platform));
  }
  return {};
}

// Runs a plugin's rollback playbook under its own 60 seconds, whatever the caller's context.
PlaybookRun Rollback(const Ansible& a, const std::string& inventory, const std::string& playbook,
                     const std::string& extra_vars) {
  // The caller's time may be just what ran out, and a rollback under that context would be cut off
  // at once.
  return RunPlaybook(a, base::Context::Background(), inventory, playbook, extra_vars,
                     kRollbackTimeout);
}

// A built-in playbook cut off at its deadline may have replaced the certificate files on the
// target, and the target would serve them from its next reload while the job reads "failed".
// Where the playbook keeps the files it replaces for this (linux.yaml), its restore playbook puts
// them back, as a failed configuration test does, under a fresh built-in time limit: the host
// that was too slow for the deployment is the one the restore runs on, so it gets as long as the
// deployment had, not a plugin rollback's fixed 60 seconds. Otherwise, or when the restore fails
// too, the failure says that the new files may be in place, with kind kConflict, so the record's
// last live check is no longer taken as true.
base::Status AfterCut(const Ansible& a, std::string failed, const std::string& playbook,
                      Scratch& scratch, const std::string& inventory, const std::string& extra_vars,
                      const model::ProgressFunc& progress) {
  constexpr const char* kInPlace =
      "the new certificate files may be in place on the target, which serves them from its next "
      "reload";
  std::optional<std::string_view> restore;
  // Only linux.yaml, used for nginx and apache, has a restore playbook. The other built-in
  // playbooks leave `restore` empty and fail with kConflict on the next line.
  if (playbook == "linux.yaml") restore = BuiltinPlaybook("linux-restore.yaml");
  if (!restore) return base::Error(failed + "; " + kInPlace, base::ErrorKind::kConflict);
  Report(progress, "rollback", 96,
         "Deployment cut off at its deadline; restoring the previous certificate files");
  auto path = scratch.File("tarnwick-playbook-", ".yaml", *restore);
  if (!path)
    return base::Error(
        failed + "; restoring the previous files failed: " + path.error().text() + "; " + kInPlace,
        base::ErrorKind::kConflict);
  // Uses the deployment's own variables file, so it acts on the same host and domain, and a
  // background context, because the deployment's time is already spent.
  PlaybookRun rb = RunPlaybook(a, base::Context::Background(), inventory, *path, extra_vars,
                               BuiltinTimeoutOf(a));
  std::string rb_tail = ansible::OutputTail(rb.output);
  if (!rb_tail.empty()) Report(progress, "rollback_log", 96, rb_tail);
  if (rb.failure)
    return base::Error(fmt::format("{}; restoring the previous files also failed: {}: {}; {}",
                                   failed, rb.failure->text(), rb_tail, kInPlace),
                       base::ErrorKind::kConflict);
  // The old files are back, so the error carries no kConflict. It is still an error, since the new
  // certificate was not installed.
  return base::Error(failed + "; the previous certificate files were restored");
}

// Adapts the target store to TargetAccess and shares ownership of it, so the store lives at least
// as long as this object.
class StoreTargets final : public TargetAccess {
 public:
  explicit StoreTargets(std::shared_ptr<targets::Store> s) : store_(std::move(s)) {}
  base::Result<std::string> Inventory(const std::string& id) override {
    return store_->Inventory(id);
  }
  base::Result<std::string> ApplicationSecret(const std::string& id) override {
    return store_->ApplicationSecret(id);
  }

 private:
  std::shared_ptr<targets::Store> store_;
};

}  // namespace

std::shared_ptr<TargetAccess> StoreAccess(std::shared_ptr<targets::Store> store) {
  // Passes the null on. A wrapper around a null store would satisfy the `if (Targets)` tests and
  // then crash at its first call.
  if (!store) return nullptr;
  return std::make_shared<StoreTargets>(std::move(store));
}

// Takes the platform separately because the request may say "auto" or use capitals; the playbook
// gets the resolved name.
ExtraVariables DeploymentVariables(const DeploymentRequest& req, const std::string& platform) {
  ExtraVariables vars;
  vars["target"] = req.Target;
  vars["domain"] = req.CommonName;
  vars["sans"] = StringList(req.SANs, true);
  vars["cert_src"] = req.CertificatePath;
  vars["key_src"] = req.PrivateKeyPath;
  vars["application"] = req.Application;
  vars["expected_platform"] = platform;
  return vars;
}

// Gives a plugin's syntax check the variable names a real deployment would have, with dummy
// values. It builds them through DeploymentVariables, so a variable added there appears here too.
ExtraVariables PluginSampleVariables(const std::string& plugin, const std::string& platform,
                                     const std::vector<std::string>& secret_names,
                                     const std::string& version) {
  DeploymentRequest sample;
  sample.Target = "syntax-check";
  sample.Platform = platform;
  sample.Application = "custom";
  sample.Plugin = plugin;
  sample.CommonName = "syntax-check.invalid";
  sample.SANs = {sample.CommonName};
  sample.CertificatePath = "/nonexistent/certificate.pem";
  sample.PrivateKeyPath = "/nonexistent/private-key.pem";
  ExtraVariables vars = DeploymentVariables(sample, platform);
  // Follows the rule in Deploy: a plugin without secrets gets neither plugin_secrets nor
  // plugin_version.
  if (!secret_names.empty()) {
    boost::json::object secrets;
    for (const auto& n : secret_names) secrets[n] = "";
    AddPluginSecrets(vars, std::move(secrets), version);
  }
  return vars;
}

std::string ExtraVariablesText(const ExtraVariables& vars) {
  boost::json::object o;
  for (const auto& [k, v] : vars) o[k] = v;
  return ansible::UnsafeYAML(o);
}

// A variable that is unset, empty or only spaces gives the default path. The environment is read
// at each call, not cached.
std::string PluginSecretRoot() {
  const char* v = std::getenv("TARNWICK_PLUGIN_SECRET_ROOT");
  std::string t = v ? Trimmed(v) : std::string();
  return t.empty() ? std::string(config::paths::kPluginSecretRoot) : t;
}

std::string InstalledPluginRoot() {
  const char* v = std::getenv("TARNWICK_PLUGIN_ROOT");
  std::string t = v ? Trimmed(v) : std::string();
  return t.empty() ? std::string(config::paths::kPluginRoot) : t;
}

// Matches names exactly, including case, and leaves `out` untouched when it returns false.
// "custom" is listed with empty fields because its playbook and platform come from the plugin's
// manifest.
bool LookupApplication(std::string_view application, Application& out) {
  static constexpr std::pair<std::string_view, Application> kTable[] = {
      {"nginx", {"linux.yaml", "linux"}},
      {"apache", {"linux.yaml", "linux"}},
      {"iis", {"windows.yaml", "windows"}},
      {"papercut", {"papercut-phase2.yaml", "windows"}},
      {"moodle", {"moodle_crt_automation.yaml", "linux"}},
      {"iwmc", {"iwmc.yaml", "windows"}},
      {"launchpad", {"launchpad-phase2.yaml", "windows"}},
      {"custom", {"", ""}},
  };
  for (const auto& [name, app] : kTable) {
    if (name == application) {
      out = app;
      return true;
    }
  }
  return false;
}

base::Result<std::string> ReportedPlatform(std::string_view output, std::string_view target) {
  // One line per host: "<host> | SUCCESS => {json}".
  size_t pos = 0;
  // A last line without a newline is still read. For "a\nb" the lines start at 0 and 2; after the
  // second, pos is 4, past the size of 3, and the loop ends.
  while (pos <= output.size()) {
    size_t end = output.find('\n', pos);
    if (end == std::string_view::npos) end = output.size();
    std::string_view line = output.substr(pos, end - pos);
    pos = end + 1;
    std::string prefix = std::string(target) + " | ";
    // The " | " in the prefix keeps target "web-1" from matching a line for "web-10". Warnings and
    // other output are skipped the same way.
    if (line.rfind(prefix, 0) != 0) continue;
    size_t arrow = line.find(" => ");
    if (arrow == std::string_view::npos) continue;
    // The JSON begins after the four characters of " => ". A line that does not parse or lacks the
    // fact is passed over, and the search goes on.
    auto doc = base::json::Parse(line.substr(arrow + 4));
    if (!doc || !doc->is_object()) continue;
    const auto* facts = doc->get_object().if_contains("ansible_facts");
    if (!facts || !facts->is_object()) continue;
    const auto* sys = facts->get_object().if_contains("ansible_system");
    if (!sys || !sys->is_string() || sys->get_string().empty()) continue;
    // Windows hosts report "Win32NT"; any other non-empty name is taken as linux.
    return std::string(sys->get_string() == "Win32NT" ? "windows" : "linux");
  }
  return base::Error("the target reported no operating system");
}

// Applies the same containment rule as ResolvePlugin, but only to the file. The plugin name is not
// checked here; Deploy calls this after Resolve has checked it.
base::Result<std::string> PluginPath(const std::string& root, const std::string& plugin,
                                     const std::string& file) {
  std::string dir = base::CleanPath(root + "/" + plugin);
  std::string path = base::CleanPath(dir + "/" + file);
  if (path.rfind(dir + "/", 0) != 0) {
    return base::Invalid("plugin file escapes its plugin directory");
  }
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return base::PathError("stat", path, errno);
  return path;
}

// Covers the name, the manifest and the deploy playbook. Rollback and verification playbooks and
// the secrets are not looked at until a deployment needs them.
base::Status CheckPlugin(const std::string& root, const std::string& plugin) {
  TW_CHECK(ResolvePlugin(root, plugin));
  return {};
}

// A root set on the object wins over the environment variable and the default.
std::string Ansible::EffectivePluginRoot() const {
  return PluginRoot.empty() ? InstalledPluginRoot() : PluginRoot;
}

base::Status Ansible::CheckPlugin(const std::string& plugin) const {
  // The qualifier is needed: inside the class, the plain name would find this member, which takes
  // one argument.
  return deployment::CheckPlugin(EffectivePluginRoot(), plugin);
}

base::Status InstalledPlugins::CheckPlugin(const std::string& plugin) const {
  return deployment::CheckPlugin(InstalledPluginRoot(), plugin);
}

// Lists the names for the IIS bindings in order, common name first, without blanks or repeats.
// Common name "a.example.com" with SANs "a.example.com" and " b.example.com" gives
// "a.example.com", "b.example.com".
std::vector<std::string> IISHosts(std::string_view common_name,
                                  const std::vector<std::string>& sans) {
  std::vector<std::string> out;
  auto add = [&](std::string_view n) {
    std::string t = Trimmed(n);
    if (t.empty()) return;
    for (const auto& o : out)
      if (o == t) return;
    out.push_back(std::move(t));
  };
  add(common_name);
  for (const auto& s : sans) add(s);
  return out;
}

// Returns success only when the deployment playbook and, for a plugin that has one, the
// verification playbook succeeded. Nothing is changed on the host until the inputs have been
// checked and the variables file written.
base::Status Ansible::Deploy(const base::Context& ctx, const DeploymentRequest& req,
                             const model::ProgressFunc& progress) {
  // Lives to the end of the function, because rollback, restore and verification still read the
  // inventory and variables files.
  Scratch scratch(WorkDirOf(*this));

  // Inventory: the target's own one-host file, or the configured one without a target store.
  std::string inventory;
  if (Targets) {
    TW_TRY(inventory, Targets->Inventory(req.Target));
    // Registered at once, so each later return deletes it. The configured inventory in the other
    // branch belongs to the installation and is left alone.
    scratch.Keep(inventory);
  } else {
    inventory = Inventory;
  }
  if (inventory.empty()) return base::Error("Ansible inventory is not configured");

  std::string plugin_root = EffectivePluginRoot();
  TW_TRY(Resolved resolved, Resolve(scratch, req.Application, req.Plugin, plugin_root));

  std::string platform = LowerASCII(req.Platform);
  if (platform == "auto") platform = resolved.platform;
  // A mismatch such as iis with platform linux is refused before the host is contacted.
  if (platform != resolved.platform) {
    return base::Error(fmt::format("application {} requires {} but target was configured as {}",
                                   req.Application, resolved.platform, platform));
  }

  // The built-in time limit covers the operating-system check as well as a built-in playbook:
  // an SSH session that hangs after authentication must not keep the job, and every job queued
  // behind it, waiting. A plugin's playbooks then run under its own limit.
  const std::chrono::seconds builtin_limit = BuiltinTimeoutOf(*this);
  // One clock covers both steps: with the default 300 seconds, a check that takes 40 leaves the
  // built-in playbook 260.
  const base::Context builtin_ctx = ctx.WithTimeout(builtin_limit);
  if (auto checked = Preflight(*this, builtin_ctx, req.Target, platform, inventory); !checked) {
    // Only this function's own limit gets the timeout wording and kind. An ordinary failure, or
    // the end of the caller's context, is passed on as it is.
    if (!builtin_ctx.expired() || ctx.expired()) return checked;
    return base::Error(fmt::format("{} (the target did not answer within the deployment's {} "
                                   "seconds)",
                                   checked.error().text(), builtin_limit.count()),
                       base::ErrorKind::kTimeout);
  }

  if (req.CertificatePath.empty()) return base::Error("certificate artifact is missing");
  // Windows may go on without a key, because papercut and launchpad have theirs made on the host
  // by PrepareCSR. Other Windows applications are stopped at the PFX step if the key is missing.
  if (platform == "linux" && req.PrivateKeyPath.empty()) {
    return base::Error("private key artifact is missing");
  }
  // A certificate is never handed on with a key that is not its own.
  if (!req.PrivateKeyPath.empty()) {
    TW_CHECK(artifacts::CheckKeyPair(req.CertificatePath, req.PrivateKeyPath));
  }

  ExtraVariables vars = DeploymentVariables(req, platform);

  const std::optional<PluginManifest>& manifest = resolved.manifest;
  if (manifest && !manifest->secret_names.empty()) {
    boost::json::object secrets;
    std::string dir = PluginSecretRoot() + "/" + req.Plugin;
    for (const auto& name : manifest->secret_names) {
      auto text = base::ReadFile(dir + "/" + name + ".secret", kSecretLimit);
      // A missing, unreadable or blank secret file all give the same empty value and the same
      // error, which names the secret. Trimming also drops the newline an editor leaves at the
      // end.
      std::string value = text ? Trimmed(*text) : std::string();
      if (value.empty()) {
        return base::Error(fmt::format("plugin {} requires secret {}", req.Plugin, name));
      }
      secrets[name] = value;
    }
    AddPluginSecrets(vars, std::move(secrets), manifest->version);
  }

  if (req.Application == "iis") {
    boost::json::array bindings;
    for (const auto& host : IISHosts(req.CommonName, req.SANs)) {
      // One entry per distinct host name, all on the same site.
      bindings.push_back(boost::json::object{{"site", "Default Web Site"}, {"host", host}});
    }
    vars["iis_bindings"] = std::move(bindings);
  }

  std::string app_password;
  if (req.Application == "papercut" || req.Application == "iwmc") {
    // Only the target store can supply this password; a plain configured inventory has none.
    if (!Targets) return base::Error("encrypted application credentials are unavailable");
    TW_TRY(app_password, Targets->ApplicationSecret(req.Target));
    if (app_password.empty()) {
      return base::Error(fmt::format(
          "{} requires an application/keystore password in the deployment target settings",
          req.Application));
    }
    vars["application_password"] = app_password;
  }

  // Builds a PFX, holding certificate and key together, for the Windows applications that do not
  // keep their key on the host. Plugins for Windows get one too.
  if (platform == "windows" && req.Application != "papercut" && req.Application != "launchpad") {
    if (req.PrivateKeyPath.empty()) {
      return base::Error("private key artifact is required to build the Windows PFX");
    }
    std::string password;
    if (req.Application == "iwmc") {
      // iwmc protects the PFX with the password from its target settings; the others use the
      // shared password file.
      password = Trimmed(app_password);
    } else {
      // An unset path and an unreadable file both leave the password empty and meet in the one
      // error below.
      auto text = PFXPasswordFile.empty() ? base::Result<std::string>(base::Error("not set"))
                                          : base::ReadFile(PFXPasswordFile, kSecretLimit);
      if (text) password = Trimmed(*text);
    }
    if (password.empty()) return base::Error("Windows PFX password file is not configured");
    // openssl reads the same trimmed value the playbook gets, from a file of our own.
    TW_TRY(std::string password_file, scratch.File("tarnwick-pfx-password-", "", password));
    // Lies beside the certificate and is not registered with `scratch`, so it stays after the
    // deployment ends.
    std::string pfx = base::DirName(req.CertificatePath) + "/certificate.pfx";
    base::ProcessOptions opts;
    // The password is given to openssl as "file:", so it does not show in the process list.
    opts.argv = {"openssl",
                 "pkcs12",
                 "-export",
                 "-out",
                 pfx,
                 "-inkey",
                 req.PrivateKeyPath,
                 "-in",
                 req.CertificatePath,
                 "-passout",
                 "file:" + password_file};
    opts.combine_output = true;
    auto r = base::RunProcess(ctx, opts);
    if (!r) return base::wrap("build Windows PFX", std::move(r).error());
    if (!r->success()) {
      return base::Error(fmt::format("build Windows PFX: {}: {}", r->ExitText(),
                                     ansible::OutputTail(r->stdout_text)));
    }
    // The file contains the private key, so only its owner may read or write it.
    if (::chmod(pfx.c_str(), 0600) != 0) return base::PathError("chmod", pfx, errno);
    vars["pfx_src"] = pfx;
    vars["pfx_password"] = password;
  }

  // Must come after the last change to `vars`. Every later playbook of this deployment, including
  // rollback and restore, reads this one file.
  TW_TRY(std::string extra_vars,
         scratch.File("tarnwick-extra-vars-", ".yaml", ExtraVariablesText(vars)));

  Report(progress, "deploying", 90, "Applying the " + req.Application + " deployment adapter");

  // A plugin's own time limit, or the built-in one: a command that hangs on the target must not
  // keep the job, and every job queued behind it, waiting.
  base::Context run_ctx =
      manifest ? ctx.WithTimeout(manifest->timeout_seconds < 1
                                     ? kDefaultPluginTimeout
                                     : std::chrono::seconds(manifest->timeout_seconds))
               : builtin_ctx;

  // A plugin's clock starts here, not at the operating-system check, and its verification shares
  // it: with a limit of 120 seconds, a deployment that takes 100 leaves verification 20.
  PlaybookRun deployed = RunPlaybook(*this, run_ctx, inventory, resolved.playbook, extra_vars);
  std::string tail = ansible::OutputTail(deployed.output);
  if (!tail.empty()) Report(progress, "deployment_log", 95, tail);
  if (deployed.failure && !manifest) {
    std::string failed = fmt::format("Ansible deployment failed: {}: {}",
                                     BuiltinFailure(*this, deployed, resolved.builtin), tail);
    // The playbook ended by itself, so no restore is run from here; only a run cut off in the
    // middle goes to AfterCut.
    if (!deployed.timed_out) return base::Error(std::move(failed));
    return AfterCut(*this, std::move(failed), resolved.builtin, scratch, inventory, extra_vars,
                    progress);
  }

  // Only plugins get this far with a failure, since the branch above returns for built-in
  // playbooks.
  if (deployed.failure) {
    if (manifest && !manifest->rollback_playbook.empty()) {
      Report(progress, "rollback", 96, "Deployment failed; running plugin rollback");
      auto rb_path = PluginPath(plugin_root, req.Plugin, manifest->rollback_playbook);
      // If the rollback playbook cannot be found, the deployment's own error is returned below. A
      // rollback that ran and failed adds its error to the message.
      if (rb_path) {
        PlaybookRun rb = Rollback(*this, inventory, *rb_path, extra_vars);
        std::string rb_tail = ansible::OutputTail(rb.output);
        if (!rb_tail.empty()) Report(progress, "rollback_log", 96, rb_tail);
        if (rb.failure) {
          return base::Error(
              fmt::format("Ansible deployment failed: {}: {}; rollback also failed: {}",
                          deployed.failure->text(), tail, rb.failure->text()));
        }
      }
    }
    return base::Error(
        fmt::format("Ansible deployment failed: {}: {}", deployed.failure->text(), tail));
  }

  if (manifest && !manifest->verify_playbook.empty()) {
    TW_TRY(std::string verify, PluginPath(plugin_root, req.Plugin, manifest->verify_playbook));
    Report(progress, "verifying_deployment", 98, "Running plugin verification");
    PlaybookRun verified = RunPlaybook(*this, run_ctx, inventory, verify, extra_vars);
    std::string vtail = ansible::OutputTail(verified.output);
    if (!vtail.empty()) Report(progress, "verification_log", 98, vtail);
    if (verified.failure) {
      // The deployment itself succeeded, so the new certificate is already on the host; the
      // rollback is there to undo it.
      if (!manifest->rollback_playbook.empty()) {
        Report(progress, "rollback", 99, "Verification failed; running plugin rollback");
        auto rb_path = PluginPath(plugin_root, req.Plugin, manifest->rollback_playbook);
        // The deployment fails with the verification's error whatever the rollback does; its
        // own output reaches the job through the progress reports.
        if (rb_path)
          base::Discard(
              Rollback(*this, inventory, *rb_path, extra_vars),
              "the deployment fails with the verification's error whatever the rollback does");
      }
      return base::Error(
          fmt::format("plugin verification failed: {}: {}", verified.failure->text(), vtail));
    }
  }

  Report(progress, "verifying_deployment", 99, "Deployment adapter completed successfully");
  return {};
}

// Runs the application's phase 1 playbook on the host and returns the text of the CSR it leaves in
// a local file. Deploy later runs the matching phase 2 playbook with the issued certificate.
base::Result<std::string> Ansible::PrepareCSR(const base::Context& ctx,
                                              const DeploymentRequest& req,
                                              const model::ProgressFunc& progress) {
  if (req.Application != "papercut" && req.Application != "launchpad") {
    return base::Error("application does not use remote CSR preparation");
  }
  if (!Targets) return base::Error("Tarnwick target inventory is unavailable");
  // Organisation and a two-character country are required, counted without surrounding spaces. The
  // other subject fields may be empty.
  if (base::TrimSpace(req.SubjectOrganisation).empty() ||
      base::TrimSpace(req.SubjectCountry).size() != 2) {
    return base::Error("the organisation CSR profile is incomplete");
  }
  // Both applications need the password at this stage, while Deploy asks for it only for papercut
  // and iwmc.
  TW_TRY(std::string password, Targets->ApplicationSecret(req.Target));
  if (password.empty()) {
    return base::Error(
        fmt::format("{} requires an application/keystore password in deployment target settings",
                    req.Application));
  }
  Scratch scratch(WorkDirOf(*this));
  TW_TRY(std::string inventory, Targets->Inventory(req.Target));
  scratch.Keep(inventory);

  // Gives "papercut-phase1.yaml" or "launchpad-phase1.yaml", the counterparts of the phase 2 names
  // in LookupApplication.
  std::string name = req.Application + "-phase1.yaml";
  auto data = BuiltinPlaybook(name);
  if (!data) {
    return base::Error(
        fmt::format("{} phase 1 adapter is unavailable: open builtin/{}: file does not exist",
                    req.Application, name));
  }
  TW_TRY(std::string playbook, scratch.File("tarnwick-playbook-phase1-", ".yaml", *data));
  // The CSR path lies in a directory of our own, so nobody else can create or swap the file
  // between now and the playbook's fetch.
  TW_TRY(std::string csr_dir, scratch.Dir("tarnwick-csr-"));
  // Only the path is chosen here; the file does not exist until the playbook writes it.
  std::string csr_path = csr_dir + "/request.pem";

  ExtraVariables vars;
  vars["target"] = req.Target;
  vars["domain"] = req.CommonName;
  vars["sans"] = StringList(req.SANs, true);
  vars["csr_dest"] = csr_path;
  vars["application_password"] = password;
  vars["subject_organisation"] = req.SubjectOrganisation;
  vars["subject_ou"] = req.SubjectOU;
  vars["subject_locality"] = req.SubjectLocality;
  vars["subject_province"] = req.SubjectProvince;
  vars["subject_country"] = req.SubjectCountry;
  TW_TRY(std::string extra_vars,
         scratch.File("tarnwick-extra-vars-", ".yaml", ExtraVariablesText(vars)));

  Report(progress, "preparing_csr", 10, "Generating the application key and CSR on the target");
  // Has the whole built-in limit to itself, because no operating-system check runs before it.
  PlaybookRun run =
      RunPlaybook(*this, ctx.WithTimeout(BuiltinTimeoutOf(*this)), inventory, playbook, extra_vars);
  if (run.failure) {
    return base::Error(fmt::format("remote CSR preparation failed: {}: {}",
                                   BuiltinFailure(*this, run, name),
                                   ansible::OutputTail(run.output)));
  }
  auto csr = base::ReadFile(csr_path, kCSRLimit);
  // A playbook can succeed and still leave no file, so a missing and an empty CSR are both errors.
  // The content is not parsed here.
  if (!csr || csr->empty()) return base::Error("remote CSR preparation did not return a CSR");
  // The text is already in memory, so it outlives the directory that `scratch` removes on return.
  return std::move(*csr);
}

}  // namespace tarnwick::deployment
