// pkictl's PKCS #12 commands:
//
//   pkictl pfx-export CERT [--key] [--password-file FILE] --out F
//       exports the stored copy in "MY" of the certificate file CERT (with its key: --key) into F.
//   pkictl pfx-import F [--password-file FILE]
//       imports F into new key containers and the stores. On failure prints the description,
//       then "lasterror=0x%08x" with the provider's last error as the import left it.
//   pkictl exportable CERT
//       "true" when the key of CERT's stored copy in "MY" may be exported, else "false".
#include <cstdio>
#include <iostream>

#include "cipher_commands.h"
#include "common/excep.h"
#include "options.h"
#include "pki/pkcs12.h"
#include "utils/csp.h"

namespace pkictl {

namespace {

const char kPkcs12Usage[] =
    "usage: pkictl pfx-export CERT [--key] [--password-file FILE] --out F\n"
    "       pkictl pfx-import F [--password-file FILE]\n"
    "       pkictl exportable CERT\n";

int exportCommand(int argc, char** argv) {
  CommandOptions o = parseCommandOptions(argc, argv, {"--password-file", "--out"}, {"--key"}, 1, 1);
  const std::string out = o.get("--out");
  HeldCertificate file(o.words[0]);
  const PasswordFile password(o);
  KorvaneHandle<PKCS12> pfx =
      Csp::certToPkcs12(file.cert, o.has("--key"), o.has("--password-file") ? password.handle() : KorvaneHandle<std::string>());
  pfx->write(new std::string(out));
  return 0;
}

int importCommand(int argc, char** argv) {
  CommandOptions o = parseCommandOptions(argc, argv, {"--password-file"}, {}, 1, 1);
  KorvaneHandle<PKCS12> pfx(new PKCS12());
  pfx->read(new std::string(o.words[0]));
  const PasswordFile password(o);
  try {
    Csp::importPkcs12(pfx, password.handle());
  } catch (KorvaneHandle<Exception>& e) {
    // The last error first, before anything else can reach the provider.
    const DWORD last = CSP_GetLastError();
    std::cerr << e->description();
    std::cerr << "lasterror=" << [&] {
      char text[16];
      std::snprintf(text, sizeof text, "0x%08x", last);
      return std::string(text);
    }() << "\n";
    return 1;
  }
  return 0;
}

int exportableCommand(int argc, char** argv) {
  CommandOptions o = parseCommandOptions(argc, argv, {}, {}, 1, 1);
  HeldCertificate file(o.words[0]);
  std::cout << (Csp::isHaveExportablePrivateKey(file.cert) ? "true" : "false") << "\n";
  return 0;
}

}  // namespace

bool isPkcs12Command(const std::string& command) {
  return command == "pfx-export" || command == "pfx-import" || command == "exportable";
}

int runPkcs12Command(int argc, char** argv) {
  const std::string command = argv[1];
  // Decryption, import and export may open password and PIN windows.
  return runWithWindows([&] {
    return runReporting(kPkcs12Usage, [&] {
      if (command == "pfx-export") return exportCommand(argc, argv);
      if (command == "pfx-import") return importCommand(argc, argv);
      return exportableCommand(argc, argv);
    });
  });
}

}  // namespace pkictl
