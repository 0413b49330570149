// The vendor source-network check and the file of approved vendor source networks.
#include <algorithm>
#include <map>
#include <mutex>

#include "src/base/files.h"
#include "src/base/strings.h"
#include "src/httpapi/server.h"

namespace tarnwick::httpapi {

namespace {

// Rewrites run one at a time, so that one that read an older state never replaces the file after
// one that read a newer state.
std::mutex& aclMutex() {
  static std::mutex mu;
  return mu;
}

std::string dirOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

bool Server::vendorSourceAllowed(const std::optional<IPAddress>& ip,
                                 const vendor::Identity& who) const {
  if (!ip || !Store) return false;
  auto snap = Store->Snapshot();
  const base::Time now = sessionNow();
  for (const auto& a : snap->assignments) {
    if (a.vendor_id != who.vendor_id || a.organisation_id != who.organisation_id || !a.enabled)
      continue;
    if (!a.expires_at.IsZero() && !a.expires_at.After(now)) continue;
    if (inCIDRs(*ip, a.allowed_cidrs)) return true;
  }
  return false;
}

std::vector<std::string> activeVendorCIDRs(base::Time now, const vendor::State& state,
                                           const std::optional<std::string>& organisation_id) {
  std::map<std::string, bool, std::less<>> vendor_enabled;
  for (const auto& v : state.vendors) vendor_enabled[v.id] = v.enabled;
  std::vector<std::string> out;
  for (const auto& a : state.assignments) {
    if (!a.enabled) continue;
    if (organisation_id && a.organisation_id != *organisation_id) continue;
    auto it = vendor_enabled.find(a.vendor_id);
    if (it == vendor_enabled.end() || !it->second) continue;
    if (!a.expires_at.IsZero() && !a.expires_at.After(now)) continue;
    for (const auto& text : a.allowed_cidrs)
      if (IPNetwork::Parse(text)) out.push_back(text);
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

base::Status Server::SyncVendorACL() const {
  if (VendorACLPath.empty()) return base::Error("vendor ACL request path is not configured");
  if (!Store) return base::Error("identity store is not configured");
  std::lock_guard lock(aclMutex());
  auto networks = activeVendorCIDRs(sessionNow(), *Store->Snapshot(), std::nullopt);
  std::string content = base::Join(networks, "\n");
  if (!networks.empty()) content.push_back('\n');
  TW_CHECK(base::MakeDirs(dirOf(VendorACLPath), 0700));
  // Written through a temporary file and a rename, without flushing to disk: the file only
  // mirrors the identity state, which is rewritten at every start.
  return base::ReplaceFileAtomic(VendorACLPath, content, 0600, /*sync=*/false, ".vendor-acl-");
}

}  // namespace tarnwick::httpapi
