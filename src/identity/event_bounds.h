// The cut of an event's texts to what the logs keep, made before the identity store records it
// (private to the store): e-mail addresses to kMaxEventEmailBytes, every other text, also the
// strings inside an audit event's data, to kMaxEventTextBytes, each at a character boundary.
#pragma once

#include "src/identity/state.h"

namespace tarnwick::identity {

void BoundTexts(AccessEvent& e);
void BoundTexts(AuditEvent& e);

}  // namespace tarnwick::identity
