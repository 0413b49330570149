// How the hand-off operations refuse: a Refusal carries the error code that the caller answers
// with and the message, and an operation returns Outcome<T>, the value or the refusal.
#pragma once

#include <string>
#include <utility>

#include "src/base/expected.h"

namespace tarnwick::handoff {

// Why an operation was refused.
struct Refusal {
  std::string code;
  std::string message;
};
template <class T>
using Outcome = base::Expected<T, Refusal>;

// The refusal side of an Outcome: `return Refuse("not_found", "request not found");`.
inline base::Unexpected<Refusal> Refuse(std::string code, std::string message) {
  return base::Unexpected(Refusal{std::move(code), std::move(message)});
}

}  // namespace tarnwick::handoff
