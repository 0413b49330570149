// The HTTP-01 challenge file: one compact JSON object from challenge token to key authorisation,
// members in byte order, and a newline; mode 0640, replaced whole through path + ".tmp" and a
// rename, so a reader always sees an old or a new content whole.
//
// Several connectors of the server and the administration tool (another process) change the same
// file. Every read-change-write therefore holds an advisory lock (flock) on the side file
// path + ".lock", which every program that writes the file takes, so none loses another's
// tokens. A file that exists but cannot be read is an error, never an empty set, for the same
// reason. Readers (the challenge route) take no lock.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "src/base/error.h"

namespace tarnwick::ca::acme {

// The side file whose lock serialises changes of `challenge_file`.
std::string ChallengeLockPath(const std::string& challenge_file);

// Records `token` -> `key_authorization`. A missing file, and one whose text does not parse as an
// object of texts, start from an empty set; any other read failure is returned and nothing is
// written.
base::Status setChallenge(const std::string& path, const std::string& token,
                          const std::string& key_authorization);
// Takes `token` out of the file again; when the file cannot be read or parsed it is left alone.
void removeChallenge(const std::string& path, const std::string& token);
// Replaces the file with `members` (directory created with mode 0750 when missing).
base::Status writeChallenges(const std::string& path,
                             const std::map<std::string, std::string>& members);
// Removes the temporary that a write of the file cut off by a crash left (path + ".tmp"), under
// both locks that every write holds; does nothing when the lock cannot be taken.
void removeStaleChallengeWrite(const std::string& path);
// The key authorisation for `token`, read afresh; nullopt when the file is missing, unreadable or
// unparsable, or has no such member. Takes no lock.
std::optional<std::string> ChallengeValue(const std::string& path, const std::string& token);

}  // namespace tarnwick::ca::acme
