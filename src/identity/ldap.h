// Directory sign-in: staff sign in with the e-mail and password an LDAP directory knows.
//
// The directory is reached through the OpenLDAP clients run as child processes: `ldapsearch`
// finds the user's entry with the service account, `ldapwhoami` proves the user's password by
// binding as that entry. Passwords never appear on a command line: each goes to a temporary file
// of mode 0600 handed over with "-y", removed when the attempt ends whatever its outcome.
//
// Values that the administrator configures and that land in positional arguments are checked
// first, so that the programs can never read them as options: the filter must begin with "(",
// and the attribute names must follow the LDAP attribute grammar.
//
// This file also holds `enterpriseIdentity`, which finds or creates the staff identity of any
// outside sign-in (directory or single sign-on).
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <string_view>

#include "src/base/context.h"
#include "src/base/error.h"
#include "src/base/time.h"
#include "src/identity/state.h"
#include "src/identity/store.h"

namespace tarnwick::identity {

// Both directory programs of one attempt share this deadline.
inline constexpr std::chrono::seconds kLDAPDeadline{12};
// At most this much of the search output is kept.
inline constexpr size_t kLDAPMaxOutput = 1 << 20;

// Escapes the five characters that a filter value may not hold literally: "\" becomes "\5c",
// "*" "\2a", "(" "\28", ")" "\29" and NUL "\00", in one left-to-right pass.
std::string ldapEscape(std::string_view text);

// Reads the attributes of the first entry of LDIF text (as `ldapsearch -LLL` writes it): folded
// continuation lines (beginning with one space) are joined, "attr:: value" is decoded from base64,
// names are lower-cased, values trimmed, and of an attribute with several values the first
// non-empty one is kept. Entries end at an empty line; only the first entry is read, so the name
// and e-mail of a sign-in always come from the same entry. Comment lines ("#") and lines without
// ":" are skipped; a base64 value that does not decode is kept as empty.
std::map<std::string, std::string> parseLDIF(std::string_view text);

// Writes `bytes` to a new file "tarnwick-secret-<random>" in the system's temporary directory
// (TMPDIR, else /tmp), with mode 0600 set before anything is written, and returns its path. When
// any step fails the file is removed and the error returned.
base::Result<std::string> temporarySecret(std::string_view bytes);

// Removes the file at `path` when it goes out of scope.
class RemoveOnExit {
 public:
  explicit RemoveOnExit(std::string path) : path_(std::move(path)) {}
  RemoveOnExit(const RemoveOnExit&) = delete;
  RemoveOnExit& operator=(const RemoveOnExit&) = delete;
  ~RemoveOnExit();

 private:
  std::string path_{};
};

// True for an LDAP attribute description: a name (a letter, then letters, digits and "-") or a
// numeric OID, optionally followed by options (";" and letters, digits and "-").
bool validLDAPAttribute(std::string_view name);

// The search filter: every "{email}" of `user_filter` replaced by `ldapEscape` of the e-mail
// trimmed and lower-cased; when that is empty, "(mail=" + `ldapEscape`(email as sent) + ")".
std::string ldapUserFilter(std::string_view user_filter, std::string_view email);

// What directory sign-in needs of the `ldap` settings.
struct LDAPDirectory {
  std::string url{};
  std::string base_dn{};
  std::string bind_dn{};
  std::string bind_password_file{};
  std::string user_filter{};
  std::string email_attribute{};
  std::string name_attribute{};
};

// The entry that the directory confirmed: its name, its e-mail (lower-cased) and its display name.
struct DirectoryUser {
  std::string dn{};
  std::string email{};
  std::string display_name{};
};

// Finds the user's entry and binds as it with `password`, within the context (the caller gives it
// the deadline kLDAPDeadline). The error texts are for tests and debugging only; a sign-in shows
// none of them.
base::Result<DirectoryUser> verifyDirectoryUser(const base::Context& ctx, const LDAPDirectory& dir,
                                                std::string_view email, std::string_view password);

// The error of an outside sign-in whose staff identity exists but is disabled.
inline constexpr std::string_view kIdentityDisabled = "identity is disabled";
// The error when the state holds no organisation to put a new identity in.
inline constexpr std::string_view kNoOrganisation = "organisation is not configured";

// The staff identity of an outside sign-in: the first enabled staff identity with that e-mail
// (any case), as it is; an error when only a disabled one exists; otherwise a new "operator" of
// the first organisation, id `source`-<UTC time of `now`>, added in one store update that looks
// again for an identity a concurrent sign-in may just have added.
base::Result<Identity> enterpriseIdentity(Store& store, std::string_view email,
                                          std::string_view display_name, std::string_view source,
                                          base::Time now);

}  // namespace tarnwick::identity
