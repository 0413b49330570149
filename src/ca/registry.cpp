/*
 * Keeps connectors in a map keyed by name. Both forms of registering end in the two-argument one,
 * which makes every check before it inserts, so a refused call leaves the map as it was. Find and
 * Without hand out shared pointers to the same connectors, not copies of them.
 */
#include "src/ca/registry.h"

#include <algorithm>

#include "src/base/strings.h"

namespace tarnwick::ca {

base::Status Registry::Register(std::shared_ptr<Provider> p) {
  if (!p) return base::Invalid("connector is null");
  // The name is taken before `p` is moved from, since the pointer is null afterwards.
  std::string name = p->Name();
  return Register(name, std::move(p));
}

base::Status Registry::Register(const std::string& name, std::shared_ptr<Provider> p) {
  if (!p) return base::Invalid("connector is null");
  if (name.empty()) return base::Invalid("connector name is empty");
  if (providers_.count(name)) {
    return base::Error("connector " + base::GoQuote(name) + " is already registered",
                       base::ErrorKind::kConflict);
  }
  providers_.emplace(name, std::move(p));
  return {};
}

std::shared_ptr<Provider> Registry::Find(const std::string& name) const {
  auto it = providers_.find(name);
  return it == providers_.end() ? nullptr : it->second;
}

std::vector<std::string> Registry::Names() const {
  std::vector<std::string> out;
  out.reserve(providers_.size());
  for (const auto& [name, _] : providers_) out.push_back(name);
  return out;
}

ProviderMap Registry::Without(const std::vector<std::string>& disabled) const {
  ProviderMap out;
  for (const auto& [name, p] : providers_) {
    if (std::find(disabled.begin(), disabled.end(), name) == disabled.end()) out.emplace(name, p);
  }
  return out;
}

}  // namespace tarnwick::ca
