// The registry of connectors by name. Filled once at start-up and never changed afterwards, so
// any number of tasks may read it at once without a lock.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "src/base/error.h"
#include "src/ca/provider.h"

namespace tarnwick::ca {

// Name -> connector, as the engine and the server keep them.
using ProviderMap = std::map<std::string, std::shared_ptr<Provider>>;

class Registry {
 public:
  // Registers `p` under its Name(). A null connector, an empty name or a name already taken is
  // refused ("connector name is empty", "connector %q is already registered").
  base::Status Register(std::shared_ptr<Provider> p);
  // Registers `p` under `name` (used when a wrapper is registered in place of a connector).
  base::Status Register(const std::string& name, std::shared_ptr<Provider> p);

  // The connector registered under exactly `name` (case-sensitive), or nullptr.
  std::shared_ptr<Provider> Find(const std::string& name) const;
  bool Contains(const std::string& name) const { return providers_.count(name) != 0; }
  // Registered names in byte order.
  std::vector<std::string> Names() const;
  size_t size() const { return providers_.size(); }
  const ProviderMap& All() const { return providers_; }
  // Every entry except those whose name is in `disabled` (the engine's map).
  ProviderMap Without(const std::vector<std::string>& disabled) const;

 private:
  ProviderMap providers_;
};

}  // namespace tarnwick::ca
