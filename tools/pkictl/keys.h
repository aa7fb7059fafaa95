// pkictl's provider, key-container and CSP commands.
#pragma once

#include <string>

namespace pkictl {

// True for the commands of this part.
bool isKeyCommand(const std::string& command);
// Runs one of them: 0 on success, 1 on a failure (its description on stderr), 2 for a usage error.
int runKeyCommand(int argc, char** argv);

}  // namespace pkictl
