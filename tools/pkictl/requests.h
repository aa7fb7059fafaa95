// pkictl's certificate request, self-signed certificate and throw-away key commands.
#pragma once

#include <string>

namespace pkictl {

bool isRequestCommand(const std::string& command);
// 0 on success, 1 on a failure (its description on stderr), 2 for a usage error.
int runRequestCommand(int argc, char** argv);

}  // namespace pkictl
