// pkictl's signed-message commands, in the calling orders of the signing module:
//
//   pkictl sign --cert C --in F --out S [--detached] [--format DER|BASE64] [--silent-pin PINFILE]
//   pkictl cosign --cert C --sig S [--in F] [--in-format X] [--format X]     (rewrites S)
//   pkictl verify --sig S [--in F] [--format X]          prints valid (exit 0) or invalid (exit 2)
//   pkictl signers --sig S [--in F] [--format X] [--dump DIR]
//   pkictl unsign --sig S --out F [--format X]
//   pkictl is-detached --sig S [--format X]               prints 1 or 0
//
// A signature file's form is its --format (--in-format for cosign), else BASE64 when it starts
// with "-----", else DER. PINs come from the dialog or from a file (--silent-pin), never from the
// command line. signers prints one line per signer: index, type, signing time, subject, serial,
// digest, tab-separated; --dump writes DIR/<i>/signer-info.der (the signer info as the message
// carries it) and DIR/<i>/signature.bin. Failures print the error's description and exit 1.
#include "cms.h"

#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <vector>

#include "cms/signed_data.h"
#include "common/excep.h"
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
  static const char* const kValued[] = {"--cert", "--in", "--out", "--sig", "--format", "--in-format",
                                         "--silent-pin", "--dump"};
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

std::string readPin(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) throw CmsUsage{"pkictl: cannot read " + path};
  std::string pin((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  while (!pin.empty() && (pin.back() == '\n' || pin.back() == '\r')) pin.pop_back();
  return pin;
}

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

int runSigners(const CmsArgs& a) {
  SignedData sd;
  load(sd, a, "--format");
  KorvaneHandle<SignerCollection> all = sd.signers();
  std::string definite = a.has("--dump") ? definiteMessage(a) : "";
  for (size_t i = 0; i < all->length(); ++i) {
    KorvaneHandle<Signer> s = all->items(static_cast<int>(i));
    KorvaneHandle<Certificate> c = s->getCertificate();
    std::string subject = oneLine(*c->getSubjectName());
    std::cout << i << '\t' << typeName(s->getCadesType()) << '\t' << *s->getSigningTime() << '\t' << subject << '\t'
              << *c->getSerialNumber() << '\t' << *s->getDigestAlgorithm() << '\n';
    if (!c->isEmpty()) CertFreeCertificateContext(c->getCertContext());
    if (a.has("--dump")) {
      std::string dir = a.get("--dump");
      ::mkdir(dir.c_str(), 0755);
      std::string sub = dir + "/" + std::to_string(i);
      ::mkdir(sub.c_str(), 0755);
      writeFile(sub + "/signer-info.der", signerInfoTlv(definite, i));
      writeFile(sub + "/signature.bin", *s->getSignature());
    }
  }
  return 0;
}

int runCms(const CmsArgs& a) {
  if (a.command == "sign") {
    CertFile cert(a.get("--cert"));
    SignedData sd;
    if (a.has("--silent-pin")) {
      sd.setPassword(text(readPin(a.get("--silent-pin"))));
      sd.setSilentPassword(cert.cert);
    }
    sd.setContentURI(text(a.get("--in")));
    if (a.detachedWanted) sd.setFlags(CMSG_DETACHED_FLAG);
    sd.sign(cert.cert);
    sd.write(text(a.get("--out")), a.has("--format") ? formatWord(a.get("--format")) : DataFormat::DER);
    return 0;
  }
  if (a.command == "cosign") {
    CertFile cert(a.get("--cert"));
    SignedData sd;
    const std::string& sig = a.get("--sig");
    DataFormat::DATA_FORMAT in = sigFormat(a, "--in-format", sig);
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
    return runCms(parseArgs(argc, argv));
  } catch (const CmsUsage& u) {
    std::cerr << u.text << '\n';
    return 1;
  } catch (KorvaneHandle<Exception>& e) {
    std::cerr << e->description();
    return 1;
  } catch (const std::exception& e) {
    std::cerr << "pkictl: " << e.what() << '\n';
    return 1;
  }
}

}  // namespace pkictl
