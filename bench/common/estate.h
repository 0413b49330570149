// A classified estate for the benchmarks that list certificates: the i-th certificate and the
// i-th of a set of estate policies of different reach, the server value that answers for it, and
// the median of a run's timings.
#pragma once

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "src/control/service.h"
#include "src/httpapi/server.h"
#include "src/identity/store.h"
#include "src/model/records.h"
#include "src/repository/jsonfile/repository.h"

namespace tarnwick::bench {

// A certificate as the console's estate holds them: classified, renewed automatically or on
// approval, issued, some with a deployment target.
inline model::Certificate EstateCertificate(size_t i) {
  model::Certificate c;
  char id[40];
  std::snprintf(id, sizeof id, "cert-%024zx", i);
  c.id = id;
  c.owner_id = "org-1";
  c.common_name = "host" + std::to_string(i) + ".corp.example.com";
  c.sans = {c.common_name, "alt" + std::to_string(i) + ".corp.example.com"};
  c.provider = i % 4 ? "sectigo" : "letsencrypt";
  if (i % 3 == 0) {
    c.target = "target-" + std::to_string(i % 50);
    c.platform = "linux";
    c.application = "nginx";
  }
  c.groups = {i % 2 ? "web" : "internal", "team-" + std::to_string(i % 10)};
  c.tags = {i % 5 ? "prod" : "staging", "pci"};
  c.metadata = {{"cost_centre", std::to_string(4000 + i % 40)}, {"env", i % 5 ? "prod" : "stg"}};
  c.subject_organisation = "Example Ltd";
  c.subject_country = "GB";
  c.renewal_before_days = 30;
  c.renewal_mode = i % 7 ? "automatic" : "approval";
  c.status = "active";
  c.expires_at = base::Time::FromUnix(1800000000 + static_cast<int64_t>(i) * 60);
  c.next_renewal_at = c.expires_at.AddDays(-30);
  c.certificate_path = "/var/lib/tarnwick/artifacts/" + c.common_name + "/certificate.pem";
  c.verification_status = "verified";
  c.created_at = base::Time::FromUnix(1690000000);
  c.updated_at = base::Time::FromUnix(1700000000);
  return c;
}

// Estate policies of different reach: by group, tag or metadata, each with one requirement.
inline model::EstatePolicy EstatePolicy(int i) {
  model::EstatePolicy p;
  p.id = "policy-" + std::to_string(100 + i);
  p.owner_id = "org-1";
  p.name = "Policy " + std::to_string(100 + i);
  p.enabled = true;
  switch (i % 4) {
    case 0:
      p.match_groups = {"web"};
      break;
    case 1:
      p.match_tags = {"pci"};
      break;
    case 2:
      p.match_metadata = {{"env", "prod"}};
      break;
    default:
      p.match_groups = {"team-" + std::to_string(i % 10)};
      break;
  }
  switch (i % 5) {
    case 0:
      p.allowed_providers = {"sectigo", "digicert"};
      break;
    case 1:
      p.allowed_deployment_owners = {"tarnwick", "internal_staff"};
      break;
    case 2:
      p.require_automatic_renewal = true;
      break;
    case 3:
      p.min_renewal_before_days = 14 + i;
      break;
    default:
      p.require_deployment_target = true;
      break;
  }
  p.created_at = p.updated_at = base::Time::FromUnix(1690000000);
  return p;
}

// The server value over the control state file at `state_path` (opened here) and the identity
// store; a benchmark cannot go on without it, so a failure ends the program.
inline httpapi::Server EstateServer(const std::string& state_path,
                                    std::shared_ptr<identity::Store> store) {
  auto repo = repository::jsonfile::Repository::Open(state_path);
  if (!repo) {
    std::fprintf(stderr, "open %s: %s\n", state_path.c_str(), repo.error().text().c_str());
    std::exit(1);
  }
  auto control = std::make_shared<control::Service>();
  control->Repository = *repo;
  httpapi::Server api;
  api.Store = std::move(store);
  api.Version = "bench";
  api.ControlRepository = *repo;
  api.Control = control;
  return api;
}

inline double MedianMs(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace tarnwick::bench
