// Scans every freed heap block for given secrets while started: a copy of a secret freed without
// zeroing counts as a hit. Only the AddressSanitizer build has the free hook it needs; available()
// tells, and suites skip without it. One scan runs at a time in a process.
#pragma once

#include <atomic>
#include <string>
#include <vector>

namespace azu::test {

class FreedSecretScan {
 public:
  explicit FreedSecretScan(std::vector<std::string> secrets);
  ~FreedSecretScan();
  FreedSecretScan(const FreedSecretScan&) = delete;
  FreedSecretScan& operator=(const FreedSecretScan&) = delete;

  static bool available();
  // Hits are counted between start and stop, from the scan's construction on. SECRETS_TRACE=1 in
  // the environment prints the stack of every hit, which shows where the copy was freed.
  void start();
  void stop();
  int hits() const;

 private:
  std::vector<std::string> secrets_;
};

}  // namespace azu::test
