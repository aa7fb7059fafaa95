// pkictl: shows and rewrites certificate and CRL files through the object model.
//
//   pkictl cert-info [--format DER|BASE64] [--field NAME] FILE
//   pkictl cert-write [--format DER|BASE64] IN OUT
//   pkictl crl-info [--format DER|BASE64] [--field NAME] FILE
//   pkictl crl-write [--format DER|BASE64] IN OUT
//   pkictl store-add CATEGORY FILE [--container C --type N]
//   pkictl store-del CATEGORY FILE
//   pkictl store-list
//   pkictl tsp | ocsp | chain | chain-verify | crl-verify ...   (see trust.cpp)
//   pkictl providers | containers | container-of | store-key | csp-info ...   (see keys.cpp)
//   pkictl req | selfsign | throwaway ...   (see requests.cpp)
//   pkictl sign | cosign | verify | signers | unsign | is-detached ...   (see cms.cpp)
//
// --log FILE, anywhere on the line, starts the wrapper's logger at every level into FILE.
// Without --format a file is taken as BASE64 when it starts with "-----" or holds only Base64
// characters and line ends, else as DER. For the write commands --format names the output form
// (default: the input's form). --field prints one value; without it every value is printed as
// "name: value". Lists print one element per line; byte values print as lower-case hex. A
// failure prints the error's description to stderr and exits 1; a usage error exits 2.
//
// The store commands work on the current user's system stores through the kit's own store
// provider. store-add adds (or replaces) a certificate or CRL file in the store CATEGORY, with
// --container and --type binding the certificate to that container's key; store-del deletes it
// (a category with ROOT in it names the machine's stores, which are the same stores). store-list
// prints one line per listed object: category, type, thumbprint, key ("1" for a certificate bound
// to a key container), subject (issuer for a CRL) on one line, separated by tabs.
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include "common/excep.h"
#include "common/log.h"
#include "pki/cert.h"
#include "pki/crl.h"
#include "store/pkistore.h"
#include "store/provider_zudaveroz.h"
#include "cms.h"
#include "common.h"
#include "keys.h"
#include "requests.h"
#include "cipher_commands.h"
#include "trust.h"
#include "utils/tools.h"

namespace {

// A usage error: runReporting prints its text and the usage and answers 2.
using Usage = pkictl::CommandUsage;

const char kUsage[] =
    "usage: pkictl cert-info [--format DER|BASE64] [--field NAME] FILE\n"
    "       pkictl cert-write [--format DER|BASE64] IN OUT\n"
    "       pkictl crl-info [--format DER|BASE64] [--field NAME] FILE\n"
    "       pkictl crl-write [--format DER|BASE64] IN OUT\n"
    "       pkictl store-add CATEGORY FILE [--container C --type N]\n"
    "       pkictl store-del CATEGORY FILE\n"
    "       pkictl store-list\n"
    "       pkictl tsp | ocsp | chain | chain-verify | crl-verify ...\n"
    "       pkictl providers | containers | container-of | store-key | csp-info ...\n"
    "       pkictl req | selfsign | throwaway ...\n"
    "       pkictl sign | cosign | verify | signers | unsign | is-detached ...\n";

std::string hex(const std::string& bytes) {
  char* text = nullptr;
  PkiStore::bin_to_strhex(reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<unsigned int>(bytes.size()), &text);
  std::string out(text);
  std::free(text);
  return out;
}

std::string join(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& i : items) out += (out.empty() ? "" : "\n") + i;
  return out;
}

// BASE64 for text that starts with "-----" or holds only Base64 characters and line ends.
DataFormat::DATA_FORMAT detect(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return DataFormat::DER;  // the reader reports the failure
  std::string head;
  char buf[4096];
  bool base64 = true;
  bool any = false;
  size_t n;
  while (base64 && (n = std::fread(buf, 1, sizeof buf, f)) > 0) {
    if (!any && head.size() < 5) head.append(buf, std::min<size_t>(n, 5));
    for (size_t i = 0; i < n && base64; ++i) {
      const unsigned char c = static_cast<unsigned char>(buf[i]);
      base64 = Tools::DecodeBase64Char_int(c) != -1 || c == '\r' || c == '\n';
    }
    any = true;
  }
  std::fclose(f);
  if (head.rfind("-----", 0) == 0) return DataFormat::BASE64;
  return any && base64 ? DataFormat::BASE64 : DataFormat::DER;
}

DataFormat::DATA_FORMAT parseFormat(const std::string& word) {
  if (word == "DER") return DataFormat::DER;
  if (word == "BASE64") return DataFormat::BASE64;
  throw Usage{"pkictl: --format takes DER or BASE64, not \"" + word + "\""};
}

struct Args {
  std::string command;
  bool hasFormat = false;
  DataFormat::DATA_FORMAT format = DataFormat::DER;
  std::string field;
  std::vector<std::string> files;
  bool hasContainer = false;
  std::string container;
  bool hasType = false;
  int type = 0;
};

int parseType(const std::string& word) {
  size_t used = 0;
  int value = 0;
  try {
    value = std::stoi(word, &used);
  } catch (const std::exception&) {
    used = 0;
  }
  if (used == 0 || used != word.size()) throw Usage{"pkictl: --type takes a number, not \"" + word + "\""};
  return value;
}

Args parse(int argc, char** argv) {
  if (argc < 2) throw Usage{""};
  Args a;
  a.command = argv[1];
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--format" || arg == "--field" || arg == "--container" || arg == "--type") {
      if (i + 1 >= argc) throw Usage{"pkictl: " + arg + " needs a value"};
      if (arg == "--format") {
        a.hasFormat = true;
        a.format = parseFormat(argv[++i]);
      } else if (arg == "--field") {
        a.field = argv[++i];
      } else if (arg == "--container") {
        a.hasContainer = true;
        a.container = argv[++i];
      } else {
        a.hasType = true;
        a.type = parseType(argv[++i]);
      }
    } else if (arg.rfind("--", 0) == 0) {
      throw Usage{"pkictl: unknown option " + arg};
    } else {
      a.files.push_back(arg);
    }
  }
  const bool info = a.command == "cert-info" || a.command == "crl-info";
  const bool write = a.command == "cert-write" || a.command == "crl-write";
  const bool store = a.command == "store-add" || a.command == "store-del" || a.command == "store-list";
  if (!info && !write && !store) throw Usage{"pkictl: unknown command \"" + a.command + "\""};
  if ((a.hasContainer || a.hasType) && a.command != "store-add")
    throw Usage{"pkictl: --container and --type are for store-add"};
  if (a.hasContainer != a.hasType) throw Usage{"pkictl: --container and --type go together"};
  if (store) {
    if (a.hasFormat || !a.field.empty()) throw Usage{"pkictl: --format and --field are not for " + a.command};
    if (a.command == "store-list" && !a.files.empty()) throw Usage{"pkictl: store-list takes no arguments"};
    if (a.command != "store-list" && a.files.size() != 2)
      throw Usage{"pkictl: " + a.command + " takes CATEGORY and FILE"};
    return a;
  }
  if (info && a.files.size() != 1) throw Usage{"pkictl: " + a.command + " takes one FILE"};
  if (write && a.files.size() != 2) throw Usage{"pkictl: " + a.command + " takes IN and OUT"};
  if (write && !a.field.empty()) throw Usage{"pkictl: --field is for the info commands"};
  return a;
}

using Field = std::pair<const char*, std::function<std::string()>>;

int show(const std::vector<Field>& fields, const std::string& only) {
  if (!only.empty()) {
    for (const auto& f : fields) {
      if (only == f.first) {
        std::cout << f.second() << "\n";
        return 0;
      }
    }
    std::string names;
    for (const auto& f : fields) names += std::string(names.empty() ? "" : ", ") + f.first;
    throw Usage{"pkictl: unknown field \"" + only + "\" (one of: " + names + ")"};
  }
  for (const auto& f : fields) std::cout << f.first << ": " << f.second() << "\n";
  return 0;
}

std::vector<Field> certFields(KorvaneHandle<Certificate> c) {
  auto s = [](KorvaneHandle<std::string> h) { return *h; };
  return {
      {"version", [c] { return std::to_string(c->getVersion()); }},
      {"serial", [=] { return s(c->getSerialNumber()); }},
      {"notBefore", [=] { return s(c->getNotBefore()); }},
      {"notAfter", [=] { return s(c->getNotAfter()); }},
      {"issuer", [=] { return s(c->getIssuerName()); }},
      {"subject", [=] { return s(c->getSubjectName()); }},
      {"issuerFriendlyName", [=] { return s(c->getIssuerFriendlyName()); }},
      {"subjectFriendlyName", [=] { return s(c->getSubjectFriendlyName()); }},
      {"organization", [=] { return s(c->getOrganizationName()); }},
      {"publicKeyAlgorithm", [=] { return s(c->getPublicKeyAlgorithm()); }},
      {"signatureAlgorithm", [=] { return s(c->getSignatureAlgorithm()); }},
      {"digest", [=] { return s(c->getSignatureDigestAlgorithm()); }},
      {"keyUsage", [c] {
         char buf[16];
         std::snprintf(buf, sizeof buf, "0x%04x", c->getKeyUsage());
         return std::string(buf);
       }},
      {"keyUsageString", [c] { return join(c->getKeyUsageString()); }},
      {"isCA", [c] { return std::string(c->isCA() ? "true" : "false"); }},
      {"isSelfSigned", [c] { return std::string(c->isSelfSigned() ? "true" : "false"); }},
      {"ocsp", [c] { return join(c->getOCSPUrls()); }},
      {"caIssuers", [c] { return join(c->getCAIssuersUrls()); }},
      {"enhancedKeyUsage", [c] { return join(c->getEnhancedKeyUsage()); }},
      {"subjectKeyIdentifier", [=] { return hex(s(c->getSubjectKeyIdentifier())); }},
      {"thumbprint", [=] { return hex(s(c->getThumbprint())); }},
  };
}

std::vector<Field> crlFields(KorvaneHandle<CRL> c) {
  auto s = [](KorvaneHandle<std::string> h) { return *h; };
  return {
      {"version", [c] { return std::to_string(c->getVersion()); }},
      {"issuer", [=] { return s(c->getIssuerName()); }},
      {"issuerFriendlyName", [=] { return s(c->getIssuerFriendlyName()); }},
      {"signatureAlgorithm", [=] { return s(c->getSignatureAlgorithm()); }},
      {"thisUpdate", [=] { return s(c->getThisUpdate()); }},
      {"nextUpdate", [=] { return s(c->getNextUpdate()); }},
      {"authorityKeyId", [=] { return hex(s(c->getAuthorityKeyid())); }},
      {"crlNumber", [=] { return s(c->getCrlNumberText()); }},
      {"thumbprint", [=] { return hex(s(c->getThumbprint())); }},
  };
}

// One line per item of the kit's own store provider.
// The name on one line: the lines of a multi-line name joined by ", ".
std::string oneLine(const std::string& name) {
  std::string out;
  for (char c : name) {
    if (c == '\r') continue;
    if (c == '\n')
      out += ", ";
    else
      out += c;
  }
  return out;
}

int storeList() {
  ProviderZudaveroz provider;
  KorvaneHandle<PkiItemCollection> items = provider.getProviderItemCollection();
  for (const PkiItem& item : items->items_) {
    const bool crl = *item.type == "CRL";
    std::cout << *item.category << '\t' << *item.type << '\t' << *item.hash << '\t'
              << *item.IPkiCertificate::key << '\t'
              << oneLine(crl ? *item.IPkiCrl::issuerName : *item.IPkiCertificate::subjectName) << "\n";
  }
  return 0;
}

// store-add and store-del: the file is a certificate, else a CRL; when it is neither, the
// certificate reader's error is reported.
int storeChange(const Args& a) {
  KorvaneHandle<std::string> category(new std::string(a.files[0]));
  const std::string& path = a.files[1];
  const DataFormat::DATA_FORMAT format = detect(path);
  KorvaneHandle<Certificate> cert(new Certificate());
  struct Release {
    KorvaneHandle<Certificate> c;
    ~Release() {
      if (!c->isEmpty()) CertFreeCertificateContext(c->getCertContext());
    }
  } release{cert};
  try {
    cert->read(new std::string(path), format);
  } catch (KorvaneHandle<Exception>& certError) {
    KorvaneHandle<CRL> crl(new CRL());
    try {
      crl->read(new std::string(path), format);
    } catch (KorvaneHandle<Exception>&) {
      throw certError;
    }
    if (a.command == "store-add")
      ProviderZudaveroz::addPkiObject(crl, category);
    else
      ProviderZudaveroz::deletePkiObject(crl, category);
    return 0;
  }
  if (a.command == "store-add") {
    KorvaneHandle<std::string> container;
    if (a.hasContainer) container = KorvaneHandle<std::string>(new std::string(a.container));
    ProviderZudaveroz::addPkiObject(cert, category, container, a.type);
  } else {
    ProviderZudaveroz::deletePkiObject(cert, category);
  }
  return 0;
}

int run(const Args& a) {
  if (a.command == "store-list") return storeList();
  if (a.command == "store-add" || a.command == "store-del") return storeChange(a);
  const std::string& in = a.files[0];
  const DataFormat::DATA_FORMAT inFormat = a.command.rfind("-info") != std::string::npos && a.hasFormat
                                               ? a.format
                                               : detect(in);
  if (a.command == "cert-info" || a.command == "cert-write") {
    KorvaneHandle<Certificate> cert(new Certificate());
    // A Certificate never gives its context reference back: the code that holds the object
    // last releases it, on every path.
    struct Release {
      KorvaneHandle<Certificate> c;
      ~Release() {
        if (!c->isEmpty()) CertFreeCertificateContext(c->getCertContext());
      }
    } release{cert};
    cert->read(new std::string(in), inFormat);
    if (a.command == "cert-info") return show(certFields(cert), a.field);
    cert->write(new std::string(a.files[1]), a.hasFormat ? a.format : inFormat);
    return 0;
  }
  KorvaneHandle<CRL> crl(new CRL());
  crl->read(new std::string(in), inFormat);
  if (a.command == "crl-info") return show(crlFields(crl), a.field);
  crl->write(new std::string(a.files[1]), a.hasFormat ? a.format : inFormat);
  return 0;
}

// Every level of the wrapper's logger.
constexpr int kAllLogLevels = LoggerLevel::LOGGER_LEVEL_ERROR | LoggerLevel::LOGGER_LEVEL_WARNING |
                              LoggerLevel::LOGGER_LEVEL_INFO | LoggerLevel::LOGGER_LEVEL_DEBUG |
                              LoggerLevel::LOGGER_LEVEL_TRACE | LoggerLevel::LOGGER_LEVEL_PROVIDER;

// --log FILE, anywhere on the line: the wrapper's logger writes every level into FILE. False when
// FILE is missing.
bool takeLogOption(int& argc, char** argv) {
  int kept = 0;
  for (int i = 0; i < argc; ++i) {
    if (i > 0 && std::strcmp(argv[i], "--log") == 0) {
      if (i + 1 >= argc) return false;
      Logger::GetLogger()->start(argv[++i], kAllLogLevels);
      continue;
    }
    argv[kept++] = argv[i];
  }
  argc = kept;
  argv[argc] = nullptr;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // Wide-text conversion needs a UTF-8 character type.
  const char* loc = std::setlocale(LC_CTYPE, "");
  if (loc == nullptr || (std::strstr(loc, "UTF-8") == nullptr && std::strstr(loc, "utf8") == nullptr))
    std::setlocale(LC_CTYPE, "C.UTF-8");
  pkictl::takeTimingOption(argc, argv);
  if (!takeLogOption(argc, argv)) {
    std::fprintf(stderr, "pkictl: --log needs a file\n%s", kUsage);
    return 2;
  }
  if (argc >= 2 && pkictl::isTrustCommand(argv[1])) return pkictl::runTrustCommand(argc, argv);
  if (argc >= 2 && pkictl::isKeyCommand(argv[1])) return pkictl::runKeyCommand(argc, argv);
  if (argc >= 2 && pkictl::isRequestCommand(argv[1])) return pkictl::runRequestCommand(argc, argv);
  // Signing opens the signer's container, which may ask for its password.
  if (argc >= 2 && pkictl::isCmsCommand(argv[1]))
    return pkictl::runWithWindows([&] { return pkictl::runCmsCommand(argc, argv); });
  if (argc >= 2 && pkictl::isCipherCommand(argv[1])) return pkictl::runCipherCommand(argc, argv);
  if (argc >= 2 && pkictl::isPkcs12Command(argv[1])) return pkictl::runPkcs12Command(argc, argv);
  // Binding a certificate to its key loads the keys, which may open a password window.
  return pkictl::runWithWindows([&] { return pkictl::runReporting(kUsage, [&] { return run(parse(argc, argv)); }); });
}
