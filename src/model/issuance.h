// The records that cross the boundary of one issuance: the request handed to the issuance engine,
// the result it returns and the progress reports sent while it (and the deployment steps) work.
// The result is kept inside the job record; the issuance tool reads a request as JSON and prints
// the result as JSON.
//
// Self-contained and header-only: it needs only tw_base.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "src/base/json.h"
#include "src/base/time.h"

namespace tarnwick::model {

// One progress report, passed by value to a progress callback.
struct Progress {
  std::string stage;  // lower-case word with underscores naming the step under way
  int64_t percent = 0;
  std::string message;
};
TW_JSON(Progress, TW_M(stage), TW_M(percent), TW_M(message))

// A progress callback; an empty function means nobody listens.
using ProgressFunc = std::function<void(Progress)>;

// The default renewal window, in days before expiry.
inline constexpr int64_t kDefaultRenewalBeforeDays = 30;

// The inventory record an issuance is for, as the artifact store needs it to choose the
// record's own directory (see artifacts::Store::RecordDirectory): its id, the certificate it
// holds now and the one last deployed to its target.
struct ArtifactOwner {
  std::string record_id;
  std::string certificate_path;
  std::string certificate_serial;
  base::Time expires_at;
  std::string deployed_certificate_serial;
};

// What a caller asks the engine to issue.
struct IssueRequest {
  std::string job_id;
  std::string common_name;  // a DNS name, optionally beginning "*."
  std::vector<std::string> sans;
  std::string provider;             // registry name of the connector
  int64_t renewal_before_days = 0;  // 0 means 30; accepted range 0 to 3650
  // A CSR in PEM made elsewhere (on a deployment target or by a vendor). When non-empty the
  // engine issues for it and generates no key. Never read from or written to JSON.
  std::string csr_pem{};
  // The inventory record the certificate is for; none for the issuance tool and the vendor
  // worker, whose files go to the directory of the common name. Never read from or written to
  // JSON.
  std::optional<ArtifactOwner> owner{};

  // RenewalBeforeDays, or 30 when it is 0.
  int64_t RenewalWindow() const {
    return renewal_before_days == 0 ? kDefaultRenewalBeforeDays : renewal_before_days;
  }
};
TW_JSON(IssueRequest, TW_M(job_id), TW_M(common_name), TW_M(sans), TW_M(provider),
        TW_MO(renewal_before_days))

inline constexpr const char* kContractVersion = "1.0";
inline constexpr const char* kIssueStatusSuccess = "success";

// What one successful issuance produced.
struct IssueResult {
  std::string contract_version;
  std::string job_id;
  std::string status;
  std::string provider;
  std::string provider_request_id;
  std::string common_name;
  std::vector<std::string> sans;  // the leaf certificate's DNS names, in its order
  int64_t renewal_before_days = 0;
  base::Time issued_at;
  base::Time expires_at;
  std::string certificate_path;
  std::string private_key_path;  // empty when the request carried a CSR
  std::string csr_path;          // empty when the request carried a CSR
  // The leaf's serial number in lower-case hexadecimal. Never read from or written to JSON.
  std::string certificate_serial{};
};
TW_JSON(IssueResult, TW_M(contract_version), TW_M(job_id), TW_M(status), TW_M(provider),
        TW_M(provider_request_id), TW_M(common_name), TW_M(sans), TW_M(renewal_before_days),
        TW_M(issued_at), TW_M(expires_at), TW_M(certificate_path), TW_MO(private_key_path),
        TW_MO(csr_path))

}  // namespace tarnwick::model
