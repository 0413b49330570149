/*
 * Checks a Linux account name and builds the root shell script that prepares a host for that
 * account. The name enters the script without escaping, so it must have passed the check first,
 * while the key text is escaped here. The script relies on `set -eu` to keep a failed step from
 * leading into the next one.
 */
#include "src/targets/bootstrap.h"

#include <re2/re2.h>

namespace tarnwick::targets {

base::Status ValidLinuxAccount(std::string_view name) {
  static const re2::RE2 kPattern("[a-z_][a-z0-9_-]{0,31}");
  // FullMatch ties the pattern to the whole name, so 32 characters pass (1 + 31) and 33 do not,
  // and a quote, a space or "$" cannot reach the script.
  if (!re2::RE2::FullMatch(re2::StringPiece(name.data(), name.size()), kPattern)) {
    return base::Invalid("Linux service account must use a simple lowercase system username");
  }
  if (name == "root") return base::Invalid("Linux service account must not be root");
  return {};
}

std::string LinuxBootstrapCommands(const std::string& account, std::string_view public_key) {
  // The script sits inside single quotes: a quote in the key text closes them, adds an escaped
  // quote and opens them again.
  std::string key;
  for (char c : public_key) {
    if (c == '\'')
      key += "'\\''";
    else
      key.push_back(c);
  }
  std::string s = "sudo sh -c '\n";
  s += "set -eu\n";
  s += "USER_NAME=" + account + "\n";
  s += "if [ \"$USER_NAME\" = root ]; then echo \"refusing to prepare the root account\" >&2; "
       "exit 1; fi\n";
  s += "if id \"$USER_NAME\" >/dev/null 2>&1; then\n";
  // `head` ends the pipe, so a missing login.defs leaves the value empty instead of stopping the
  // script; the comparison below then uses 1000.
  s += "  UID_MIN=$(sed -n \"s/^UID_MIN[[:space:]]*\\([0-9][0-9]*\\).*/\\1/p\" /etc/login.defs "
       "2>/dev/null | head -n 1)\n";
  s += "  if [ \"$(id -u \"$USER_NAME\")\" -lt \"${UID_MIN:-1000}\" ]; then\n";
  s += "    echo \"refusing to prepare the system account $USER_NAME\" >&2\n";
  s += "    exit 1\n";
  s += "  fi\n";
  s += "else\n";
  s += "  useradd --create-home --shell /bin/bash \"$USER_NAME\"\n";
  s += "fi\n";
  s += "USER_GROUP=$(id -gn \"$USER_NAME\")\n";
  s += "HOME_DIR=$(getent passwd \"$USER_NAME\" | cut -d: -f6)\n";
  s += "install -d -m 0700 -o \"$USER_NAME\" -g \"$USER_GROUP\" \"$HOME_DIR/.ssh\"\n";
  // The quoted delimiter stops the shell from expanding "$" or backquotes in the key text.
  s += "KEY_TEXT=$(cat <<\"KEY\"\n";
  s += key + "\n";
  s += "KEY\n";
  s += ")\n";
  s += "AUTHORIZED=\"$HOME_DIR/.ssh/authorized_keys\"\n";
  s += "touch \"$AUTHORIZED\"\n";
  // The whole-line, fixed-string match keeps a repeated run from adding the key twice.
  s += "grep -qxF \"$KEY_TEXT\" \"$AUTHORIZED\" || printf \"%s\\n\" \"$KEY_TEXT\" >> "
       "\"$AUTHORIZED\"\n";
  s += "chown \"$USER_NAME:$USER_GROUP\" \"$AUTHORIZED\"\n";
  s += "chmod 0600 \"$AUTHORIZED\"\n";
  // sudo skips files whose names hold a dot, so the temporary is inert until it has passed.
  s += "SUDOERS_TMP=$(mktemp /etc/sudoers.d/.tarnwick.XXXXXX)\n";
  s += "printf \"%s ALL=(ALL) NOPASSWD: ALL\\n\" \"$USER_NAME\" > \"$SUDOERS_TMP\"\n";
  s += "chmod 0440 \"$SUDOERS_TMP\"\n";
  s += "if ! visudo -cf \"$SUDOERS_TMP\"; then rm -f \"$SUDOERS_TMP\"; exit 1; fi\n";
  s += "mv -f \"$SUDOERS_TMP\" /etc/sudoers.d/tarnwick\n";
  s += "install -d -m 0755 /etc/ssh/sshd_config.d\n";
  s += "printf \"Match User %s\\n    PubkeyAuthentication yes\\n    PasswordAuthentication no\\n"
       "    AuthenticationMethods publickey\\n\" \"$USER_NAME\" > "
       "/etc/ssh/sshd_config.d/60-tarnwick.conf\n";
  // Under `set -e` a configuration that fails this test ends the script before the reload.
  s += "sshd -t\n";
  s += "systemctl reload sshd 2>/dev/null || systemctl reload ssh\n";
  s += "'";
  return s;
}

}  // namespace tarnwick::targets
