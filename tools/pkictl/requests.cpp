// pkictl's certificate request, self-signed certificate and throw-away key commands, in the
// calling orders of the application:
//
//   pkictl req --container C --alg A --subject S [--ext NAME=VALUE ...] [--existing] [--exportable] --out FILE
//       a PKCS #10 request (Base64) for a new key in the new container C (with --existing, the
//       exchange key C holds). A is gost2001, gost2012-256 or gost2012-512; S is X.500 text.
//   pkictl selfsign --container C --alg A --subject S [--ext NAME=VALUE ...] [--existing] [--exportable]
//                   --serial HEX --days N [--install] --out FILE
//       a self-signed certificate (DER) valid for N days; --install writes it into C next to its
//       key.
//   pkictl throwaway --container C
//       makes a key in the new container C and deletes the container again.
//
// Extension names: keyUsage, extendedKeyUsage, identificationKind, subjectSignTool,
// issuerSignTool (parts separated by the two characters \n), certificateTemplate,
// subjectAltName (dnsName=NAME;...), certificatePolicies, privateKeyUsagePeriod (seconds).
#include "requests.h"

#include <iostream>
#include <map>
#include <vector>

#include "common.h"
#include "common/excep.h"
#include "pki/cert.h"
#include "pki/cert_request.h"
#include "pki/exts.h"
#include "utils/csp.h"

namespace pkictl {

namespace {

const char kRequestUsage[] =
    "usage: pkictl req --container C --alg A --subject S [--ext NAME=VALUE ...] [--existing] [--exportable] --out FILE\n"
    "       pkictl selfsign --container C --alg A --subject S [--ext NAME=VALUE ...] [--existing] [--exportable]\n"
    "                       --serial HEX --days N [--install] --out FILE\n"
    "       pkictl throwaway --container C\n";


struct Options {
  std::map<std::string, std::string> values;
  std::vector<std::string> extensions;
  bool existing = false;
  bool install = false;
  bool exportable = false;

  const std::string& get(const std::string& name) const {
    auto it = values.find(name);
    if (it == values.end()) throw CommandUsage{"pkictl: " + name + " is needed"};
    return it->second;
  }
};

Options parse(int argc, char** argv, const std::vector<std::string>& allowed) {
  Options o;
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    bool known = false;
    for (const auto& a : allowed) known = known || a == arg;
    if (!known) throw CommandUsage{"pkictl: unknown argument " + arg};
    if (arg == "--existing") {
      o.existing = true;
    } else if (arg == "--install") {
      o.install = true;
    } else if (arg == "--exportable") {
      o.exportable = true;
    } else if (i + 1 >= argc) {
      throw CommandUsage{"pkictl: " + arg + " needs a value"};
    } else if (arg == "--ext") {
      o.extensions.push_back(argv[++i]);
    } else {
      o.values[arg] = argv[++i];
    }
  }
  return o;
}

KorvaneHandle<std::string> text(const std::string& s) { return KorvaneHandle<std::string>(new std::string(s)); }

KorvaneHandle<ExtensionCollection> extensionsOf(const Options& o) {
  KorvaneHandle<ExtensionCollection> list(new ExtensionCollection());
  for (const std::string& e : o.extensions) {
    const size_t eq = e.find('=');
    KorvaneHandle<OID> oid(new OID(e.substr(0, eq)));
    if (eq == std::string::npos || oid->getValue()->empty()) throw CommandUsage{"pkictl: unknown extension " + e};
    list->push(KorvaneHandle<Extension>(new Extension(oid, text(e.substr(eq + 1)))));
  }
  return list;
}

// The request as the application fills it.
KorvaneHandle<CertificationRequest> requestOf(const Options& o, long version) {
  KorvaneHandle<CertificationRequest> r(new CertificationRequest());
  r->setExtensions(extensionsOf(o));
  r->setSubject(text(o.get("--subject")));
  r->setVersion(version);
  r->setContainerName(text(o.get("--container")));
  r->setExportableFlag(o.exportable);
  r->setNewKeysetFlag(!o.existing);
  r->setPubKeyAlgorithm(text(o.get("--alg")));
  return r;
}

int request(const Options& o) {
  KorvaneHandle<CertificationRequest> r = requestOf(o, 0);
  r->write(text(o.get("--out")), DataFormat::BASE64);
  return 0;
}

int selfSigned(const Options& o) {
  const std::string& days = o.get("--days");
  const std::string& serial = o.get("--serial");
  const std::string& out = o.get("--out");
  KorvaneHandle<CertificationRequest> r = requestOf(o, 2);
  r->generateRequest();
  KorvaneHandle<Certificate> cert(new Certificate(r));
  struct Release {
    KorvaneHandle<Certificate> c;
    ~Release() {
      if (!c->isEmpty()) CertFreeCertificateContext(c->getCertContext());
    }
  } release{cert};
  cert->setSerialNumber(text(serial));
  cert->setNotAfter(std::stol(days) * 86400L);
  cert->sign();
  if (o.install)
    Csp::installCertificateToContainer(cert, text(o.get("--container")), static_cast<int>(r->getProvType()),
                                       KorvaneHandle<std::string>());
  cert->write(text(out), DataFormat::DER);
  return 0;
}

int throwAway(const Options& o) {
  KorvaneHandle<CertificationRequest> r(new CertificationRequest());
  r->setExtensions(KorvaneHandle<ExtensionCollection>(new ExtensionCollection()));
  r->setSubject(text("2.5.4.3=testName"));
  r->setVersion(0);
  r->setContainerName(text(o.get("--container")));
  r->setPubKeyAlgorithm(text("gost2012-256"));
  r->generateLongTimeKeyAndRemove();
  return 0;
}

int dispatch(int argc, char** argv) {
  const std::string cmd = argv[1];
  const std::vector<std::string> common = {"--container", "--alg", "--subject", "--ext", "--existing", "--exportable",
                                            "--out"};
  if (cmd == "req") return request(parse(argc, argv, common));
  if (cmd == "selfsign") {
    std::vector<std::string> allowed = common;
    allowed.insert(allowed.end(), {"--serial", "--days", "--install"});
    return selfSigned(parse(argc, argv, allowed));
  }
  return throwAway(parse(argc, argv, {"--container"}));
}

}  // namespace

bool isRequestCommand(const std::string& command) {
  return command == "req" || command == "selfsign" || command == "throwaway";
}

int runRequestCommand(int argc, char** argv) {
  // The key work may open the carrier core's password windows.
  return runWithWindows([&] { return runReporting(kRequestUsage, [&] { return dispatch(argc, argv); }); });
}

}  // namespace pkictl
