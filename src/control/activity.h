// Which certificates have a job running or a revocation under way in this process.
//
// A job and a revocation of the same certificate must never overlap: a revocation recorded while
// the certificate's job runs would leave the record "revoked" while the job goes on to replace
// the certificate's files with a new, valid certificate and deploy it. So each takes a claim on
// the certificate for as long as it works on it: a revocation is refused while a job holds the
// claim, and a job is not started while a revocation holds it. Jobs run only on this process's
// control loop and revocations only in its request handlers, so one table for the whole process
// covers every pair. Private to the control service.
#pragma once

#include <string>
#include <string_view>

namespace tarnwick::control {

enum class Activity { kNone, kJob, kRevocation };

// A claim on one certificate, released when the value goes away.
class CertificateClaim {
 public:
  // Claims `certificate_id` for `activity`; fails when the certificate is claimed already.
  CertificateClaim(std::string_view certificate_id, Activity activity);
  ~CertificateClaim();
  CertificateClaim(const CertificateClaim&) = delete;
  CertificateClaim& operator=(const CertificateClaim&) = delete;

  bool held() const { return holder_ == Activity::kNone; }
  // What holds the certificate when this claim failed.
  Activity holder() const { return holder_; }

 private:
  std::string id_;
  Activity holder_ = Activity::kNone;
};

}  // namespace tarnwick::control
