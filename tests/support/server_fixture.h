// Starts the real tarnwick-server on a free port with a temporary installation. The server runs
// under scripts/private-root, so the fixed paths it uses (/etc/tarnwick, /var/lib/tarnwick) are
// private overlays whose files live in the fixture's directory.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include <boost/json.hpp>

#include "tests/support/testsupport.h"

namespace tarnwick::testing {

class ServerFixture {
 public:
  // `extra` members are merged into the generated configuration's top level (objects merged
  // one level deep).
  explicit ServerFixture(const boost::json::object& extra = {},
                         std::map<std::string, std::string> env = {});

  // The installation's root: root() + "/etc/tarnwick/..." is "/etc/tarnwick/..." for the server.
  const std::string& root() const { return root_; }
  std::string Etc(const std::string& rel) const { return root_ + "/etc/tarnwick/" + rel; }
  std::string VarLib(const std::string& rel) const { return root_ + "/var/lib/tarnwick/" + rel; }
  std::string ConfigPath() const { return Etc("config.json"); }
  int port() const { return port_; }

  // Runs the server on a slow disk from the next Start on: every flush that decides durability
  // waits `flush_delay` first (tarnwick-server-slow-disk).
  void UseSlowDisk(std::chrono::milliseconds flush_delay);

  // Starts the server and waits until it listens; false when it ended or did not listen in time.
  bool Start();
  void Stop();
  Child* child() { return child_.get(); }

 private:
  TempDir dir_;
  std::string root_;
  int port_ = 0;
  std::map<std::string, std::string> env_;
  std::string binary_;
  std::unique_ptr<Child> child_;
};

}  // namespace tarnwick::testing
