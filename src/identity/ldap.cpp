/*
 * Confirms a person against an LDAP directory through two child programs, then maps the confirmed
 * address to a stored staff identity. Verification checks the settings before it writes or runs
 * anything, puts each password in its own temporary file, searches with the service account,
 * parses the first entry of the answer and binds with the DN found there. The order matters
 * because the typed e-mail is only a search key: the DN and address returned are the directory's
 * own. Both programs run under the caller's context. Finding or creating the identity is a
 * separate call that touches only the store.
 */
#include "src/identity/ldap.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <vector>

#include "src/base/encoding.h"
#include "src/base/files.h"
#include "src/base/ids.h"
#include "src/base/process.h"
#include "src/base/strings.h"

namespace tarnwick::identity {

namespace {

// Standard base64 as LDIF writes it (padded); white space is skipped. Nothing on malformed input.
std::optional<std::string> decodeBase64(std::string_view text) {
  auto out = base::Base64Decode(text, base::Base64Form::kStd, true);
  if (!out) return std::nullopt;
  return std::move(*out);
}

// Plain range comparisons keep these tests to ASCII whatever the locale, and a char with a
// negative value simply fails them.
bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isKeyChar(char c) { return isAlpha(c) || isDigit(c) || c == '-'; }

// Replaces every occurrence of `what` in `text` by `with`.
std::string replaceAll(std::string_view text, std::string_view what, std::string_view with) {
  // `pos` moves past each match and the inserted text is not scanned, so an e-mail that itself
  // contains "{email}" is not expanded again. `what` must not be empty: an empty needle would
  // match at `pos` without moving it, and the loop would not end.
  std::string out;
  size_t pos = 0;
  for (;;) {
    size_t hit = text.find(what, pos);
    if (hit == std::string_view::npos) break;
    out.append(text.substr(pos, hit - pos));
    out.append(with);
    pos = hit + what.size();
  }
  out.append(text.substr(pos));
  return out;
}

}  // namespace

// The output is never read back, so a backslash written here is not escaped twice. Bytes outside
// the five, UTF-8 sequences included, pass through unchanged.
std::string ldapEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '\\':
        out += "\\5c";
        break;
      case '*':
        out += "\\2a";
        break;
      case '(':
        out += "\\28";
        break;
      case ')':
        out += "\\29";
        break;
      case '\0':
        out += "\\00";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

std::map<std::string, std::string> parseLDIF(std::string_view text) {
  // Unfold the first entry into logical lines: a physical line beginning with one space continues
  // the line before it (RFC 2849); an empty line ends the entry.
  std::vector<std::string> lines;
  size_t pos = 0;
  bool in_entry = false;
  // `pos` may equal the size when the text ends in a line feed; that last round sees an empty line
  // and leaves the loop.
  while (pos <= text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    // The CR goes before the test for emptiness, so "\r\n" also counts as the blank line that ends
    // an entry.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) {
      if (in_entry) break;  // the first entry is complete
      if (end == text.size()) break;
      continue;  // blank lines before the first entry
    }
    if (line.front() == ' ') {
      // Comments are unfolded like other lines and dropped only afterwards, so the continuation of
      // a comment goes with it. A continuation with nothing before it is ignored.
      if (!lines.empty()) lines.back().append(line.substr(1));
      continue;
    }
    in_entry = true;
    lines.emplace_back(line);
    if (end == text.size()) break;
  }

  std::map<std::string, std::string> out;
  for (const std::string& line : lines) {
    if (line.front() == '#') continue;
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string key = base::ToLower(base::TrimSpace(std::string_view(line).substr(0, colon)));
    std::string_view rest = std::string_view(line).substr(colon + 1);
    std::string value;
    if (!rest.empty() && rest.front() == ':') {
      // "attr:: base64" holds a value that is not plain ASCII text, or is too long to fold safely.
      value = decodeBase64(rest.substr(1)).value_or(std::string());
      value = std::string(base::TrimSpace(value));
    } else {
      value = std::string(base::TrimSpace(rest));
    }
    auto it = out.find(key);
    if (it == out.end()) {
      out.emplace(std::move(key), std::move(value));
    } else if (it->second.empty()) {
      // An earlier empty value gives way to a later one: "mail:" followed by "mail: first@x"
      // yields "first@x", and a third value changes nothing.
      it->second = std::move(value);
    }
  }
  return out;
}

base::Result<std::string> temporarySecret(std::string_view bytes) {
  const char* tmp = std::getenv("TMPDIR");
  std::string dir = tmp && *tmp ? std::string(tmp) : std::string("/tmp");
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  std::string path;
  int fd = -1;
  // O_EXCL makes the open fail when the name exists, so a file or link already there is never
  // reused. Only that clash is worth another random name; other errors return at once.
  for (int attempt = 0; attempt < 10 && fd < 0; ++attempt) {
    path = dir + "/tarnwick-secret-" + base::RandomHex(12);
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) return base::PathError("open", path, errno);
  }
  if (fd < 0) return base::PathError("open", path, EEXIST);
  // The caller passes `errno` as an argument, so it is read before `close` and `unlink` can
  // overwrite it.
  auto fail = [&](std::string_view op, int e) -> base::Error {
    ::close(fd);
    ::unlink(path.c_str());
    return base::PathError(op, path, e);
  };
  // The mode is set explicitly, whatever the umask made of it, before the secret is written.
  if (::fchmod(fd, 0600) != 0) return fail("chmod", errno);
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write", errno);
    }
    // A write may take only part of the bytes; the next round continues from there.
    done += static_cast<size_t>(n);
  }
  // `close` can report a write error that came late. The descriptor must not be closed a second
  // time, so this path does not go through `fail`.
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(path.c_str());
    return base::PathError("close", path, e);
  }
  return path;
}

RemoveOnExit::~RemoveOnExit() {
  if (!path_.empty()) ::unlink(path_.c_str());
}

bool validLDAPAttribute(std::string_view name) {
  size_t semi = name.find(';');
  // Without a ";" `semi` is npos and the whole name is the type. "cn;lang-de" splits at 2 into
  // type "cn" and option "lang-de".
  std::string_view type = name.substr(0, semi);
  if (type.empty()) return false;
  if (isAlpha(type.front())) {
    for (char c : type)
      if (!isKeyChar(c)) return false;
  } else {
    // numericoid: number *( "." number ), numbers without leading zeros
    for (std::string_view part : base::Split(type, ".")) {
      if (part.empty()) return false;
      if (part.size() > 1 && part.front() == '0') return false;
      for (char c : part)
        if (!isDigit(c)) return false;
    }
  }
  while (semi != std::string_view::npos) {
    size_t next = name.find(';', semi + 1);
    std::string_view option = name.substr(
        semi + 1, next == std::string_view::npos ? std::string_view::npos : next - semi - 1);
    // A trailing ";" as in "cn;" leaves an empty option and is refused here.
    if (option.empty()) return false;
    for (char c : option)
      if (!isKeyChar(c)) return false;
    semi = next;
  }
  return true;
}

std::string ldapUserFilter(std::string_view user_filter, std::string_view email) {
  std::string filter =
      replaceAll(user_filter, "{email}", ldapEscape(base::ToLower(base::TrimSpace(email))));
  // This fallback also means that the result is never empty, which lets the caller look at its
  // first character.
  if (filter.empty()) filter = "(mail=" + ldapEscape(email) + ")";
  return filter;
}

base::Result<DirectoryUser> verifyDirectoryUser(const base::Context& ctx, const LDAPDirectory& dir,
                                                std::string_view email, std::string_view password) {
  // An LDAP simple bind with a DN and an empty password is an unauthenticated bind, which a server
  // may answer with success, so it must not get that far.
  if (email.empty() || password.empty()) return base::Error("e-mail and password are required");
  if (dir.url.empty() || dir.base_dn.empty())
    return base::Error("directory URL and base DN are required");
  // Values that end up in positional arguments must not look like options.
  std::string filter = ldapUserFilter(dir.user_filter, email);
  if (filter.front() != '(') return base::Error("user filter must begin with \"(\"");
  if (!validLDAPAttribute(dir.email_attribute) || !validLDAPAttribute(dir.name_attribute))
    return base::Error("e-mail and name attributes must be LDAP attribute names");

  TW_TRY(auto bind_secret, base::ReadFile(dir.bind_password_file, 64 << 10));
  // "-y" takes the whole file as the password, so the line feed that usually ends a password file
  // has to go. The user's password below is passed on untrimmed, since spaces may belong to it.
  TW_TRY(std::string bind_file, temporarySecret(base::TrimSpace(bind_secret)));
  // Each guard follows its file directly, so a failure in any later step, even in writing the
  // second file, still removes it.
  RemoveOnExit remove_bind(bind_file);
  TW_TRY(std::string user_file, temporarySecret(password));
  RemoveOnExit remove_user(user_file);

  base::ProcessOptions search;
  search.argv = {"ldapsearch",
                 "-LLL",
                 "-x",
                 "-H",
                 dir.url,
                 "-D",
                 dir.bind_dn,
                 "-y",
                 bind_file,
                 "-b",
                 dir.base_dn,
                 filter,
                 "dn",
                 dir.email_attribute,
                 dir.name_attribute};
  search.max_output_bytes = kLDAPMaxOutput;
  // The start of the output is the part that matters, because only the first entry is read.
  search.keep_tail = false;
  TW_TRY(auto found, base::RunProcess(ctx, search));
  TW_CHECK(found.status());
  std::string_view output = found.stdout_text;
  if (found.stdout_truncated) {
    // Only whole entries are read: an entry cut short could carry a cut value.
    size_t end = output.find("\n\n");
    if (end == std::string_view::npos) return base::Error("directory answer too large");
    // `end + 1` keeps the line feed that ends the last line: "dn: a\nmail: b\n\ndn: c" is cut at
    // 13 + 1 = 14 characters, just before the blank line.
    output = output.substr(0, end + 1);
  }
  auto entry = parseLDIF(output);
  DirectoryUser user;
  // Keys were lower-cased by the parser, so "displayName" is looked up as "displayname". A missing
  // attribute reads as empty, and so does everything when the search found nothing.
  user.dn = entry["dn"];
  user.email = base::ToLower(entry[base::ToLower(dir.email_attribute)]);
  user.display_name = entry[base::ToLower(dir.name_attribute)];
  if (user.dn.empty() || user.email.empty())
    return base::Error("directory entry has no name or e-mail");

  base::ProcessOptions bind;
  bind.argv = {"ldapwhoami", "-x", "-H", dir.url, "-D", user.dn, "-y", user_file};
  bind.max_output_bytes = 64 << 10;
  TW_TRY(auto bound, base::RunProcess(ctx, bind));
  // The exit status alone decides whether the password was right; the program's output is not
  // read.
  TW_CHECK(bound.status());
  return user;
}

base::Result<Identity> enterpriseIdentity(Store& store, std::string_view email,
                                          std::string_view display_name, std::string_view source,
                                          base::Time now) {
  // The first enabled staff identity with that e-mail; `disabled` tells whether a disabled one
  // exists.
  auto find = [&](const State& state, bool& disabled) -> const Identity* {
    disabled = false;
    for (const auto& id : state.identities) {
      // Identities without a staff role are passed over, so a vendor with the same address neither
      // matches nor blocks.
      if (!base::EqualFold(id.email, email) || !IsStaffRole(id.role)) continue;
      if (id.enabled) return &id;
      disabled = true;
    }
    return nullptr;
  };

  // A known identity is answered from the snapshot without a store update.
  auto snap = store.Snapshot();
  bool disabled = false;
  if (const auto* found = find(*snap, disabled)) return *found;
  if (disabled) return base::Error(std::string(kIdentityDisabled));
  if (snap->organisations.empty()) return base::Error(std::string(kNoOrganisation));

  Identity result;
  TW_CHECK(store.Update([&](State& state) -> base::Status {
    bool now_disabled = false;
    // The state may have changed since the snapshot, so each check is repeated on the state being
    // updated.
    if (const auto* found = find(state, now_disabled)) {
      result = *found;
      return {};
    }
    if (now_disabled) return base::Error(std::string(kIdentityDisabled));
    if (state.organisations.empty()) return base::Error(std::string(kNoOrganisation));
    Identity fresh;
    fresh.id = base::TimeID(source, now);
    fresh.organisation_id = state.organisations.front().id;
    fresh.email = base::ToLower(email);
    fresh.role = std::string(kRoleOperator);
    fresh.enabled = true;
    fresh.display_name = std::string(display_name);
    fresh.created_at = now;
    state.identities.push_back(fresh);
    result = std::move(fresh);
    return {};
  }));
  return result;
}

}  // namespace tarnwick::identity
