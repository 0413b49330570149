// What the certificate lifecycle service hands to the packages that do its work, and the
// interfaces through which it calls them: the issuance engine, the certificate authority's
// revocation, the deployment adapter and its key and CSR preparation and plugin check, the live
// check and the notification service. Each package implements the interface it offers; the
// start-up hands each capability to the service as a typed member of its own, so that the
// service never asks an implementation what else it is.
#pragma once

#include <string>
#include <vector>

#include "src/base/context.h"
#include "src/base/error.h"
#include "src/base/json.h"
#include "src/ca/provider.h"
#include "src/model/issuance.h"

namespace tarnwick::control {

// ---- what the service hands to its collaborators ---------------------------------------------

// What the service hands to Deploy, PrepareCSR and Verify; built from a certificate record each
// time. The two paths are empty for PrepareCSR.
struct DeploymentRequest {
  std::string Target;
  std::string Platform;  // "linux", "windows" or "auto"
  std::string Application;
  std::string Plugin;
  std::string CommonName;
  std::vector<std::string> SANs;
  std::string SubjectOrganisation;
  std::string SubjectOU;
  std::string SubjectLocality;
  std::string SubjectProvince;
  std::string SubjectCountry;
  std::string CertificatePath;
  std::string PrivateKeyPath;
};
TW_JSON(DeploymentRequest, base::json::M("target", &Self::Target),
        base::json::M("platform", &Self::Platform),
        base::json::M("application", &Self::Application),
        base::json::M("plugin", &Self::Plugin, base::json::kOmitEmpty),
        base::json::M("common_name", &Self::CommonName),
        base::json::M("sans", &Self::SANs, base::json::kOmitEmpty),
        base::json::M("subject_organisation", &Self::SubjectOrganisation, base::json::kOmitEmpty),
        base::json::M("subject_ou", &Self::SubjectOU, base::json::kOmitEmpty),
        base::json::M("subject_locality", &Self::SubjectLocality, base::json::kOmitEmpty),
        base::json::M("subject_province", &Self::SubjectProvince, base::json::kOmitEmpty),
        base::json::M("subject_country", &Self::SubjectCountry, base::json::kOmitEmpty),
        base::json::M("certificate_path", &Self::CertificatePath),
        base::json::M("private_key_path", &Self::PrivateKeyPath, base::json::kOmitEmpty))

// ---- collaborators (one operation each) ------------------------------------------------------

// Issues one certificate and writes its files, reporting each step through the callback; on
// success the result carries the provider request id, both paths and the expiry.
class Issuer {
 public:
  virtual ~Issuer() = default;
  virtual base::Result<model::IssueResult> IssueWithProgress(
      const base::Context& ctx, const model::IssueRequest& req,
      const model::ProgressFunc& progress) = 0;
};

// Revokes a certificate at its certificate authority; no error only once the authority accepted.
// Not part of Issuer: the service is handed it on its own (Service::Revoker), absent where
// no connector can revoke.
class CertificateRevoker {
 public:
  virtual ~CertificateRevoker() = default;
  // `provider` names the connector; `req` carries what the connector needs.
  virtual base::Status RevokeCertificate(const base::Context& ctx, const std::string& provider,
                                         const ca::RevocationRequest& req) = 0;
};

// Installs the issued certificate and key on the deployment target.
class Deployer {
 public:
  virtual ~Deployer() = default;
  virtual base::Status Deploy(const base::Context& ctx, const DeploymentRequest& req,
                              const model::ProgressFunc& progress) = 0;
};

// Generates the application's key and CSR on the target and returns the CSR in PEM. Not part of
// Deployer: the service is handed it on its own (Service::Preparer), absent where the
// deployment cannot prepare a CSR.
class CSRPreparer {
 public:
  virtual ~CSRPreparer() = default;
  virtual base::Result<std::string> PrepareCSR(const base::Context& ctx,
                                               const DeploymentRequest& req,
                                               const model::ProgressFunc& progress) = 0;
};

// Whether a deployment could run the custom deployment plugin `plugin`: no error when it could,
// else the error that the deployment would fail with.
class PluginChecker {
 public:
  virtual ~PluginChecker() = default;
  virtual base::Status CheckPlugin(const std::string& plugin) const = 0;
};

// No error means the live endpoint serves the deployed certificate.
class DeploymentVerifier {
 public:
  virtual ~DeploymentVerifier() = default;
  virtual base::Status Verify(const base::Context& ctx, const DeploymentRequest& req) = 0;
};

// Sends one mail unless a mail with the same key was sent before.
class Notifier {
 public:
  virtual ~Notifier() = default;
  virtual base::Status SendOnce(const std::string& key, const std::string& subject,
                                const std::string& body) = 0;
};

}  // namespace tarnwick::control
