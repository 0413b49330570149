/*
 * Turns one submitted connector save into edits of the configuration's JSON root, and finds which
 * connector a configuration names. ApplyProviderChange checks the name and hands the request to a
 * settingsChange, whose apply picks one branch; that branch validates, rewrites the section or
 * array entry and puts credentials into PendingSecrets, and the vendor portal switch follows.
 * Nothing here writes a file: sections get only the paths of secret files, while the values travel
 * in the map. A refusal can come after root or the map has been partly changed, so the caller has
 * to drop both, as rewriteConfigFile does.
 */
#include "src/config/provider_change.h"

#include <algorithm>
#include <vector>

#include "src/base/netaddr.h"
#include "src/base/strings.h"
#include "src/config/section.h"

namespace tarnwick::config {

namespace {

using SecretPath = std::function<std::string(std::string_view)>;

bool set(const std::string& s) { return !base::TrimSpace(s).empty(); }
std::string trim(std::string_view s) { return std::string(base::TrimSpace(s)); }
bool httpsURL(std::string_view text) { return base::urlAllowed(text, {"https"}, false); }

// A connector name as part of a file or directory name: lower case, with every character
// other than a letter, a digit, "." or "-" replaced by "-", so a name can never leave the
// secrets or state directory or cut the path short.
std::string nameSlug(std::string_view name) {
  // Trimmed first, so outer blanks do not become hyphens: " My CA/1 " gives my-ca-1. The loop
  // works on bytes, so one non-ASCII character can give several hyphens, and different names can
  // share a slug: "a b" and "a-b" both give a-b, which genericCredentialFile resolves by
  // numbering.
  std::string out = base::ToLower(base::TrimSpace(name));
  for (char& c : out) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
    if (!keep) c = '-';
  }
  return out;
}

std::string stringMember(const boost::json::value& v, std::string_view key) {
  if (!v.is_object()) return {};
  auto it = v.get_object().find(key);
  if (it == v.get_object().end() || !it->value().is_string()) return {};
  return std::string(it->value().get_string());
}

// The connector the file names, by the fixed precedence, with its section or entry.
}  // namespace

// Tests the connectors in a fixed order and returns the first that is set up: a file that names
// both sectigo and godaddy gives sectigo. A fixed section is judged by one member alone, so one
// that leaves that member blank is passed over. Moving a test changes which connector wins.
std::pair<std::string, boost::json::value> ConfiguredProvider(const boost::json::object& root) {
  auto sectionValue = [&](std::string_view key) -> boost::json::value {
    auto it = root.find(key);
    return it == root.end() ? boost::json::value() : it->value();
  };
  // The last element of a non-empty array member decides; nothing for any other value.
  auto lastOf =
      [&](std::string_view key,
          std::string_view provider) -> std::optional<std::pair<std::string, boost::json::value>> {
    auto it = root.find(key);
    if (it == root.end() || !it->value().is_array() || it->value().get_array().empty())
      return std::nullopt;
    const auto& last = it->value().get_array().back();
    // This is a result, not nullopt, so the search ends here: with acme_providers ending in the
    // number 7, a filled-in godaddy section is not reached and the answer is none.
    if (!last.is_object()) return std::pair{std::string("none"), boost::json::value()};
    return std::pair{std::string(provider), last};
  };
  if (set(SectionOf<Sectigo>(root, "sectigo").client_id))
    return {"sectigo", sectionValue("sectigo")};
  if (set(SectionOf<DigiCert>(root, "digicert").product_id))
    return {"digicert", sectionValue("digicert")};
  if (set(SectionOf<DigiCertACME>(root, "digicert_acme").directory_url))
    return {"digicert_acme", sectionValue("digicert_acme")};
  if (auto acme = lastOf("acme_providers", "generic_acme")) return *acme;
  if (set(SectionOf<GoDaddy>(root, "godaddy").product_type))
    return {"godaddy", sectionValue("godaddy")};
  if (set(SectionOf<LetsEncrypt>(root, "letsencrypt").email))
    return {"letsencrypt", sectionValue("letsencrypt")};
  if (set(SectionOf<SSLStore>(root, "sslstore").product_code))
    return {"sslstore", sectionValue("sslstore")};
  if (auto generic = lastOf("generic_providers", "generic")) return *generic;
  return {"none", boost::json::value()};
}

namespace {

SettingsFailure refuse(std::string code, std::string message) {
  return SettingsFailure{400, std::move(code), std::move(message)};
}

// Puts `value` among the secrets the save writes. A credential that is only white space is
// refused: it would be read back as empty and every start-up would then fail.
std::optional<SettingsFailure> addSecret(PendingSecrets& secrets, const std::string& path,
                                         const std::string& value) {
  // Only the test trims; the value is stored as sent, so outer blanks of a real credential reach
  // the file.
  if (base::TrimSpace(value).empty())
    return refuse("provider_invalid", "a credential cannot be only white space");
  secrets[path] = value;
  return std::nullopt;
}

// Replaces the element of the array member `key` whose "name" equals `name`, or appends `entry`
// (a missing or non-array member starts a new array). Replacing keeps a second save of one
// connector from registering its name twice, which the start-up refuses.
void putEntry(boost::json::object& root, std::string_view key, const std::string& name,
              boost::json::object entry) {
  auto it = root.find(key);
  if (it == root.end() || !it->value().is_array()) {
    root[key] = boost::json::array();
    // The insertion can move the object's members, so the iterator is looked up again before it is
    // used.
    it = root.find(key);
  }
  auto& list = it->value().as_array();
  for (auto& e : list) {
    // The comparison is exact, so "CA" and "ca" are two entries. A matching entry is replaced
    // whole, not merged: members the new one lacks are gone.
    if (e.is_object() && stringMember(e, "name") == name) {
      e = std::move(entry);
      return;
    }
  }
  list.emplace_back(std::move(entry));
}

// The credential file of a generic REST connector: the file an existing entry of that name
// already names, else one named after the connector itself, never one that another entry uses.
std::string genericCredentialFile(const SecretPath& secretPath, const boost::json::object& root,
                                  const std::string& name) {
  std::vector<std::string> taken;
  if (auto it = root.find("generic_providers"); it != root.end() && it->value().is_array()) {
    for (const auto& e : it->value().get_array()) {
      const auto entry = SectionFrom<GenericProvider>(e);
      // An existing entry of this name ends the search at once and keeps its file, so a stored
      // credential stays in use. Files of other names are gathered in taken, which matters only
      // when no entry matches.
      if (entry.name == name && set(entry.auth_value_file)) return entry.auth_value_file;
      if (set(entry.auth_value_file)) taken.push_back(entry.auth_value_file);
    }
  }
  const std::string base = "generic-" + nameSlug(name);
  std::string path = secretPath(base + "-credential");
  // Different names may share a slug. With "a b" stored in generic-a-b-credential, a new "a-b"
  // finds that path taken and gets generic-a-b-2-credential. Numbering starts at 2 because the
  // first file carries no number.
  for (int n = 2; std::find(taken.begin(), taken.end(), path) != taken.end(); ++n)
    path = secretPath(base + "-" + std::to_string(n) + "-credential");
  return path;
}

// Derives the second path from the first, so it follows the number a generic connector was given:
// generic-a-b-2-credential gives generic-a-b-2-secondary-credential. A path from an existing entry
// may end differently; it then just gets -secondary appended.
std::string secondaryFile(const std::string& primary) {
  constexpr std::string_view kSuffix = "-credential";
  if (base::HasSuffix(primary, kSuffix))
    return primary.substr(0, primary.size() - kSuffix.size()) + "-secondary-credential";
  return primary + "-secondary";
}

// The branch of one connector: checks the request against the file as it stands, changes the
// document and names the secret files to write.
class settingsChange {
 public:
  settingsChange(const ProviderContext& ctx, const ProviderUpdate& in, std::string provider)
      : ctx_(ctx), in_(in), provider_(std::move(provider)) {}

  // Runs at most one branch. "none" and "" match no branch, so failure stays empty and just the
  // vendor switch is looked at.
  std::optional<SettingsFailure> apply(boost::json::object& root, PendingSecrets& secrets) {
    std::optional<SettingsFailure> failure;
    if (provider_ == "sectigo")
      failure = sectigo(root, secrets);
    else if (provider_ == "letsencrypt")
      failure = letsEncrypt(root);
    else if (provider_ == "digicert_acme" || provider_ == "generic_acme")
      failure = acme(root, secrets);
    else if (provider_ == "digicert" || provider_ == "godaddy" || provider_ == "sslstore" ||
             provider_ == "generic")
      failure = rest(root, secrets);
    if (failure) return failure;
    // This asks whether the switch was sent, not whether it is on: a sent false is written, and an
    // absent one leaves the stored value alone.
    if (in_.vendor_enabled) {
      auto it = root.find("vendor_portal");
      if (it == root.end() || !it->value().is_object())
        root["vendor_portal"] = boost::json::object{{"enabled", *in_.vendor_enabled}};
      else
        it->value().as_object()["enabled"] = *in_.vendor_enabled;
    }
    return std::nullopt;
  }

 private:
  std::optional<SettingsFailure> sectigo(boost::json::object& root, PendingSecrets& secrets) {
    if (in_.external_requester.empty() || in_.api_base.empty() || in_.auth_url.empty() ||
        in_.client_id.empty())
      return refuse("provider_incomplete", "all Sectigo fields are required");
    // The path is fixed, so a save without a client secret keeps the one stored there, and the
    // section names the file either way.
    const std::string secret_file = ctx_.secret_path("sectigo-client-secret");
    if (in_.client_secret.empty() && !secretPresent(secret_file))
      return refuse("provider_incomplete",
                    "a client secret is required the first time this adapter is configured");
    if (!httpsURL(in_.api_base) || !httpsURL(in_.auth_url))
      return refuse("provider_invalid", "provider URLs must use HTTPS");
    root["external_requester"] = trim(in_.external_requester);
    root["sectigo"] = SectionValue(
        Sectigo{trim(in_.api_base), trim(in_.auth_url), trim(in_.client_id), secret_file});
    if (!in_.client_secret.empty()) return addSecret(secrets, secret_file, in_.client_secret);
    return std::nullopt;
  }

  // Takes no credential from the request: only the path of the account key is recorded, so no
  // secrets map is passed.
  std::optional<SettingsFailure> letsEncrypt(boost::json::object& root) {
    const auto sent = SectionFrom<LetsEncrypt>(in_.provider_settings);
    const std::string email = trim(sent.email);
    if (email.empty())
      return refuse("provider_incomplete", "Let's Encrypt account email is required");
    std::string directory = trim(sent.directory_url);
    if (directory.empty()) directory = ctx_.letsencrypt_directory;
    if (!httpsURL(directory))
      return refuse("provider_invalid", "Let's Encrypt directory URL must use HTTPS");
    root["letsencrypt"] =
        SectionValue(LetsEncrypt{directory, email, ctx_.secret_path("letsencrypt-account-key.pem"),
                                 paths::kACMEStateDir, paths::kChallengeFile});
    return std::nullopt;
  }

  // Serves two connectors. digicert_acme needs a KID and has one section and fixed file names;
  // generic_acme needs a name, keeps an entry in acme_providers and derives its file names from
  // that name.
  std::optional<SettingsFailure> acme(boost::json::object& root, PendingSecrets& secrets) {
    const auto sent = SectionFrom<ACMEProvider>(in_.provider_settings);
    const std::string email = trim(sent.email), directory = trim(sent.directory_url);
    const std::string kid = trim(sent.eab_kid), name = trim(sent.name);
    const bool digicert = provider_ == "digicert_acme";
    if (email.empty() || directory.empty())
      return refuse("provider_incomplete", "ACME directory URL and account email are required");
    if (!httpsURL(directory))
      return refuse("provider_invalid", "ACME directory URL must use HTTPS");
    if (digicert && kid.empty())
      return refuse("provider_incomplete", "DigiCert ACME requires an EAB KID");
    if (!digicert && name.empty())
      return refuse("provider_incomplete", "Custom ACME provider name is required");
    // Certificates name their connector; a name they could not hold is refused here.
    if (auto problem = base::ConnectorNameProblem("Custom ACME provider name", name))
      return refuse("provider_invalid", *problem);
    std::string slug = digicert ? std::string("digicert_acme") : "acme-" + nameSlug(name);
    const std::string eab_file = ctx_.secret_path(slug + "-eab-hmac");
    if (!kid.empty()) {
      if (!in_.credential.empty()) {
        if (auto f = addSecret(secrets, eab_file, in_.credential)) return f;
      } else if (!secretPresent(eab_file)) {
        return refuse("provider_incomplete",
                      "EAB HMAC secret is required the first time this ACME adapter is "
                      "configured");
      }
    }
    // One trailing hyphen goes after eab_file has been fixed. For the name "CA!" slug is acme-ca-
    // at first, so the HMAC file is acme-ca--eab-hmac, while the account key is
    // acme-ca-account-key.pem and the state directory ends in /acme-ca. Trimming earlier would
    // look for a stored HMAC under another path.
    if (base::HasSuffix(slug, "-")) slug.pop_back();
    // The values are matched to members by position, so this order has to follow the declaration
    // of ACMEProvider.
    ACMEProvider entry{name,
                       directory,
                       email,
                       kid,
                       kid.empty() ? std::string() : eab_file,
                       ctx_.secret_path(slug + "-account-key.pem"),
                       std::string(paths::kACMEStateDir) + "/" + slug,
                       paths::kChallengeFile};
    boost::json::object value;
    if (digicert) {
      value = SectionValue(DigiCertACME{entry.directory_url, entry.email, entry.eab_kid,
                                        entry.eab_hmac_file, entry.account_key_file,
                                        entry.state_dir, entry.challenge_file});
    } else {
      value = SectionValue(entry);
    }
    if (kid.empty()) value.erase("eab_hmac_file");
    if (digicert)
      root["digicert_acme"] = std::move(value);
    else
      putEntry(root, "acme_providers", name, std::move(value));
    return std::nullopt;
  }

  // Keeps the submitted settings nearly as sent: after the checks they are copied, the connector's
  // path members are set over whatever the request put there, and the result replaces the section
  // or entry.
  std::optional<SettingsFailure> rest(boost::json::object& root, PendingSecrets& secrets) {
    const boost::json::object& sent = in_.provider_settings;
    if (sent.empty()) return refuse("provider_incomplete", "provider settings are required");
    for (const auto& kv : sent) {
      // Lower-casing the key makes "API_Key" match as well. The test is by substring, so a member
      // such as api_key_file is refused too: that path is chosen below, not by the request.
      const std::string key = base::ToLower(std::string_view(kv.key().data(), kv.key().size()));
      if (key.find("secret") != std::string::npos || key.find("token") != std::string::npos ||
          key.find("api_key") != std::string::npos)
        return refuse("provider_secret_inline",
                      "credentials must use the credential fields, not provider settings");
      if (kv.value().is_string() && key.find("url") != std::string::npos &&
          !httpsURL(std::string_view(kv.value().get_string())))
        return refuse("provider_invalid", "provider URLs must use HTTPS");
    }
    root["external_requester"] = trim(in_.external_requester);
    const bool generic = provider_ == "generic";
    const std::string name = stringMember(sent, "name");
    if (generic) {
      if (auto problem = base::ConnectorNameProblem("generic provider name", name))
        return refuse("provider_invalid", *problem);
    }
    // Has to run before putEntry, while root still holds the earlier entry whose file is to be
    // kept.
    const std::string primary = generic ? genericCredentialFile(ctx_.secret_path, root, name)
                                        : ctx_.secret_path(provider_ + "-credential");
    const std::string secondary =
        generic ? secondaryFile(primary) : ctx_.secret_path(provider_ + "-secondary-credential");
    if (in_.credential.empty() && !secretPresent(primary))
      return refuse("provider_incomplete",
                    "a primary credential is required the first time this adapter is configured");
    // GoDaddy needs a key and a secret, each checked on its own, so one can be renewed while the
    // other stays stored.
    if (provider_ == "godaddy" && in_.secondary_credential.empty() && !secretPresent(secondary))
      return refuse("provider_incomplete",
                    "a GoDaddy API secret is required the first time this adapter is configured");
    if (!in_.credential.empty()) {
      if (auto f = addSecret(secrets, primary, in_.credential)) return f;
    }
    if (!in_.secondary_credential.empty()) {
      if (auto f = addSecret(secrets, secondary, in_.secondary_credential)) return f;
    }
    boost::json::object settings = sent;
    if (provider_ == "digicert") {
      settings["api_key_file"] = primary;
      root["digicert"] = std::move(settings);
    } else if (provider_ == "godaddy") {
      settings["api_key_file"] = primary;
      settings["api_secret_file"] = secondary;
      root["godaddy"] = std::move(settings);
    } else if (provider_ == "sslstore") {
      settings["auth_token_file"] = primary;
      root["sslstore"] = std::move(settings);
    } else {
      settings["auth_value_file"] = primary;
      putEntry(root, "generic_providers", name, std::move(settings));
    }
    return std::nullopt;
  }

  const ProviderContext& ctx_;
  const ProviderUpdate& in_;
  const std::string provider_;
};

}  // namespace

// Goes by the provider argument; in.provider is not read. The comparison is exact, so "Sectigo"
// with a capital is refused.
std::optional<SettingsFailure> ApplyProviderChange(const ProviderContext& ctx,
                                                   const ProviderUpdate& in,
                                                   const std::string& provider,
                                                   boost::json::object& root,
                                                   PendingSecrets& secrets) {
  // A name added here needs a branch in settingsChange::apply too; without one it would be
  // accepted and change only the vendor switch.
  static const std::vector<std::string_view> kAccepted = {
      "sectigo",  "digicert",     "digicert_acme", "godaddy", "letsencrypt",
      "sslstore", "generic_acme", "generic",       "none",    ""};
  if (std::find(kAccepted.begin(), kAccepted.end(), provider) == kAccepted.end())
    return refuse("provider_unsupported", "provider adapter is not installed");
  return settingsChange(ctx, in, provider).apply(root, secrets);
}

}  // namespace tarnwick::config
