// Runs the configured NFC hook: detached, without a shell.
#pragma once

#include <string>
#include <vector>

namespace rtpcsc::detail {

// Starts PROGRAM with the arguments in a process of its own (not waited for, not a child of
// ours once started). Failures are traced.
void runDetached(const std::string& program, const std::vector<std::string>& args);

}  // namespace rtpcsc::detail
