// pkictl's provider, key-container and CSP commands:
//
//   pkictl providers                  type and name of each provider, tab-separated
//   pkictl containers [--type N]      unique name, container name and fully qualified name of each
//                                     container of the provider type (0 or none: every provider)
//   pkictl container-of CERT          the fully qualified name of the container holding CERT's
//                                     key (an empty line when none does)
//   pkictl store-key CATEGORY CERT    the key of CERT's copy in the store: container, provider
//                                     type, key spec, KP_ALGID (0x....) and the provider name
//                                     it is bound with, tab-separated
//   pkictl csp-info                   availability of the GOST providers, version, build numbers
//                                     and security class, one "name: value" per line
#include "keys.h"

#include <cstdio>
#include <iostream>
#include <vector>

#include "common/excep.h"
#include "common.h"
#include "utils/csp.h"

namespace pkictl {

namespace {

const char kKeyUsage[] =
    "usage: pkictl providers\n"
    "       pkictl containers [--type N]\n"
    "       pkictl container-of CERT\n"
    "       pkictl store-key CATEGORY CERT\n"
    "       pkictl csp-info\n";

std::string narrow(const std::wstring& w) {
  std::string out;
  char buf[8];
  std::mbstate_t st{};
  for (wchar_t c : w) {
    size_t n = std::wcrtomb(buf, c, &st);
    if (n != static_cast<size_t>(-1)) out.append(buf, n);
  }
  return out;
}

int providers() {
  for (const ProviderProps& p : Csp::enumProviders()) std::cout << p.type << '\t' << *p.name << "\n";
  return 0;
}

int containers(int type) {
  for (const KorvaneHandle<ContainerName>& c : Csp::enumContainers(type, KorvaneHandle<std::string>()))
    std::cout << *c->unique << '\t' << narrow(*c->container) << '\t' << *c->fqcnA << "\n";
  return 0;
}

int containerOf(const std::string& path) {
  HeldCertificate cert(path);
  std::cout << *Csp::getContainerNameByCertificate(cert.cert, KorvaneHandle<std::string>(new std::string())) << "\n";
  return 0;
}

// The store's copy of the certificate, its key through CryptAcquireCertificatePrivateKey.
int storeKey(const std::string& category, const std::string& path) {
  HeldCertificate cert(path);
  std::wstring name(category.begin(), category.end());
  HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0,
                                   CERT_SYSTEM_STORE_CURRENT_USER, name.c_str());
  if (store == nullptr) throw std::runtime_error("cannot open store " + category);
  PCCERT_CONTEXT found = nullptr;
  HCRYPTPROV prov = 0;
  HCRYPTKEY key = 0;
  auto done = [&](int rc) {
    if (key) CryptDestroyKey(key);
    if (prov) CryptReleaseContext(prov, 0);
    CertFreeCertificateContext(found);
    CertCloseStore(store, 0);
    return rc;
  };
  auto failed = [&](const char* what) {
    std::fprintf(stderr, "%s: 0x%08x\n", what, CSP_GetLastError());
    return done(1);
  };
  if (!Csp::findExistingCertificate(found, store, cert.cert->getCertContext(), 0, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING))
    return failed("Cannot find existing certificate");
  DWORD spec = 0;
  BOOL callerFree = FALSE;
  if (!CryptAcquireCertificatePrivateKey(found, 0, nullptr, &prov, &spec, &callerFree))
    return failed("CryptAcquireCertificatePrivateKey");
  if (!CryptGetUserKey(prov, spec, &key)) return failed("CryptGetUserKey");
  ALG_ID alg = 0;
  DWORD n = sizeof alg;
  if (!CryptGetKeyParam(key, KP_ALGID, reinterpret_cast<BYTE*>(&alg), &n, 0)) return failed("CryptGetKeyParam");
  auto* info = static_cast<CRYPT_KEY_PROV_INFO*>(Csp::getCertificateContextProperty(found, CERT_KEY_PROV_INFO_PROP_ID));
  char algText[16];
  std::snprintf(algText, sizeof algText, "0x%04x", static_cast<unsigned>(alg));
  std::cout << narrow(info->pwszContainerName ? info->pwszContainerName : L"") << '\t' << info->dwProvType << '\t'
            << spec << '\t' << algText << '\t' << narrow(info->pwszProvName ? info->pwszProvName : L"") << "\n";
  std::free(info);
  return done(0);
}

int cspInfo() {
  std::cout << "gost2001: " << (Csp::isGost2001CSPAvailable() ? "true" : "false") << "\n"
            << "gost2012-256: " << (Csp::isGost2012_256CSPAvailable() ? "true" : "false") << "\n"
            << "gost2012-512: " << (Csp::isGost2012_512CSPAvailable() ? "true" : "false") << "\n"
            << "version: " << *Csp::getRIRURVersion() << "\n"
            << "pkzi: " << *Csp::getRIRURVersionPKZI() << "\n"
            << "skzi: " << *Csp::getRIRURVersionSKZI() << "\n"
            << "security: " << *Csp::getRIRURSecurityLvl() << "\n";
  return 0;
}

int typeOf(const std::string& word) {
  size_t used = 0;
  int v = -1;
  try {
    v = std::stoi(word, &used);
  } catch (const std::exception&) {
  }
  if (used == 0 || used != word.size() || v < 0) throw CommandUsage{"pkictl: --type takes a number, not \"" + word + "\""};
  return v;
}

int dispatch(int argc, char** argv) {
  const std::string cmd = argv[1];
  std::vector<std::string> args(argv + 2, argv + argc);
  if (cmd == "providers" && args.empty()) return providers();
  if (cmd == "csp-info" && args.empty()) return cspInfo();
  if (cmd == "containers" && args.empty()) return containers(0);
  if (cmd == "containers" && args.size() == 2 && args[0] == "--type") return containers(typeOf(args[1]));
  if (cmd == "container-of" && args.size() == 1) return containerOf(args[0]);
  if (cmd == "store-key" && args.size() == 2) return storeKey(args[0], args[1]);
  throw CommandUsage{"pkictl: wrong arguments for " + cmd};
}

}  // namespace

bool isKeyCommand(const std::string& command) {
  return command == "providers" || command == "containers" || command == "container-of" || command == "store-key" ||
         command == "csp-info";
}

int runKeyCommand(int argc, char** argv) {
  // Reading a key's algorithm loads the keys, which may open a password window.
  return runWithWindows([&] { return runReporting(kKeyUsage, [&] { return dispatch(argc, argv); }); });
}

}  // namespace pkictl
