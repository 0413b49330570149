/*
 * Accepts only a byte-for-byte match with an entry of kDeploymentOwners; nothing is trimmed or
 * case-folded.
 */
#include "src/model/records.h"

#include <algorithm>

namespace tarnwick::model {

bool IsDeploymentOwner(std::string_view v) {
  return std::ranges::find(kDeploymentOwners, v) != std::end(kDeploymentOwners);
}

}  // namespace tarnwick::model
