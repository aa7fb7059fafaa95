// pkictl's signed-message commands, in the calling orders of the signing module:
//
//   pkictl sign --cert C --in F --out S [--detached] [--format DER|BASE64] [--silent-pin PINFILE]
//               [--repeat N] [SERVICES]
//   pkictl cosign --cert C --sig S [--in F] [--in-format X] [--format X] [SERVICES]  (rewrites S)
//   pkictl verify --sig S [--in F] [--format X]          prints valid (exit 0) or invalid (exit 2)
//   pkictl signers --sig S [--in F] [--format X] [--dump DIR]
//   pkictl unsign --sig S --out F [--format X]
//   pkictl is-detached --sig S [--format X]               prints 1 or 0
//
// SERVICES: --cades t|xl1 (CAdES-T, CAdES-X Long Type 1) or --stamp content|signature|both (CMS
// time stamps), with --tsa URL, --ocsp URL, --proxy URL, --proxy-user U, --proxy-password-file F,
// built as the signing module builds its parameters (proxy Basic authentication when both the
// user and the password are given).
//
// --repeat N signs the same input N times in one process, writing S, S.2 ... S.N (a password saved
// at the first signature serves the others).
//
// A signature file's form is its --format (--in-format for cosign), else BASE64 when it starts
// with "-----", else DER. PINs and passwords come from the dialog or from files, never from the
// command line. signers prints one line per signer: index, type, signing time, subject, serial,
// digest, tab-separated; then, indented, each time stamp (kind, time, serial, policy, verify), the
// OCSP summary of a CAdES-X Long Type 1 signer (respStatus, thisUpdate, verify, responder) and
// cades=<status> (the CAdES engine's verification status) for a CAdES signer. --dump writes into
// DIR/<i>/: signer-info.der (the signer info as the message carries it), signature.bin, the tokens
// ts-content.der, ts-signature.der and ts-cadesc.der, cadesc-data.bin (what the CAdES-C stamp
// covers), basic-ocsp.der and ocsp-response.der (a successful OCSPResponse around it) and
// cert-values/<n>.der. Failures print the error's description and exit 1.
#include "cms.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <vector>

#include "azu/cades/cades.h"
#include "cms/signed_data.h"
#include "common.h"
#include "common/excep.h"
#include "options.h"
#include "utils/asn1_utils.h"

namespace pkictl {

namespace {

const char* const kCommands[] = {"sign", "cosign", "verify", "signers", "unsign", "is-detached"};

struct CmsUsage {
  std::string text;
};

struct CmsArgs {
  std::string command;
  std::map<std::string, std::string> values;
  bool detachedWanted = false;
  bool has(const std::string& k) const { return values.count(k) != 0; }
  const std::string& get(const std::string& k) const {
    auto it = values.find(k);
    if (it == values.end()) throw CmsUsage{"pkictl " + command + ": " + k + " is needed"};
    return it->second;
  }
};

CmsArgs parseArgs(int argc, char** argv) {
  CmsArgs a;
  a.command = argv[1];
  static const char* const kValued[] = {"--cert",  "--in",         "--out",        "--sig",
                                         "--format", "--in-format", "--silent-pin", "--dump",
                                         "--cades",  "--stamp",     "--tsa",        "--ocsp",
                                         "--proxy",  "--proxy-user", "--proxy-password-file", "--repeat"};
  for (int i = 2; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--detached") {
      a.detachedWanted = true;
      continue;
    }
    bool known = false;
    for (const char* k : kValued) known = known || arg == k;
    if (!known) throw CmsUsage{"pkictl: unknown option " + arg};
    if (i + 1 >= argc) throw CmsUsage{"pkictl: " + arg + " needs a value"};
    a.values[arg] = argv[++i];
  }
  return a;
}

DataFormat::DATA_FORMAT formatWord(const std::string& word) {
  if (word == "DER") return DataFormat::DER;
  if (word == "BASE64") return DataFormat::BASE64;
  throw CmsUsage{"pkictl: a format is DER or BASE64, not \"" + word + "\""};
}

// The form of a signature file: the option when given, else what its first bytes say.
DataFormat::DATA_FORMAT sigFormat(const CmsArgs& a, const std::string& option, const std::string& path) {
  if (a.has(option)) return formatWord(a.get(option));
  char head[5] = {0};
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f) {
    size_t n = std::fread(head, 1, sizeof head, f);
    std::fclose(f);
    if (n == sizeof head && std::string(head, 5) == "-----") return DataFormat::BASE64;
  }
  return DataFormat::DER;
}

KorvaneHandle<std::string> text(const std::string& s) { return KorvaneHandle<std::string>(new std::string(s)); }

// A certificate read from a file; its context reference goes with the scope.
struct CertFile {
  KorvaneHandle<Certificate> cert{new Certificate()};
  explicit CertFile(const std::string& path) {
    char head[5] = {0};
    FILE* f = std::fopen(path.c_str(), "rb");
    DataFormat::DATA_FORMAT format = DataFormat::DER;
    if (f) {
      if (std::fread(head, 1, sizeof head, f) == sizeof head && std::string(head, 5) == "-----")
        format = DataFormat::BASE64;
      std::fclose(f);
    }
    cert->read(text(path), format);
  }
  ~CertFile() {
    if (!cert->isEmpty()) CertFreeCertificateContext(cert->getCertContext());
  }
};

// Reads the signature (and, when detached, its content) the way the module does.
void load(SignedData& sd, const CmsArgs& a, const std::string& formatOption) {
  const std::string& sig = a.get("--sig");
  sd.readURI(text(sig), sigFormat(a, formatOption, sig));
  if (sd.isDetached() && a.has("--in")) sd.setContentURI(text(a.get("--in")));
}

const char* typeName(enmCadesType t) {
  return t == CADES_TYPE_X_LONG_TYPE_1 ? "CAdES-X Long Type 1" : t == CADES_TYPE_T ? "CAdES-T" : "CMS";
}

// The i-th signer info as the message carries it: the kit re-encodes the message with definite
// lengths and every signer info byte for byte.
std::string signerInfoTlv(const std::string& der, size_t index) {
  auto enter = [](const unsigned char*& p, unsigned long& n) {
    const unsigned char* body = nullptr;
    unsigned long len = 0;
    AsnUtils::parseHeader(p, n, &body, &len, nullptr);
    p = body;
    n = len;
  };
  auto skip = [](const unsigned char*& p, unsigned long& n) {
    unsigned long total = 0;
    AsnUtils::parseHeader(p, n, nullptr, nullptr, &total);
    p += total;
    n -= total;
  };
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  unsigned long n = der.size();
  enter(p, n);  // ContentInfo
  skip(p, n);   // contentType
  enter(p, n);  // [0]
  enter(p, n);  // SignedData
  skip(p, n);   // version
  skip(p, n);   // digestAlgorithms
  skip(p, n);   // encapContentInfo
  while (n && (p[0] == 0xA0 || p[0] == 0xA1)) skip(p, n);
  enter(p, n);  // signerInfos
  for (size_t i = 0; i < index; ++i) skip(p, n);
  unsigned long total = 0;
  AsnUtils::parseHeader(p, n, nullptr, nullptr, &total);
  return std::string(reinterpret_cast<const char*>(p), total);
}

std::string definiteMessage(const CmsArgs& a) {
  SignedData sd;
  load(sd, a, "--format");
  std::string der = *sd.getSignedMessage(DataFormat::DER);
  HCRYPTMSG msg = CryptMsgOpenToDecode(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING,
                                       (sd.isDetached() ? CMSG_DETACHED_FLAG : 0) | AZU_CMSG_STRUCTURE_ONLY_FLAG, 0, 0,
                                       nullptr, nullptr);
  std::string out;
  bool ok = msg && CryptMsgUpdate(msg, reinterpret_cast<const BYTE*>(der.data()), static_cast<DWORD>(der.size()), TRUE);
  DWORD cb = 0;
  if (ok && CryptMsgGetParam(msg, CMSG_ENCODED_MESSAGE, 0, nullptr, &cb)) {
    out.resize(cb);
    if (!CryptMsgGetParam(msg, CMSG_ENCODED_MESSAGE, 0, out.data(), &cb)) out.clear();
  }
  CryptMsgClose(msg);
  if (out.empty()) throw CmsUsage{"pkictl: the message cannot be re-encoded"};
  return out;
}

void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream f(path, std::ios::binary);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!f) throw CmsUsage{"pkictl: cannot write " + path};
}

// The connection settings of one service, as the signing module builds them.
KorvaneHandle<ConnectionSettings> serviceSettings(const CmsArgs& a, const std::string& address) {
  KorvaneHandle<ConnectionSettings> settings(new ConnectionSettings());
  std::string user = a.has("--proxy-user") ? a.get("--proxy-user") : "";
  std::string password;
  if (a.has("--proxy-password-file") && !readFirstLine(a.get("--proxy-password-file"), password))
    throw CmsUsage{"pkictl: cannot read " + a.get("--proxy-password-file")};
  if (a.has("--proxy")) settings->SetProxyAddress(a.get("--proxy"));
  if (!user.empty()) settings->SetProxyUserName(user);
  if (!password.empty()) settings->SetProxyPassword(password);
  if (!user.empty() && !password.empty()) settings->SetProxyAuthType(ConnectionSettings::AUTH_BASIC);
  if (!address.empty()) settings->SetAddress(address);
  return settings;
}

// --cades or --stamp, with their services.
void applyServices(SignedData& sd, const CmsArgs& a) {
  if (a.has("--cades") && a.has("--stamp")) throw CmsUsage{"pkictl: --cades and --stamp exclude each other"};
  const std::string tsa = a.has("--tsa") ? a.get("--tsa") : "";
  if (a.has("--cades")) {
    const std::string& type = a.get("--cades");
    if (type != "t" && type != "xl1") throw CmsUsage{"pkictl: --cades is t or xl1"};
    KorvaneHandle<CadesParams> p(new CadesParams());
    p->setCadesType(type == "t" ? CADES_TYPE_T : CADES_TYPE_X_LONG_TYPE_1);
    p->setConnSettings(serviceSettings(a, tsa));
    p->setOcspSettings(serviceSettings(a, a.has("--ocsp") ? a.get("--ocsp") : ""));
    sd.setCadesParams(p);
  } else if (a.has("--stamp")) {
    const std::string& kind = a.get("--stamp");
    enmStampType stamp = kind == "content"     ? STAMP_TYPE_CONTENT
                         : kind == "signature" ? STAMP_TYPE_SIGNATURE
                         : kind == "both"      ? static_cast<enmStampType>(STAMP_TYPE_CONTENT | STAMP_TYPE_SIGNATURE)
                                               : static_cast<enmStampType>(0);
    if (stamp == 0) throw CmsUsage{"pkictl: --stamp is content, signature or both"};
    KorvaneHandle<TimestampParams> p(new TimestampParams());
    p->setConnSettings(serviceSettings(a, tsa));
    p->setStampType(stamp);
    sd.setTimestampParams(p);
  }
}

std::string hex32(uint32_t v) {
  char t[16];
  std::snprintf(t, sizeof t, "0x%08x", v);
  return t;
}

// A name of CR LF separated parts as one line: "C=RU, O=..., CN=...".
std::string oneLine(const std::string& name) {
  std::string out;
  bool broken = false;
  for (char ch : name) {
    if (ch == '\r' || ch == '\n') {
      broken = true;
      continue;
    }
    if (broken && !out.empty()) out += ", ";
    broken = false;
    out += ch == '\t' ? ' ' : ch;
  }
  return out;
}

struct StampKind {
  enmStampType kind;
  const char* name;
  const char* file;
};
const StampKind kStampKinds[] = {{STAMP_TYPE_CONTENT, "content", "ts-content.der"},
                                 {STAMP_TYPE_SIGNATURE, "signature", "ts-signature.der"},
                                 {STAMP_TYPE_CADES_C, "cades-c", "ts-cadesc.der"}};

// Runs one report line; a value the kit cannot read is reported on the line, not for the command.
template <class F>
void reportLine(const char* what, F&& line) {
  try {
    line();
  } catch (const ZudaveRoz::PKI::HResultException& e) {
    std::cout << "\t" << what << " error=" << hex32(static_cast<uint32_t>(e.code())) << '\n';
  }
}

void printStamps(Signer& s) {
  for (const StampKind& k : kStampKinds) {
    reportLine(k.name, [&] {
      KorvaneHandle<TSP> t = s.timestamp(k.kind);
      if (t.isEmpty()) return;
      std::ostringstream line;
      line << "\tstamp=" << k.name << " time=" << t->Time() << " serial=" << lowerHex(*t->SerialNumber())
           << " policy=" << t->PolicyID() << " verify=" << hex32(t->Verify()) << '\n';
      std::cout << line.str();
    });
  }
}

void printOcspLine(Signer& s) {
  KorvaneHandle<OCSP> o = s.ocspResp();
  if (o.isEmpty()) {
    std::cout << "\tocsp=none\n";
    return;
  }
  std::ostringstream line;
  const uint32_t status = o->RespStatus();
  line << "\tocsp respStatus=" << status;
  if (status == 0) {
    line << " thisUpdate=" << *o->ThisUpdate(0) << " verify=" << hex32(o->Verify(KorvaneHandle<Certificate>()));
    KorvaneHandle<Certificate> responder = o->OcspCert(KorvaneHandle<CertificateCollection>());
    if (!responder.isEmpty()) {
      line << " responder=" << oneLine(*responder->getSubjectName());
      CertFreeCertificateContext(responder->getCertContext());
    }
  }
  std::cout << line.str() << '\n';
}

void printOcsp(Signer& s) {
  reportLine("ocsp", [&] { printOcspLine(s); });
}

// The CAdES engine's status for every signer (-1 for a plain CMS one), over one decoder fed the
// message and, when detached, its content.
std::vector<long> cadesStatuses(SignedData& sd, const CmsArgs& a) {
  std::string der = *sd.getSignedMessage(DataFormat::DER);
  CMSG_STREAM_INFO si{CMSG_INDEFINITE_LENGTH, [](const void*, BYTE*, DWORD, BOOL) -> BOOL { return TRUE; }, nullptr};
  HCRYPTMSG msg = CryptMsgOpenToDecode(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, sd.isDetached() ? CMSG_DETACHED_FLAG : 0,
                                       0, 0, nullptr, &si);
  std::vector<long> out;
  bool ok = msg && CryptMsgUpdate(msg, reinterpret_cast<const BYTE*>(der.data()), static_cast<DWORD>(der.size()), TRUE);
  if (ok && sd.isDetached()) {
    std::string content = a.has("--in") ? *sd.getContent() : "";
    ok = CryptMsgUpdate(msg, reinterpret_cast<const BYTE*>(content.data()), static_cast<DWORD>(content.size()), TRUE);
  }
  DWORD n = 0;
  DWORD cb = sizeof n;
  if (ok && CryptMsgGetParam(msg, CMSG_SIGNER_COUNT_PARAM, 0, &n, &cb)) {
    for (DWORD i = 0; i < n; ++i) {
      enmCadesType type = sd.getCadesType(msg, i);
      if (type == CADES_TYPE_CMS) {
        out.push_back(-1);
        continue;
      }
      CADES_VERIFICATION_PARA para{};
      para.dwSize = sizeof para;
      para.dwCadesType = SignedData::cadesTypeCt2Cp(type);
      PCADES_VERIFICATION_INFO info = nullptr;
      if (CadesMsgVerifySignature(msg, i, &para, &info) && info) out.push_back(static_cast<long>(info->dwStatus));
      else out.push_back(static_cast<long>(CSP_GetLastError()));
      CadesFreeVerificationInfo(info);
    }
  }
  CryptMsgClose(msg);
  return out;
}

// A successful OCSPResponse around a BasicOCSPResponse, for `openssl ocsp -respin`.
std::string ocspResponseAround(const std::string& basic) {
  auto tlv = [](int tag, const std::string& body) {
    unsigned char h[6];
    int n = AsnUtils::makeHeader(h, tag, body.size());
    return std::string(reinterpret_cast<char*>(h), static_cast<size_t>(n)) + body;
  };
  static const char kBasicOid[] = "\x06\x09\x2b\x06\x01\x05\x05\x07\x30\x01\x01";  // id-pkix-ocsp-basic
  std::string bytes = tlv(0x30, std::string(kBasicOid, sizeof kBasicOid - 1) + tlv(0x04, basic));
  return tlv(0x30, std::string("\x0a\x01\x00", 3) + tlv(0xA0, bytes));
}

void dumpCades(Signer& s, const std::string& sub) {
  for (const StampKind& k : kStampKinds) {
    KorvaneHandle<std::string> token = s.getAttributeValue(stampAttributeOid(k.kind), k.kind == STAMP_TYPE_CONTENT);
    if (!token.isEmpty()) writeFile(sub + "/" + k.file, *token);
  }
  if (!s.getAttributeValue(szOID_aa_ets_escTimeStamp, false).isEmpty()) {
    std::string covered = *s.getSignature();
    for (const char* oid : {szOID_aa_signatureTimeStampToken, szOID_aa_ets_certificateRefs, szOID_aa_ets_revocationRefs}) {
      KorvaneHandle<std::string> part = s.getAttributeValueForCadesC(oid, false);
      if (!part.isEmpty()) covered += *part;
    }
    writeFile(sub + "/cadesc-data.bin", covered);
  }
  KorvaneHandle<OCSP> o = s.ocspResp();
  if (!o.isEmpty()) {
    std::string basic = *o->Export();
    writeFile(sub + "/basic-ocsp.der", basic);
    writeFile(sub + "/ocsp-response.der", ocspResponseAround(basic));
  }
  KorvaneHandle<CertificateCollection> values = s.certificateValues();
  if (!values.isEmpty()) {
    ::mkdir((sub + "/cert-values").c_str(), 0755);
    for (int n = 0; n < values->length(); ++n) {
      KorvaneHandle<Certificate> c = values->items(n);
      writeFile(sub + "/cert-values/" + std::to_string(n) + ".der", *c->getCertEncoded(DataFormat::DER));
      CertFreeCertificateContext(c->getCertContext());
    }
  }
}

int runSigners(const CmsArgs& a) {
  SignedData sd;
  load(sd, a, "--format");
  KorvaneHandle<SignerCollection> all = sd.signers();
  std::string definite = a.has("--dump") ? definiteMessage(a) : "";
  std::vector<long> statuses = cadesStatuses(sd, a);
  for (size_t i = 0; i < all->length(); ++i) {
    KorvaneHandle<Signer> s = all->items(static_cast<int>(i));
    KorvaneHandle<Certificate> c = s->getCertificate();
    std::string subject = oneLine(*c->getSubjectName());
    std::cout << i << '\t' << typeName(s->getCadesType()) << '\t' << *s->getSigningTime() << '\t' << subject << '\t'
              << *c->getSerialNumber() << '\t' << *s->getDigestAlgorithm() << '\n';
    if (!c->isEmpty()) CertFreeCertificateContext(c->getCertContext());
    printStamps(*s);
    if (s->getCadesType() == CADES_TYPE_X_LONG_TYPE_1) printOcsp(*s);
    if (s->isCades() && i < statuses.size()) std::cout << "\tcades=" << statuses[i] << '\n';
    if (a.has("--dump")) {
      std::string dir = a.get("--dump");
      ::mkdir(dir.c_str(), 0755);
      std::string sub = dir + "/" + std::to_string(i);
      ::mkdir(sub.c_str(), 0755);
      writeFile(sub + "/signer-info.der", signerInfoTlv(definite, i));
      writeFile(sub + "/signature.bin", *s->getSignature());
      dumpCades(*s, sub);
    }
  }
  return 0;
}

int runCms(const CmsArgs& a) {
  if (a.command == "sign") {
    CertFile cert(a.get("--cert"));
    const int repeat = a.has("--repeat") ? std::atoi(a.get("--repeat").c_str()) : 1;
    if (repeat < 1) throw CmsUsage{"pkictl sign: --repeat takes a count of 1 or more"};
    for (int n = 1; n <= repeat; ++n) {
      SignedData sd;
      if (a.has("--silent-pin")) {
        // The signer keeps its own copy in secure memory; the file's text is wiped at once.
        PasswordFile pin(a.get("--silent-pin"));
        sd.setPassword(pin.handle());
        pin.wipe();
        sd.setSilentPassword(cert.cert);
      }
      applyServices(sd, a);
      sd.setContentURI(text(a.get("--in")));
      if (a.detachedWanted) sd.setFlags(CMSG_DETACHED_FLAG);
      sd.sign(cert.cert);
      const std::string out = n == 1 ? a.get("--out") : a.get("--out") + "." + std::to_string(n);
      sd.write(text(out), a.has("--format") ? formatWord(a.get("--format")) : DataFormat::DER);
    }
    return 0;
  }
  if (a.command == "cosign") {
    CertFile cert(a.get("--cert"));
    SignedData sd;
    const std::string& sig = a.get("--sig");
    DataFormat::DATA_FORMAT in = sigFormat(a, "--in-format", sig);
    applyServices(sd, a);
    sd.readURI(text(sig), in);
    if (sd.isDetached() && a.has("--in")) sd.setContentURI(text(a.get("--in")));
    sd.cosign(cert.cert);
    sd.write(text(sig), a.has("--format") ? formatWord(a.get("--format")) : in);
    return 0;
  }
  if (a.command == "verify") {
    SignedData sd;
    load(sd, a, "--format");
    bool valid = sd.verify();
    std::cout << (valid ? "valid" : "invalid") << '\n';
    return valid ? 0 : 2;
  }
  if (a.command == "signers") return runSigners(a);
  if (a.command == "unsign") {
    SignedData sd;
    load(sd, a, "--format");
    if (sd.isDetached()) {
      std::cerr << "pkictl: the signature is detached: it carries no content\n";
      return 1;
    }
    writeFile(a.get("--out"), *sd.getContent());
    return 0;
  }
  SignedData sd;  // is-detached
  const std::string& sig = a.get("--sig");
  sd.readURI(text(sig), sigFormat(a, "--format", sig));
  std::cout << (sd.isDetached() ? 1 : 0) << '\n';
  return 0;
}

}  // namespace

bool isCmsCommand(const std::string& command) {
  for (const char* c : kCommands)
    if (command == c) return true;
  return false;
}

int runCmsCommand(int argc, char** argv) {
  try {
    const CmsArgs a = parseArgs(argc, argv);
    return timed([&] { return runCms(a); });
  } catch (const CmsUsage& u) {
    std::cerr << u.text << '\n';
    return 1;
  } catch (const CommandUsage& u) {
    std::cerr << u.text << '\n';
    return 1;
  } catch (KorvaneHandle<Exception>& e) {
    std::cerr << e->description();
    return 1;
  } catch (const ZudaveRoz::PKI::HResultException& e) {
    std::fprintf(stderr, "pkictl: HRESULT: 0x%08X\n", static_cast<unsigned>(e.code()));
    return 1;
  } catch (const std::exception& e) {
    std::cerr << "pkictl: " << e.what() << '\n';
    return 1;
  }
}

}  // namespace pkictl
