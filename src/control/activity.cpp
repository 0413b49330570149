/*
 * Keeps one mutex-guarded table of claimed certificates for the process: constructing a claim
 * inserts an entry, destroying it removes that entry.
 */
#include "src/control/activity.h"

#include <map>
#include <mutex>

namespace tarnwick::control {
namespace {

struct Table {
  std::mutex mu;
  std::map<std::string, Activity, std::less<>> claimed;
};

Table& table() {
  static Table t;
  return t;
}

}  // namespace

CertificateClaim::CertificateClaim(std::string_view certificate_id, Activity activity) {
  Table& t = table();
  std::lock_guard lock(t.mu);
  // emplace leaves an existing entry untouched, so a failed claim can read the holder from it.
  auto [it, inserted] = t.claimed.emplace(std::string(certificate_id), activity);
  if (!inserted) {
    holder_ = it->second;
    return;
  }
  id_ = it->first;
}

CertificateClaim::~CertificateClaim() {
  // A failed claim must not erase the entry, which belongs to another claim.
  if (!held()) return;
  Table& t = table();
  std::lock_guard lock(t.mu);
  t.claimed.erase(id_);
}

}  // namespace tarnwick::control
