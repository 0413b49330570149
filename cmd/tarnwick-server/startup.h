// The server's start-up, callable from tests with explicit inputs.
#pragma once

#include <string>

#include "src/config/config.h"

namespace tarnwick::server {

struct StartupEnv {
  std::string config_path;
  std::string bootstrap_token;    // TARNWICK_BOOTSTRAP_TOKEN as it stands
  std::string bootstrap_expires;  // TARNWICK_BOOTSTRAP_EXPIRES as it stands
};

// Runs the start-up steps in order and then serves; returns only on a fatal failure (after
// logging it), with the exit status 1.
int Run(const StartupEnv& env);

}  // namespace tarnwick::server
