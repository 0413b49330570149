// Classification of certificates by groups, tags and metadata: the cleaning and limits applied
// to every classification (and to an estate policy's selectors) before it is stored.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "src/base/error.h"

namespace tarnwick::control {

inline constexpr size_t kMaxGroups = 32;
inline constexpr size_t kMaxTags = 64;
inline constexpr size_t kMaxMetadataKeys = 32;
inline constexpr size_t kMaxClassificationValueBytes = 64;
inline constexpr size_t kMaxMetadataKeyBytes = 64;
inline constexpr size_t kMaxMetadataValueBytes = 256;

struct Classification {
  std::vector<std::string> groups;
  std::vector<std::string> tags;
  std::map<std::string, std::string> metadata;
};

// Cleans groups, then tags, then metadata, returning the first failure:
// - lists: more entries than the limit (counted as sent) fails with "groups may contain at most
//   32 values" / "tags may contain at most 64 values"; entries are trimmed, empty ones dropped,
//   one over 64 bytes fails with "<label> values must be 64 characters or fewer", one holding a
//   control character (C0, DEL or C1, base::StoredNameProblem) with "<label> values must not
//   contain control characters", and an entry equal to an earlier one without regard to letter
//   case is dropped; order of first appearance;
// - metadata: more than 32 keys fails with "metadata may contain at most 32 keys"; keys and
//   values are trimmed; an empty key fails with "metadata keys cannot be empty"; a key over 64
//   bytes or a value over 256 fails with "metadata keys must be 64 characters or fewer and values
//   256 characters or fewer", a key or value holding a control character with "metadata keys and
//   values must not contain control characters". When two keys become equal after trimming, the
//   one that needed no trimming wins, else the first in byte order.
// Control characters are refused because the classification is shown in the console, written
// into CSV and PDF reports and mailed: a line break there would end a line or a mail early.
// The results are never absent: empty lists and an empty map when nothing remains.
base::Result<Classification> NormalizeClassification(
    const std::vector<std::string>& groups, const std::vector<std::string>& tags,
    const std::map<std::string, std::string>& metadata);

}  // namespace tarnwick::control
