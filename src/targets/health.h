// What the background health task needs of the deployment target store.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "src/base/context.h"

namespace tarnwick::targets {

// One check outcome, as the health task reads it.
struct TargetHealthResult {
  std::string ID;
  std::string Status;  // "healthy" or "failed"
  std::string Message;
  std::string PreviousStatus;  // empty for a target never checked before
};

// What the health task needs of the target store: check every target, one after another in the
// order of the target file, each within `per_check`, and record each outcome.
class TargetHealthChecker {
 public:
  virtual ~TargetHealthChecker() = default;
  virtual std::vector<TargetHealthResult> CheckAllHealth(const base::Context& ctx,
                                                         std::chrono::nanoseconds per_check) = 0;
};

}  // namespace tarnwick::targets
