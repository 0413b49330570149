// Every fixed path of an installation, in one place: the server, the administration tool's
// backup, restore, preflight and recovery commands all list them from here.
#pragma once

namespace tarnwick::config::paths {

// Trees that a backup holds and a restore brings back.
inline constexpr const char* kEtcDir = "/etc/tarnwick";
inline constexpr const char* kStateDir = "/var/lib/tarnwick";
inline constexpr const char* kBackupDir = "/var/backups/tarnwick";

// Configuration, secrets and the first-run setup file.
inline constexpr const char* kConfigFile = "/etc/tarnwick/config.json";
inline constexpr const char* kSecretsDir = "/etc/tarnwick/secrets";
inline constexpr const char* kBootstrapFile = "/etc/tarnwick/bootstrap.env";

// Certificate authorities.
inline constexpr const char* kProviderHealthFile = "/var/lib/tarnwick/provider-health.json";
inline constexpr const char* kACMEStateDir = "/var/lib/tarnwick/acme";
inline constexpr const char* kACMEAccountKey = "/etc/tarnwick/secrets/letsencrypt-account-key.pem";
inline constexpr const char* kChallengeFile = "/var/lib/tarnwick/acme-http01.json";

// Reports.
inline constexpr const char* kReportsFile = "/var/lib/tarnwick/reports.json";
inline constexpr const char* kReportOutputDir = "/var/lib/tarnwick/reports";

// Deployment targets, Ansible and plugins.
inline constexpr const char* kTargetsFile = "/var/lib/tarnwick/targets.json";
inline constexpr const char* kTargetsKeyFile = "/etc/tarnwick/secrets/targets.key";
inline constexpr const char* kAnsibleKey = "/etc/tarnwick/secrets/ansible/id_ed25519";
inline constexpr const char* kAnsiblePublicKey = "/etc/tarnwick/secrets/ansible/id_ed25519.pub";
inline constexpr const char* kAnsibleDir = "/var/lib/tarnwick/ansible";
// The files of single Ansible runs (inventories with a target's credential, extra variables with
// passwords and plugin secrets, playbook copies, SSH connection caches): mode 0700, read by
// nothing else, emptied when the server starts and ends, and never part of a backup.
inline constexpr const char* kAnsibleRunDir = "/var/lib/tarnwick/ansible/run";
inline constexpr const char* kPluginRoot = "/etc/tarnwick/plugins";
inline constexpr const char* kPluginSecretRoot = "/etc/tarnwick/secrets/plugins";

// Notifications and the vendor hand-off.
inline constexpr const char* kNotificationStateFile = "/var/lib/tarnwick/notification-state.json";
inline constexpr const char* kVendorACLFile = "/var/lib/tarnwick/vendor-acl.desired";

// Files the installation ships.
inline constexpr const char* kEULA = "/usr/share/doc/tarnwick/EULA.md";
inline constexpr const char* kWindowsTargetGuide =
    "/usr/share/doc/tarnwick/WINDOWS_TARGET_SETUP.md";
inline constexpr const char* kNginxTemplate = "/usr/share/tarnwick/client.nginx.tls.conf";
inline constexpr const char* kNginxPlainTemplate = "/usr/share/tarnwick/client.nginx.http.conf";

}  // namespace tarnwick::config::paths
