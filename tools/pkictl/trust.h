// pkictl's time-stamp, OCSP, chain and CRL commands.
#pragma once

#include <string>

namespace pkictl {

// True for the commands of this part.
bool isTrustCommand(const std::string& command);
// Runs one of them: 0 on success, 1 on a failure (its description on stderr), 2 for a usage error
// or a refused time stamp.
int runTrustCommand(int argc, char** argv);

}  // namespace pkictl
