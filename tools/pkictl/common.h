// What pkictl's command families share: reading a file's first line, holding a certificate file,
// and reporting a command's failures.
#pragma once

#include <exception>
#include <fstream>
#include <iostream>
#include <chrono>
#include <string>
#include <thread>

#include "common/excep.h"
#include "pki/cert.h"
#include "ui/thread.h"

namespace pkictl {

// The first line of a file; false when it cannot be read.
inline bool readFirstLine(const std::string& path, std::string& line) {
  std::ifstream f(path);
  if (!f) return false;
  std::getline(f, line);
  return true;
}

// Bytes as lowercase hex, two digits a byte.
inline std::string lowerHex(const std::string& bytes) {
  static const char* kDigits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// A certificate file, PEM or DER; its context reference is given back when the holder goes.
struct HeldCertificate {
  KorvaneHandle<Certificate> cert;
  explicit HeldCertificate(const std::string& path) : cert(new Certificate()) {
    std::string text;
    readFirstLine(path, text);
    cert->read(new std::string(path), text.rfind("-----", 0) == 0 ? DataFormat::BASE64 : DataFormat::DER);
  }
  ~HeldCertificate() {
    if (!cert->isEmpty()) CertFreeCertificateContext(cert->getCertContext());
  }
  HeldCertificate(const HeldCertificate&) = delete;
  HeldCertificate& operator=(const HeldCertificate&) = delete;
};

// --timing, given anywhere on the command line: the sign, verify, encrypt and decrypt commands
// print "op-ms <n>" to stderr, the milliseconds of the operation alone (from after the arguments
// were read up to the written output), so that the program's own start-up is left out.
inline bool& timingWanted() {
  static bool wanted = false;
  return wanted;
}

// Takes --timing out of the arguments.
inline void takeTimingOption(int& argc, char** argv) {
  int kept = 0;
  for (int i = 0; i < argc; ++i) {
    if (i > 0 && std::string(argv[i]) == "--timing") {
      timingWanted() = true;
      continue;
    }
    argv[kept++] = argv[i];
  }
  argc = kept;
  argv[argc] = nullptr;
}

// Runs the operation, timed when --timing was given.
template <class F>
auto timed(F&& operation) -> decltype(operation()) {
  const auto start = std::chrono::steady_clock::now();
  auto result = operation();
  if (timingWanted()) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    std::cerr << "op-ms " << ms.count() << '\n';
  }
  return result;
}

// A usage error of a command; its family's usage text follows it.
struct CommandUsage {
  std::string text;
};

// Runs a command: a usage error prints its text and the usage and answers 2, a failure prints its
// description and answers 1.
template <class F>
int runReporting(const char* usage, F&& body) {
  try {
    return body();
  } catch (const CommandUsage& u) {
    if (!u.text.empty()) std::cerr << u.text << "\n";
    std::cerr << usage;
    return 2;
  } catch (KorvaneHandle<Exception>& e) {
    std::cerr << e->description();
    return 1;
  } catch (const std::exception& e) {
    std::cerr << "pkictl: " << e.what() << "\n";
    return 1;
  }
}

// Runs body on a worker while this thread serves the windows as the UI thread, until body ends.
template <class F>
int runWithWindows(F&& body) {
  ui::UiThread& ui = ui::UiThread::instance();
  int status = 1;
  std::thread worker([&] {
    while (!ui.running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    status = body();
    ui.stop();
  });
  ui.runHere();
  worker.join();
  return status;
}

}  // namespace pkictl
