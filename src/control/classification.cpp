/*
 * Builds a cleaned copy of the caller's groups, tags and metadata and stops at the first failure.
 * Both lists share NormalizeList, which is told only a label for its messages and a limit.
 * Metadata has its own loop because two keys that become equal must be resolved to one value.
 */
#include "src/control/classification.h"

#include <fmt/format.h>

#include <set>

#include "src/base/strings.h"

namespace tarnwick::control {
namespace {

base::Result<std::vector<std::string>> NormalizeList(const std::vector<std::string>& in,
                                                     std::string_view label, size_t limit) {
  if (in.size() > limit)
    return base::Invalid(fmt::format("{} may contain at most {} values", label, limit));
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& raw : in) {
    std::string_view v = base::TrimSpace(raw);
    if (v.empty()) continue;
    if (v.size() > kMaxClassificationValueBytes)
      return base::Invalid(fmt::format("{} values must be 64 characters or fewer", label));
    if (auto problem = base::StoredNameProblem(fmt::format("{} values", label), v))
      return base::Invalid(std::move(*problem));
    // The set holds lower-case forms while the output keeps the spelling met first, so " Web "
    // then "web" yields just "Web".
    if (!seen.insert(base::ToLower(v)).second) continue;
    out.emplace_back(v);
  }
  return out;
}

}  // namespace

base::Result<Classification> NormalizeClassification(
    const std::vector<std::string>& groups, const std::vector<std::string>& tags,
    const std::map<std::string, std::string>& metadata) {
  Classification out;
  TW_TRY(out.groups, NormalizeList(groups, "groups", kMaxGroups));
  TW_TRY(out.tags, NormalizeList(tags, "tags", kMaxTags));
  if (metadata.size() > kMaxMetadataKeys)
    return base::Invalid("metadata may contain at most 32 keys");
  std::set<std::string> exact;  // trimmed keys whose source needed no trimming
  for (const auto& [raw_key, raw_value] : metadata) {
    std::string_view key = base::TrimSpace(raw_key);
    std::string_view value = base::TrimSpace(raw_value);
    if (key.empty()) return base::Invalid("metadata keys cannot be empty");
    if (key.size() > kMaxMetadataKeyBytes || value.size() > kMaxMetadataValueBytes)
      return base::Invalid(
          "metadata keys must be 64 characters or fewer and values 256 characters or fewer");
    if (base::HasControlCharacter(key) || base::HasControlCharacter(value))
      return base::Invalid("metadata keys and values must not contain control characters");
    std::string k(key);
    // Trimming only removes bytes, so equal sizes mean the key was already clean.
    bool is_exact = key.size() == raw_key.size();
    if (is_exact) {
      exact.insert(k);
      out.metadata[k] = std::string(value);
    } else if (!exact.contains(k)) {
      // Never overwrites, unlike the assignment above. With " env"=a, "env"=b, "env "=c, map order
      // stores a, replaces it with b, then skips c.
      out.metadata.try_emplace(k, value);
    }
  }
  return out;
}

}  // namespace tarnwick::control
