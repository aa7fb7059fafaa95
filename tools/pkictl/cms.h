// pkictl's signed-message commands (sign, cosign, verify, signers, unsign, is-detached).
#pragma once

#include <string>

namespace pkictl {

// True for the commands of this part.
bool isCmsCommand(const std::string& command);
// Runs one of them: 0 on success, 1 on a failure (its description on stderr), 2 when verify finds
// the message invalid.
int runCmsCommand(int argc, char** argv);

}  // namespace pkictl
