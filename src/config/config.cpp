/*
 * Turns configuration text into a checked Loaded value. Load reads the file and passes its text to
 * Parse, which decodes it, checks the sections and required paths, and then fetches the Sectigo
 * secret through Loaded::Secret. Secret prefers the pending map over the file, and both sources
 * end in TrimmedSecret, so the same content rule holds for each. Parse fills the pending map and
 * the naming flag first, because Secret depends on both.
 */
#include "src/config/config.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "src/base/files.h"
#include "src/base/strings.h"

namespace tarnwick::config {

using base::Error;
using base::Result;

std::chrono::seconds Config::PollInterval() const {
  // The field itself keeps what the file said: with poll_seconds at -5 this returns 15 s, but a
  // direct reader of the field still sees -5.
  return std::chrono::seconds(poll_seconds < 1 ? 15 : poll_seconds);
}
std::chrono::seconds Config::MaximumWait() const {
  return std::chrono::seconds(maximum_wait_seconds < 1 ? 900 : maximum_wait_seconds);
}
std::chrono::seconds Config::SchedulerInterval() const {
  return std::chrono::seconds(scheduler_seconds < 1 ? 15 : scheduler_seconds);
}
std::string Config::VendorListen() const {
  return vendor_portal.listen.empty() ? "127.0.0.1:8080" : vendor_portal.listen;
}

namespace {
Result<std::string> TrimmedSecret(std::string_view content) {
  auto trimmed = base::TrimSpace(content);
  if (trimmed.empty()) return Error("secret file is empty", base::ErrorKind::kInvalid);
  return std::string(trimmed);
}
}  // namespace

Result<std::string> ReadSecret(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return base::PathError("stat", path, errno);
  // One group or other bit is enough to refuse: 0640 & 0077 leaves 0040, while 0600 leaves 0. As
  // stat follows symbolic links, the mode of the target counts.
  if (st.st_mode & 0077) {
    return Error("secret file must not be accessible by group or other users",
                 base::ErrorKind::kPermission);
  }
  // Secrets are small; a huge file is refused rather than read into memory.
  auto data = base::ReadFile(path, 1u << 20);
  if (!data) return std::move(data).error();
  return TrimmedSecret(*data);
}

Result<std::string> Loaded::Secret(const std::string& path) const {
  auto it = pending.find(path);
  // A pending entry wins even when it is blank: the result is then the empty-secret error, and the
  // file is not tried. The permission rule applies to files only.
  auto secret = it != pending.end() ? TrimmedSecret(it->second) : ReadSecret(path);
  // An error text that already holds the path is passed on as it is, so the path does not appear
  // twice.
  if (secret || !name_secret_files || secret.error().text().find(path) != std::string::npos)
    return secret;
  return base::wrap(path, std::move(secret).error());
}

Result<Loaded> Parse(std::string_view text, PendingSecrets pending, bool name_secret_files) {
  // Only the first JSON value counts; whatever follows it is not examined.
  auto doc = base::json::ParseFirst(text);
  if (!doc) return std::move(doc).error();
  Loaded out;
  out.pending = std::move(pending);
  out.name_secret_files = name_secret_files;
  auto st = base::json::Decode(*doc, out.config, base::json::DecodeOptions{true});
  if (!st) return std::move(st).error();
  const Config& c = out.config;
  // The sign-in sections are read afresh as objects later; anything else must stop the start.
  for (auto [name, v] : {std::pair{"ldap", &c.ldap}, std::pair{"oidc", &c.oidc}}) {
    // An absent section stays null, the default of a JSON value, and so passes.
    if (v->is_null() || v->is_object()) continue;
    const char* kind = v->is_string()  ? "string"
                       : v->is_array() ? "array"
                       : v->is_bool()  ? "bool"
                                       : "number";
    return Error(fmt::format("json: cannot unmarshal {} into field {} of type object", kind, name),
                 base::ErrorKind::kInvalid);
  }
  // The portal's state_path is required even when vendor_portal.enabled is false.
  if (c.artifact_root.empty() || c.control_state_path.empty() || c.vendor_portal.state_path.empty())
    return Error("incomplete configuration", base::ErrorKind::kInvalid);
  const Sectigo& s = c.sectigo;
  // A client_secret_file on its own does not count as configured, so that file is not opened.
  if (s.api_base.empty() && s.auth_url.empty() && s.client_id.empty()) return out;
  if (!s.api_base.empty() && !s.auth_url.empty() && !s.client_id.empty() &&
      !s.client_secret_file.empty()) {
    auto secret = out.Secret(s.client_secret_file);
    if (!secret) return base::wrap("read Sectigo client secret", std::move(secret).error());
    out.sectigo_client_secret = std::move(*secret);
    return out;
  }
  return Error("Sectigo adapter is only partially configured", base::ErrorKind::kInvalid);
}

Result<Loaded> Load(const std::string& path) {
  // The configuration is small; cap the read so a wrong path (a device, a huge file) fails.
  auto data = base::ReadFile(path, 16u << 20);
  if (!data) return std::move(data).error();
  // No pending secrets are given here, so a start reads them from their files.
  return Parse(*data);
}

std::string PathFromEnvironment() {
  const char* v = std::getenv("TARNWICK_CONFIG");
  return (v && *v) ? std::string(v) : std::string(kDefaultPath);
}

}  // namespace tarnwick::config
