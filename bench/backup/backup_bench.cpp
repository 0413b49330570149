// Backup and restore of an installation with 10,000 certificates next to tar on the same trees.
//
// The installation lives in a private /etc and /var (scripts/private-root) and holds what a busy
// server keeps: the configuration and secrets, a control state of 10,000 certificates, and an
// artifact directory with certificate, key and CSR files for each. In the same run it measures
// `tarnwick-admin backup` beside `tar czf` of the same two trees, and `tarnwick-admin restore`
// (check pass, unpack to staging, rollback archive, staged trees renamed into place, owners) beside
// `tar xzf` of the tar archive into an empty directory. The restore runs twice per round: with
// both trees on one mount, and with /var/lib/tarnwick a mount of its own (a bind mount made in the
// restore's mount namespace), where staging beside the tree keeps it to renames; these two rows
// ("restore, same archive" and "restore, state on its own mount") are set against `tar xzf` of the
// restored archive itself. Each figure is the median of the runs.
// Needs root.
//
// Usage: bench_backup [runs]   (default 3)
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "src/base/files.h"
#include "src/base/ids.h"
#include "src/base/process.h"

namespace {

using namespace tarnwick;  // NOLINT
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr int kCertificates = 10000;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

std::string root;

// Runs argv inside the private installation; seconds taken, or a negative value on failure.
double timed(const std::vector<std::string>& argv) {
  base::ProcessOptions o;
  o.argv = {std::string(TARNWICK_SOURCE_DIR) + "/scripts/private-root", root};
  o.argv.insert(o.argv.end(), argv.begin(), argv.end());
  o.combine_output = true;
  auto start = Clock::now();
  auto r = base::RunProcess(base::Context().WithTimeout(std::chrono::minutes(10)), o);
  double s = std::chrono::duration<double>(Clock::now() - start).count();
  if (!r || !r->success()) {
    std::fprintf(stderr, "%s failed: %s\n", argv[0].c_str(),
                 r ? r->stdout_text.c_str() : r.error().text().c_str());
    return -1;
  }
  return s;
}

void write(const std::string& rel, const std::string& data, mode_t mode = 0600) {
  std::string p = root + rel;
  fs::create_directories(fs::path(p).parent_path());
  base::Discard(base::WriteFileInPlace(p, data, mode),
                "setup of the measured tree; its size is printed beside the figures");
}

std::string pemBlock(const char* type, size_t bytes) {
  std::string b64;
  std::string raw = base::RandomBytes(bytes);
  static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (unsigned char c : raw) b64 += kAlphabet[c % 64];
  std::string out = std::string("-----BEGIN ") + type + "-----\n";
  for (size_t i = 0; i < b64.size(); i += 64) out += b64.substr(i, 64) + "\n";
  return out + "-----END " + type + "-----\n";
}

uint64_t treeBytes(const std::string& dir) {
  uint64_t n = 0;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) n += e.file_size();
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  if (::geteuid() != 0) {
    std::fprintf(stderr, "bench_backup must run as root (private mount namespaces)\n");
    return 1;
  }
  int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  const std::string admin = std::string(TARNWICK_BINARY_DIR) + "/cmd/tarnwick-admin/tarnwick-admin";
  std::string base_dir = "/tmp/bench-backup-" + base::RandomHex(6);
  root = base_dir + "/root";
  fs::create_directories(root + "/etc");
  if (timed({"useradd", "--system", "--user-group", "--no-create-home", "tarnwick"}) < 0) return 1;

  // The installation.
  write("/etc/tarnwick/config.json",
        "{\"artifact_root\":\"/var/lib/tarnwick/artifacts\",\"control_state_path\":"
        "\"/var/lib/tarnwick/control-state.json\",\"vendor_portal\":{\"state_path\":"
        "\"/var/lib/tarnwick/vendor-state.json\"}}\n");
  write("/etc/tarnwick/secrets/targets.key", base::RandomBytes(32));
  write("/etc/tarnwick/secrets/ansible/id_ed25519", pemBlock("OPENSSH PRIVATE KEY", 300));
  std::string state = "{\n  \"certificates\": [\n";
  for (int i = 0; i < kCertificates; ++i) {
    std::string cn = "host" + std::to_string(i) + ".internal.example.com";
    std::string dir = "/var/lib/tarnwick/artifacts/" + cn;
    write(dir + "/certificate.pem", pemBlock("CERTIFICATE", 1400) + pemBlock("CERTIFICATE", 1100),
          0644);
    write(dir + "/private-key.pem", pemBlock("RSA PRIVATE KEY", 2350));
    write(dir + "/request.csr", pemBlock("CERTIFICATE REQUEST", 1000), 0644);
    state += std::string(i ? ",\n" : "") + "    {\"id\": \"cert-" + base::RandomHex(12) +
             "\", \"common_name\": \"" + cn +
             "\", \"provider\": \"sectigo\", \"status\": \"active\"," +
             " \"certificate_path\": \"" + dir + "/certificate.pem\"}";
  }
  state += "\n  ]\n}\n";
  write("/var/lib/tarnwick/control-state.json", state);
  write("/var/lib/tarnwick/vendor-state.json", "{}");
  const uint64_t bytes = treeBytes(root + "/etc/tarnwick") + treeBytes(root + "/var/lib/tarnwick");

  std::vector<double> backup, tar_c, restore, tar_x, restore_mount, tar_x_same;
  // Into an empty directory: the removal of an earlier extraction is not part of the figure.
  auto untar = [](const std::string& archive) {
    if (timed({"rm", "-rf", "/var/tmp/plain"}) < 0) return -1.0;
    return timed({"sh", "-c", "mkdir /var/tmp/plain && tar xzf " + archive + " -C /var/tmp/plain"});
  };
  for (int i = 0; i < runs; ++i) {
    backup.push_back(timed({admin, "backup", "-o", "/var/backups/bench/tool.tar.gz"}));
    tar_c.push_back(timed({"tar", "czf", "/var/backups/bench/plain.tar.gz", "-C", "/",
                           "etc/tarnwick", "var/lib/tarnwick"}));
    restore.push_back(timed({admin, "restore", "/var/backups/bench/tool.tar.gz"}));
    tar_x.push_back(untar("/var/backups/bench/plain.tar.gz"));
    restore_mount.push_back(timed({"sh", "-c",
                                   "mount --bind /var/lib/tarnwick /var/lib/tarnwick && exec " +
                                       admin + " restore /var/backups/bench/tool.tar.gz"}));
    tar_x_same.push_back(untar("/var/backups/bench/tool.tar.gz"));
    // Rollback archives pile up with each restore; keep the disk use of the run flat.
    if (timed({"sh", "-c", "rm -rf /var/backups/tarnwick /var/tmp/plain"}) < 0) return 1;
  }
  for (const auto& v : {backup, tar_c, restore, tar_x, restore_mount, tar_x_same})
    if (std::any_of(v.begin(), v.end(), [](double s) { return s < 0; })) return 1;
  auto size = [&](const char* rel) {
    std::error_code ec;
    return static_cast<double>(fs::file_size(root + rel, ec)) / 1048576.0;
  };
  std::printf("installation: %d certificates, %d files, %.1f MiB\n", kCertificates,
              kCertificates * 3 + 4, static_cast<double>(bytes) / 1048576.0);
  std::printf("%-34s %9s %9s %7s\n", "operation (median of runs)", "tarnwick", "tar", "ratio");
  std::printf("%-34s %8.2fs %8.2fs %6.2fx\n", "backup  vs tar czf", median(backup), median(tar_c),
              median(backup) / median(tar_c));
  std::printf("%-34s %8.2fs %8.2fs %6.2fx\n", "restore vs tar xzf", median(restore), median(tar_x),
              median(restore) / median(tar_x));
  std::printf("%-34s %8.2fs %8.2fs %6.2fx\n", "restore, same archive", median(restore),
              median(tar_x_same), median(restore) / median(tar_x_same));
  std::printf("%-34s %8.2fs %8.2fs %6.2fx\n", "restore, state on its own mount",
              median(restore_mount), median(tar_x_same),
              median(restore_mount) / median(tar_x_same));
  std::printf("archive size: tarnwick %.1f MiB, tar %.1f MiB\n",
              size("/var/backups/bench/tool.tar.gz"), size("/var/backups/bench/plain.tar.gz"));
  std::error_code ec;
  fs::remove_all(base_dir, ec);
  return 0;
}
