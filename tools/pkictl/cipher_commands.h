// pkictl's encryption commands (cipher_commands.cpp) and PKCS #12 commands (pkcs12_commands.cpp).
#pragma once

#include <string>

namespace pkictl {

bool isCipherCommand(const std::string& command);
// 0 on success, 1 on a failure (its description on stderr), 2 for a usage error.
int runCipherCommand(int argc, char** argv);

bool isPkcs12Command(const std::string& command);
int runPkcs12Command(int argc, char** argv);

}  // namespace pkictl
