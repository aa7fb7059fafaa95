// pkictl's trust commands:
//
//   pkictl tsp --url U --hash OID --in F --out TOKEN [--proxy URL [--proxy-user U
//              --proxy-password-file F]] [--client-cert CERT]
//       asks the TSA at U for a time stamp of F's data hashed with OID and writes the token. Prints
//       "status=S failInfo=F", then, when granted, time=, serial= (hex) and accuracy= (ms).
//       Exit 0 when granted, 2 when refused.
//   pkictl ocsp --cert C [--url U] --out R [--client-cert CERT]
//       asks the responder (U, else the certificate's first OCSP address) about C and writes the
//       response. Prints respStatus=, and for a successful response status=, thisUpdate= and
//       verify= (the kit's result in hex).
//   --client-cert presents the "MY" copy of CERT (found by its SHA-1 thumbprint, bound to its key
//   container) as the TLS client certificate of an https address.
//   pkictl chain CERT          the subjects of CERT's chain, end certificate first
//   pkictl chain-verify CERT   "true", or "false 0x<policy error>"
//   pkictl crl-verify CRL      "true" or "false"
//
// The proxy password is read from a file (its first line), so it never shows in a process list.
#include "trust.h"

#include "common.h"

#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <vector>

#include "common/excep.h"
#include "pki/cert.h"
#include "pki/crl.h"
#include "pki/ocsp.h"
#include "pki/tsp.h"
#include "store/pkistore.h"
#include "utils/connection_settings.h"
#include "utils/csp.h"
#include "utils/file_writer.h"
#include "utils/tools.h"

namespace pkictl {

namespace {

const char kTrustUsage[] =
    "usage: pkictl tsp --url U --hash OID --in F --out TOKEN [--proxy URL [--proxy-user U --proxy-password-file F]]\n"
    "                  [--client-cert CERT]\n"
    "       pkictl ocsp --cert C [--url U] --out R [--client-cert CERT]\n"
    "       pkictl chain CERT\n"
    "       pkictl chain-verify CERT\n"
    "       pkictl crl-verify CRL\n";

constexpr size_t kPiece = 64 * 1024;

struct UsageError {
  std::string text;
};

struct Options {
  std::map<std::string, std::string> values;
  std::vector<std::string> files;

  bool has(const std::string& name) const { return values.count(name) != 0; }
  const std::string& get(const std::string& name) const {
    auto it = values.find(name);
    if (it == values.end()) throw UsageError{"pkictl: " + name + " is needed"};
    return it->second;
  }
};

Options parseOptions(int argc, char** argv, const std::vector<std::string>& allowed) {
  Options o;
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--", 0) != 0) {
      o.files.push_back(arg);
      continue;
    }
    bool known = false;
    for (const auto& a : allowed) known = known || a == arg;
    if (!known) throw UsageError{"pkictl: unknown option " + arg};
    if (i + 1 >= argc) throw UsageError{"pkictl: " + arg + " needs a value"};
    o.values[arg] = argv[++i];
  }
  return o;
}

std::string firstLine(const std::string& path) {
  std::string line;
  if (!readFirstLine(path, line)) throw UsageError{"pkictl: cannot read " + path};
  return line;
}

void writeFile(const std::string& path, const std::string& bytes) {
  FileWriter out;
  if (!out.open(path) || !out.write(bytes.data(), bytes.size()) || !out.commit()) {
    throw std::runtime_error("cannot write " + path);
  }
}


void applyProxy(const Options& o, ConnectionSettings& settings) {
  if (o.has("--proxy")) settings.SetProxyAddress(o.get("--proxy"));
  if (o.has("--proxy-user")) settings.SetProxyUserName(o.get("--proxy-user"));
  if (o.has("--proxy-password-file")) settings.SetProxyPassword(firstLine(o.get("--proxy-password-file")));
  if (o.has("--proxy-user") && o.has("--proxy-password-file")) settings.SetProxyAuthType(ConnectionSettings::AUTH_BASIC);
}

// The "MY" copy of the certificate in a file, found by its SHA-1 thumbprint.
struct MyCopy {
  KorvaneHandle<Certificate> cert;
  explicit MyCopy(const std::string& path) {
    HeldCertificate file(path);
    std::string hash = *file.cert->getThumbprint();
    CRYPT_HASH_BLOB blob{static_cast<DWORD>(hash.size()), reinterpret_cast<BYTE*>(hash.data())};
    HCERTSTORE my = CertOpenStore(CERT_STORE_PROV_SYSTEM, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"MY");
    PCCERT_CONTEXT found =
        my ? CertFindCertificateInStore(my, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0, CERT_FIND_SHA1_HASH, &blob, nullptr)
           : nullptr;
    CertCloseStore(my, 0);
    if (found == nullptr) throw std::runtime_error("the certificate " + path + " is not in MY");
    cert = KorvaneHandle<Certificate>(new Certificate(found));
  }
  ~MyCopy() { CertFreeCertificateContext(cert->getCertContext()); }
  MyCopy(const MyCopy&) = delete;
  MyCopy& operator=(const MyCopy&) = delete;
};

void applyClientCert(const Options& o, ConnectionSettings& settings, std::unique_ptr<MyCopy>& held) {
  if (!o.has("--client-cert")) return;
  held = std::make_unique<MyCopy>(o.get("--client-cert"));
  settings.SetClientCert(held->cert);
}

int tspCommand(const Options& o) {
  KorvaneHandle<TSPRequest> request(new TSPRequest(o.get("--hash")));
  std::ifstream in(o.get("--in"), std::ios::binary);
  if (!in) throw UsageError{"pkictl: cannot read " + o.get("--in")};
  std::string piece(kPiece, '\0');
  while (in.read(piece.data(), static_cast<std::streamsize>(piece.size())) || in.gcount() > 0) {
    std::string part(piece.data(), static_cast<size_t>(in.gcount()));
    request->AddData(part);
  }
  KorvaneHandle<ConnectionSettings> settings(new ConnectionSettings());
  settings->SetAddress(o.get("--url"));
  applyProxy(o, *settings);
  std::unique_ptr<MyCopy> client;
  applyClientCert(o, *settings, client);
  TSP stamp(request, settings);
  const unsigned int status = stamp.Status();
  std::cout << "status=" << status << " failInfo=" << stamp.FailInfo() << "\n";
  if (status >= 2) return 2;
  std::cout << "time=" << stamp.Time() << "\n"
            << "serial=" << lowerHex(*stamp.SerialNumber()) << "\n"
            << "accuracy=" << stamp.Accuracy() << "\n";
  writeFile(o.get("--out"), *stamp.Export());
  return 0;
}

int ocspCommand(const Options& o) {
  HeldCertificate cert(o.get("--cert"));
  KorvaneHandle<ConnectionSettings> settings(new ConnectionSettings());
  if (o.has("--url")) settings->SetAddress(o.get("--url"));
  std::unique_ptr<MyCopy> client;
  applyClientCert(o, *settings, client);
  OCSP response(cert.cert, settings);
  const uint32_t status = response.RespStatus();
  std::cout << "respStatus=" << status << "\n";
  if (status == 0) {
    char verify[16];
    std::snprintf(verify, sizeof verify, "0x%08x", response.Verify(KorvaneHandle<Certificate>()));
    std::cout << "status=" << response.Status(0) << "\n"
              << "thisUpdate=" << *response.ThisUpdate(0) << "\n"
              << "verify=" << verify << "\n";
  }
  writeFile(o.get("--out"), *response.Export());
  return 0;
}

int chainCommand(const std::string& path) {
  HeldCertificate cert(path);
  KorvaneHandle<CertificateCollection> chain = Csp::buildChain(cert.cert);
  for (int i = 0; i < chain->length(); ++i) {
    KorvaneHandle<Certificate> c = chain->items(i);
    std::cout << *c->getSubjectFriendlyName() << "\n";
    if (c.get() != cert.cert.get()) CertFreeCertificateContext(c->getCertContext());
  }
  return 0;
}

// The base policy's error for the chain verifyCertificateChain builds, asked of the kit directly.
uint32_t policyError(PCCERT_CONTEXT context) {
  CERT_CHAIN_PARA para{};
  para.cbSize = sizeof para;
  para.dwUrlRetrievalTimeout = 15000;
  PCCERT_CHAIN_CONTEXT chain = nullptr;
  if (!CertGetCertificateChain(nullptr, context, nullptr, nullptr, &para,
                               CERT_CHAIN_CACHE_END_CERT | CERT_CHAIN_REVOCATION_ACCUMULATIVE_TIMEOUT |
                                   CERT_CHAIN_REVOCATION_CHECK_CHAIN,
                               nullptr, &chain)) {
    return CSP_GetLastError();
  }
  CERT_CHAIN_POLICY_PARA policy{sizeof policy, 0, nullptr};
  CERT_CHAIN_POLICY_STATUS status{};
  status.cbSize = sizeof status;
  const BOOL ok = CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_BASE, chain, &policy, &status);
  CertFreeCertificateChain(chain);
  return ok ? status.dwError : CSP_GetLastError();
}

int chainVerifyCommand(const std::string& path) {
  HeldCertificate cert(path);
  if (Csp::verifyCertificateChain(cert.cert)) {
    std::cout << "true\n";
    return 0;
  }
  char text[32];
  std::snprintf(text, sizeof text, "false 0x%08x", policyError(cert.cert->getCertContext()));
  std::cout << text << "\n";
  return 0;
}

int crlVerifyCommand(const std::string& path) {
  KorvaneHandle<CRL> crl(new CRL());
  const std::string text = firstLine(path);
  crl->read(new std::string(path), text.rfind("-----", 0) == 0 ? DataFormat::BASE64 : DataFormat::DER);
  std::cout << (Csp::verifyCRL(crl) ? "true" : "false") << "\n";
  return 0;
}

int dispatch(int argc, char** argv) {
  const std::string command = argv[1];
  if (command == "tsp") {
    return tspCommand(parseOptions(argc, argv,
                                   {"--url", "--hash", "--in", "--out", "--proxy", "--proxy-user", "--proxy-password-file",
                                    "--client-cert"}));
  }
  if (command == "ocsp") return ocspCommand(parseOptions(argc, argv, {"--cert", "--url", "--out", "--client-cert"}));
  const Options o = parseOptions(argc, argv, {});
  if (o.files.size() != 1) throw UsageError{"pkictl: " + command + " takes one file"};
  if (command == "chain") return chainCommand(o.files[0]);
  if (command == "chain-verify") return chainVerifyCommand(o.files[0]);
  return crlVerifyCommand(o.files[0]);
}

}  // namespace

bool isTrustCommand(const std::string& command) {
  return command == "tsp" || command == "ocsp" || command == "chain" || command == "chain-verify" ||
         command == "crl-verify";
}

int runTrustCommand(int argc, char** argv) {
  try {
    return dispatch(argc, argv);
  } catch (const UsageError& u) {
    std::cerr << u.text << "\n" << kTrustUsage;
    return 2;
  } catch (KorvaneHandle<Exception>& e) {
    std::cerr << e->description();
    return 1;
  } catch (const ZudaveRoz::PKI::HResultException& e) {
    std::fprintf(stderr, "pkictl: HRESULT: 0x%08X\n", static_cast<unsigned>(e.code()));
    return 1;
  } catch (const std::exception& e) {
    std::cerr << "pkictl: " << e.what() << "\n";
    return 1;
  }
}

}  // namespace pkictl
