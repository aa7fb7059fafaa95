/*
 * Signs, co-signs, unpacks and verifies CMS and CAdES messages, and reports on their signers as
 * script dictionaries. The signing workers turn the script's dictionary into a SignParams, look up
 * the certificate, attach stamp or CAdES settings and the PIN to a fresh SignedData, then read,
 * sign and write. The verifying workers read the signature, with the separate content of a
 * detached one, before judging signers. A report is gathered in a SignInfoList, which owns the
 * certificate references its records use, so it must outlive their conversion to dictionaries.
 * Failures leave as exceptions, not as return codes.
 */
#include "ios/CSP/CSP_Signer.h"

#include <chrono>
#include <cstdio>

#include "azu/support/secure.h"
#include "cms/byte_store.h"
#include "ios/CSP/BridgeThrow.h"
#include "ios/CSP/CSP_Csp.h"
#include "ios/CSP/CSP_Helper.h"
#include "store/pkistore.h"
#include "utils/csp.h"
#include "utils/tools.h"

static const char* const kUnitPath = "ios/CSP/CSP_Signer";
static const char* const kClassName = "CSP_Signer";

namespace {

// These texts are matched exactly against the script's "signStandart" and also go out as the
// "type" of a report record, so changing one alters both the input and the output.
const char* const kXLongType1 = "CAdES-X Long Type 1";
const char* const kCadesT = "CAdES-T";
const char* const kCms = "CMS";

KorvaneHandle<std::string> text(const std::string& s) { return KorvaneHandle<std::string>(new std::string(s)); }

// The characters are overwritten before clear(), which by itself only resets the length and would
// leave them in the buffer.
void wipe(std::string& secret) {
  if (!secret.empty()) support_secure_wipe(secret.data(), secret.size());
  secret.clear();
}

// A text of the dictionary by the reading rule: its text form, "(null)" when missing.
std::string textOf(const jshost::Value& params, const char* key) { return jshost::textForm(params.find(key)); }

// A connection or PIN text: missing and null read as the empty text, so nothing is set.
std::string serviceTextOf(const jshost::Value& params, const char* key) {
  // Plain textForm would turn a missing login into the non-empty text "(null)", which connectionOf
  // would then take for a real user name.
  const jshost::Value* v = params.find(key);
  return v == nullptr || v->isNull() ? std::string() : jshost::textForm(v);
}

bool flagOf(const jshost::Value& params, const char* key) { return jshost::isTrue(params.find(key)); }

ConnectionParams connectionOf(const jshost::Value& params, const char* addressKey) {
  ConnectionParams c;
  c.proxy = serviceTextOf(params, "proxyServerUrl");
  c.user = serviceTextOf(params, "login");
  c.password = serviceTextOf(params, "password");
  // Basic authentication needs both a user and a password; with only one of them the type keeps
  // its initial value, though the one given is still passed on by makeConnectionSettings.
  if (!c.user.empty() && !c.password.empty()) c.authType = ConnectionSettings::AUTH_BASIC;
  c.address = serviceTextOf(params, addressKey);
  return c;
}

// Attaches the parameters the standard asks for.
void applySignParams(SignedData& sd, const SignParams& p) {
  // Both CAdES kinds share one call because makeCadesParams picks the CAdES type from p.kind
  // itself. Must run before the signing call; a plain signature gets no extra parameters.
  switch (p.kind) {
    case SignKind::CadesXL1:
    case SignKind::CadesT: sd.setCadesParams(makeCadesParams(p)); break;
    case SignKind::Timestamp: sd.setTimestampParams(makeTimestampParams(p)); break;
    case SignKind::Plain: break;
  }
}

// "nfcPassword": presented as the container PIN before signing, so that no window opens.
void presentPin(SignedData& sd, const SignParams& p, const KorvaneHandle<Certificate>& certificate) {
  // An empty PIN leaves the message untouched. Otherwise the password is stored first and then
  // presented for the certificate's key, the same order as in the setSilentPassword worker.
  if (p.nfcPassword.empty()) return;
  sd.setPassword(text(p.nfcPassword));
  sd.setSilentPassword(certificate);
}

// The form a signature file's first 64 KiB show: armour, or only Base64 characters and line ends,
// is BASE64; anything else DER.
DataFormat::DATA_FORMAT formatOfSignatureFile(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return DataFormat::DER;  // the reader reports the failure
  std::string head(ByteStore::kPiece, '\0');
  // Cuts the buffer to the bytes really read; the zero filler of a short file would otherwise
  // count as non-Base64 characters and force DER.
  head.resize(std::fread(head.data(), 1, head.size(), f));
  std::fclose(f);
  // Tested before the character scan, because the dashes of an armour line are not Base64
  // characters and would give DER.
  if (head.rfind("-----", 0) == 0) return DataFormat::BASE64;
  // Without this an empty file would pass the loop below untested and be called BASE64.
  if (head.empty()) return DataFormat::DER;
  // The whole head is scanned since the first byte cannot decide: a DER message opens with 0x30,
  // which is the character '0' and so valid Base64. One byte outside the alphabet and line ends
  // settles it as DER.
  for (unsigned char c : head)
    if (Tools::DecodeBase64Char_int(c) == -1 && c != '\r' && c != '\n') return DataFormat::DER;
  return DataFormat::BASE64;
}

// Reads the signature, and the content of a detached one (whose name may then not be absent).
void readSignature(const char* function, SignedData& sd, const KorvaneHandle<std::string>& inputFile,
                   const KorvaneHandle<std::string>& signFile, const KorvaneHandle<std::string>& format) {
  // The format handle is dereferenced unchecked, so callers must pass one; only the exact names
  // "DER" and "BASE64" are known.
  const DataFormat::DATA_FORMAT dataFormat = getDataFormat(*format);
  sd.readURI(signFile, dataFormat);
  // An attached signature carries its own content, so inputFile is ignored and may be absent.
  // Whether the message is detached is known only after readURI.
  if (!sd.isDetached()) return;
  if (inputFile.isEmpty()) BRIDGE_THROW(function, "Argument inputfilename can not be NULL");
  sd.setContentURI(inputFile);
}

// The certificate's reference is given back when the scope ends.
struct HeldCertificate {
  // For a certificate whose context reference belongs to the caller, as with getCertificate() in
  // the verify loop. The destructor body runs before the handle member is destroyed, so the object
  // is still there when its context is released, also when an exception ends the scope.
  KorvaneHandle<Certificate> c;
  ~HeldCertificate() {
    if (!c.isEmpty() && !c->isEmpty()) CertFreeCertificateContext(c->getCertContext());
  }
};

bool isXLongType1(const KorvaneHandle<Signer>& s) { return s->isCades() && s->getCadesType() == CADES_TYPE_X_LONG_TYPE_1; }

// Two CAdES names are all it gives: a CAdES signer of any type other than X Long Type 1 is
// reported as "CAdES-T".
std::string standardOf(const KorvaneHandle<Signer>& s) {
  if (!s->isCades()) return kCms;
  return s->getCadesType() == CADES_TYPE_X_LONG_TYPE_1 ? kXLongType1 : kCadesT;
}

int64_t nowInMilliseconds() {
  // The fraction of a millisecond is cut off, not rounded: 1700000000.1239 seconds gives
  // 1700000000123.
  const double seconds =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  return static_cast<int64_t>(seconds * 1000);
}

// Builds the record of one stamp; Verify() answers 0 for a good token, so status is true then. The
// verification time comes from the caller, so that all records of a report share one moment.
ITimeStamp timeStampReport(SignInfoList& list, TSP& t, int64_t verifyTime, int32_t kind) {
  ITimeStamp r;
  r.status = t.Verify() == 0;
  r.verifyTime = verifyTime;
  r.serialNumber = PkiStore::bin_to_strhex(*t.SerialNumber());
  r.time = t.Time();
  r.accuracy = t.Accuracy();
  r.policyID = t.PolicyID();
  r.type = kind;
  // A token may leave out the authority's certificate; its record then names none.
  r.certificate = t.TSACertificate();
  if (r.certificate.isEmpty() || r.certificate->isEmpty()) {
    // A certificate object without a context is replaced by an empty handle, the single sign
    // signInfoDictionaries tests before it writes the certificate and chain entries.
    r.certificate = KorvaneHandle<Certificate>();
    return r;
  }
  // Held before the chain is built, because getChainCerts raises when the engine gives no chain;
  // the reference is then still released with the list.
  list.hold(r.certificate);
  r.chain = getChainCerts(r.certificate);
  list.hold(r.chain);
  return r;
}

IOcspResponse ocspReport(SignInfoList& list, OCSP& o, int64_t verifyTime) {
  IOcspResponse r;
  r.verifyTime = verifyTime;
  // True here means failure, the opposite of status below: a RespStatus() of 0 gives false and the
  // record is filled, while 3 gives true and the record ends with only its verification time set.
  r.respStatus = o.RespStatus() != 0;
  if (r.respStatus) return r;  // a response that is not "successful" carries nothing further
  // Index 0 takes the time from the first single answer in the response; further ones are not
  // reported.
  r.time = *o.ThisUpdate(0);
  r.status = o.Verify(KorvaneHandle<Certificate>()) == 0;
  r.certificate = o.OcspCert(KorvaneHandle<CertificateCollection>(new CertificateCollection()));
  // Without a responder certificate the record keeps its time and status, and the dictionary
  // leaves out the certificate and chain entries.
  if (r.certificate.isEmpty()) return r;
  list.hold(r.certificate);
  r.chain = getChainCerts(r.certificate);
  list.hold(r.chain);
  return r;
}

jshost::Value certificateDictionary(const KorvaneHandle<Certificate>& c, const char* category,
                                    const DSSCertInfoList& records) {
  KorvaneHandle<Certificate> certificate = c;
  return jshost::Value(getCertProperties(certificate, category, text(PkiStore::bin_to_strhex(*certificate->hash())),
                                         records));
}

// An empty handle gives an empty array rather than a missing value, so the script can walk the
// result in either case.
jshost::Value chainDictionaries(const KorvaneHandle<CertificateCollection>& chain, const DSSCertInfoList& records) {
  jshost::Array out;
  if (chain.isEmpty()) return jshost::Value(out);
  for (int i = 0; i < chain->length(); ++i) out.push_back(certificateDictionary(chain->items(i), "chain", records));
  return jshost::Value(out);
}

}  // namespace

// ---- parameters ----

SignParams::~SignParams() {
  // Clears the PIN and both service passwords whenever the parameters go out of scope, also when
  // signing ends in an exception.
  wipe(nfcPassword);
  wipe(tsp.password);
  wipe(ocsp.password);
}

// Turns the dictionary into typed parameters and picks the kind of signature. Missing texts such
// as the serial number read as "(null)", which then fails in the certificate lookup or in
// getDataFormat, while missing connection texts stay empty.
SignParams readSignParams(const jshost::Value& params) {
  SignParams p;
  p.serialNumber = textOf(params, "serialNumber");
  p.category = textOf(params, "category");
  p.standard = textOf(params, "signStandart");
  p.detached = flagOf(params, "isDetached");
  p.encoding = textOf(params, "encoding");
  p.signEncoding = textOf(params, "signEncoding");
  const bool signatureStamp = flagOf(params, "signTimestamp");
  const bool contentStamp = flagOf(params, "signTimestampData");
  p.nfcPassword = serviceTextOf(params, "nfcPassword");
  // The stamp flags count only for "CMS"; the CAdES standards ignore them. A standard that matches
  // no branch, or "CMS" without a flag, leaves the initial kind in place.
  if (p.standard == kXLongType1) {
    p.kind = SignKind::CadesXL1;
  } else if (p.standard == kCms && (signatureStamp || contentStamp)) {
    p.kind = SignKind::Timestamp;
    // One bit for each stamp: content is 1, signature is 2, both make 3. With signTimestamp alone
    // the result is 2.
    p.stampKind = signatureStamp && contentStamp ? 3 : signatureStamp ? 2 : 1;
  } else if (p.standard == kCadesT) {
    p.kind = SignKind::CadesT;
  }
  p.tsp = connectionOf(params, "addressOfTsp");
  p.ocsp = connectionOf(params, "addressOfOcsp");
  return p;
}

// Sets only what was given, so an empty text never overwrites a default of ConnectionSettings. The
// login and password are the proxy's, while the address is that of the stamp or OCSP service.
KorvaneHandle<ConnectionSettings> makeConnectionSettings(const ConnectionParams& c) {
  KorvaneHandle<ConnectionSettings> s(new ConnectionSettings());
  if (!c.proxy.empty()) s->SetProxyAddress(c.proxy);
  if (!c.user.empty()) s->SetProxyUserName(c.user);
  if (!c.password.empty()) s->SetProxyPassword(c.password);
  if (c.authType != ConnectionSettings::AUTH_ANONYMOUS) s->SetProxyAuthType(c.authType);
  if (!c.address.empty()) s->SetAddress(c.address);
  return s;
}

KorvaneHandle<CadesParams> makeCadesParams(const SignParams& p) {
  KorvaneHandle<CadesParams> c(new CadesParams());
  // Every kind but CadesT gives X Long Type 1, so this may be called only for the two CAdES kinds,
  // as applySignParams does.
  c->setCadesType(p.kind == SignKind::CadesT ? CADES_TYPE_T : CADES_TYPE_X_LONG_TYPE_1);
  c->setConnSettings(makeConnectionSettings(p.tsp));
  c->setOcspSettings(makeConnectionSettings(p.ocsp));
  return c;
}

KorvaneHandle<TimestampParams> makeTimestampParams(const SignParams& p) {
  KorvaneHandle<TimestampParams> t(new TimestampParams());
  // Kind 0 asks for no stamp and returns the parameters without connection or type. readSignParams
  // sets 1 to 3 whenever it chooses the Timestamp kind.
  if (p.stampKind == 0) return t;
  t->setConnSettings(makeConnectionSettings(p.tsp));
  t->setStampType(static_cast<enmStampType>(p.stampKind));
  return t;
}

// ---- the report's certificates ----

SignInfoList::~SignInfoList() {
  // Gives back one context reference for each held object. No null check is needed, since hold()
  // refuses empty handles; objects without a context are skipped.
  for (KorvaneHandle<Certificate>& c : held_)
    if (!c->isEmpty()) CertFreeCertificateContext(c->getCertContext());
}

void SignInfoList::hold(const KorvaneHandle<Certificate>& c) {
  // Duplicates are told by object address, not by certificate: the same object met again in a
  // chain is released once, while two objects for one certificate are both kept and both released.
  // The handle kept in held_ stops an address in seen_ from being reused.
  if (c.isEmpty() || !seen_.insert(c.operator->()).second) return;
  held_.push_back(c);
}

void SignInfoList::hold(const KorvaneHandle<CertificateCollection>& chain) {
  if (chain.isEmpty()) return;
  for (int i = 0; i < chain->length(); ++i) hold(chain->items(i));
}

// Converts the records while the list still holds their certificates; it must run before the list
// is destroyed. Verification times go out as decimal text, not as numbers.
jshost::Array signInfoDictionaries(const SignInfoList& list, const DSSCertInfoList& records) {
  jshost::Array out;
  for (const signInfoStruct& s : list.signers) {
    const std::string verifyTime = std::to_string(s.verifyTime);
    jshost::Dictionary d;
    d["certificate"] = certificateDictionary(s.certificate, "MY", records);
    d["signStatus"] = jshost::Value(jshost::Dictionary{{"signingTime", jshost::Value(s.signingTime)},
                                                       {"statusCert", jshost::Value(s.statusCert)},
                                                       {"statusSign", jshost::Value(s.statusSign)}});
    d["certificateChain"] = chainDictionaries(s.chain, records);
    jshost::Array stamps;
    for (const ITimeStamp& t : s.timestamps) {
      jshost::Dictionary stamp{
          {"status", jshost::Value(t.status)},
          {"verifyTime", jshost::Value(std::to_string(t.verifyTime))},
          {"serialNumber", jshost::Value(t.serialNumber)},
          {"time", jshost::Value(t.time)},
          {"accuracy", jshost::Value(std::to_string(t.accuracy))},
          {"policyID", jshost::Value(t.policyID)},
          {"type", jshost::Value(t.type)},
      };
      // A stamp without an authority certificate lacks both keys altogether, so the script must
      // test for their presence.
      if (!t.certificate.isEmpty()) {
        stamp["certificate"] = certificateDictionary(t.certificate, "MY", records);
        stamp["certificateChain"] = chainDictionaries(t.chain, records);
      }
      stamps.push_back(jshost::Value(stamp));
    }
    d["timestamp"] = jshost::Value(stamps);
    // An unsuccessful response still gets an "ocsp" entry, with respStatus true and no
    // certificate; only an absent response leaves the entry out.
    if (s.type == kXLongType1 && s.hasOcsp) {
      jshost::Dictionary o{{"respStatus", jshost::Value(s.ocsp.respStatus)},
                           {"time", jshost::Value(s.ocsp.time)},
                           {"status", jshost::Value(s.ocsp.status)},
                           {"verifyTime", jshost::Value(std::to_string(s.ocsp.verifyTime))}};
      if (!s.ocsp.certificate.isEmpty()) {
        o["certificate"] = certificateDictionary(s.ocsp.certificate, "MY", records);
        o["certificateChain"] = chainDictionaries(s.ocsp.chain, records);
      }
      d["ocsp"] = jshost::Value(o);
    }
    d["type"] = jshost::Value(s.type);
    d["verifyTime"] = jshost::Value(verifyTime);
    d["isDetached"] = jshost::Value(s.isDetached);
    out.push_back(jshost::Value(d));
  }
  return out;
}

// ---- the worker ----

int CSP_Signer::signMessage(KorvaneHandle<std::string> inputFile, KorvaneHandle<std::string> outputFile,
                            const jshost::Value& params) {
  const SignParams p = readSignParams(params);
  // This is the certificate list's own object, so its context is not released here, unlike
  // certificates taken from a signer.
  KorvaneHandle<Certificate> certificate = findCertInCSPStore_returnCert(text(p.serialNumber), text(p.category));
  KorvaneHandle<SignedData> sd(new SignedData());
  // Resolved before anything is signed, so an unknown signEncoding fails without touching the key
  // or the output file.
  const DataFormat::DATA_FORMAT outFormat = getDataFormat(p.signEncoding);
  applySignParams(*sd, p);
  // A signature file given as the content is co-signed: the message it holds is read first.
  if (SignedData::isFileIsSignatureFile(*inputFile)) {
    // The form is detected from the file itself; the "encoding" parameter is not used when
    // signing.
    sd->readURI(inputFile, formatOfSignatureFile(*inputFile));
  } else {
    sd->setContentURI(inputFile);
  }
  // Must be set before sign(), which builds the message.
  if (p.detached) sd->setFlags(CMSG_DETACHED_FLAG);
  presentPin(*sd, p, certificate);
  sd->sign(certificate);
  sd->write(outputFile, outFormat);
  return 1;
}

// Adds a signature to signFile and writes the result over it. The file is read in the form
// "encoding" and written in the form "signEncoding", so "DER" and "BASE64" also convert it.
int CSP_Signer::cosignMessage(KorvaneHandle<std::string> inputFile, KorvaneHandle<std::string> signFile,
                              const jshost::Value& params) {
  const SignParams p = readSignParams(params);
  KorvaneHandle<Certificate> certificate = findCertInCSPStore_returnCert(text(p.serialNumber), text(p.category));
  KorvaneHandle<SignedData> sd(new SignedData());
  const DataFormat::DATA_FORMAT outFormat = getDataFormat(p.signEncoding);
  const DataFormat::DATA_FORMAT inFormat = getDataFormat(p.encoding);
  applySignParams(*sd, p);
  sd->readURI(signFile, inFormat);
  // The message read decides this, not the script's "isDetached"; for an attached one inputFile is
  // not used.
  if (sd->isDetached()) sd->setContentURI(inputFile);
  presentPin(*sd, p, certificate);
  sd->cosign(certificate);
  // The co-signed message replaces the file only once it is written whole.
  sd->write(signFile, outFormat);
  return 1;
}

// Writes out the content carried in the signed message. No signature is checked on the way; that
// is the work of verifyCosignedMessage.
int CSP_Signer::deCosignMessage(KorvaneHandle<std::string> signFile, KorvaneHandle<std::string> format,
                                KorvaneHandle<std::string> outputFile) {
  KorvaneHandle<SignedData> sd(new SignedData());
  sd->readURI(signFile, getDataFormat(*format));
  sd->writeContent(outputFile);
  return 1;
}

int CSP_Signer::verifyCosignedMessage(KorvaneHandle<std::string> inputFile, KorvaneHandle<std::string> signFile,
                                      KorvaneHandle<std::string> format) {
  KorvaneHandle<SignedData> sd(new SignedData());
  readSignature("-[CSP_Signer verifyCosignedMessage:::]", *sd, inputFile, signFile, format);
  // CAdES-X Long Type 1 signers are judged by the message verification, from their own values.
  bool chains = true;
  // Each signer's chain is checked until the first one fails. With no signers, or only X Long Type
  // 1 ones, chains stays true and the answer rests on verify() alone.
  KorvaneHandle<SignerCollection> signers = sd->signers();
  for (size_t i = 0; chains && i < signers->length(); ++i) {
    KorvaneHandle<Signer> s = signers->items(static_cast<int>(i));
    if (isXLongType1(s)) continue;
    HeldCertificate c{s->getCertificate()};
    chains = Csp::verifyCertificateChain(c.c);
  }
  // Runs even after a failed chain, so an answer of 0 does not tell which of the two checks
  // failed, and an exception from here is raised in either case.
  const bool valid = sd->verify();
  return chains && valid ? 1 : 0;
}

bool CSP_Signer::isDetachedSignMessage(KorvaneHandle<std::string> signFile, KorvaneHandle<std::string> format) {
  KorvaneHandle<SignedData> sd(new SignedData());
  sd->readURI(signFile, getDataFormat(*format));
  return sd->isDetached();
}

int CSP_Signer::setSilentPassword(KorvaneHandle<std::string> serialNumber, KorvaneHandle<std::string> category,
                                  KorvaneHandle<std::string> password) {
  KorvaneHandle<Certificate> certificate = findCertInCSPStore_returnCert(serialNumber, category);
  KorvaneHandle<SignedData> sd(new SignedData());
  // An absent password is presented as the empty text, whereas presentPin skips an empty one.
  sd->setPassword(password.isEmpty() ? text("") : password);
  sd->setSilentPassword(certificate);
  return 1;
}

std::unique_ptr<SignInfoList> CSP_Signer::getSignInfo(KorvaneHandle<std::string> inputFile,
                                                      KorvaneHandle<std::string> signFile,
                                                      KorvaneHandle<std::string> format) {
  // Owned from the start, so that an exception halfway through releases the certificates gathered
  // so far.
  std::unique_ptr<SignInfoList> list(new SignInfoList());
  KorvaneHandle<SignedData> sd(new SignedData());
  readSignature("-[CSP_Signer getSignInfo:::]", *sd, inputFile, signFile, format);
  // One verdict for the whole message, copied to each signer: if verification fails, statusSign is
  // false in all records, while statusCert is judged signer by signer.
  const bool statusSign = sd->verify();
  const int64_t verifyTime = nowInMilliseconds();
  for (size_t i = 0; i < sd->signers()->length(); ++i) {
    KorvaneHandle<Signer> s = sd->signers()->items(static_cast<int>(i));
    signInfoStruct r;
    r.certificate = s->getCertificate();
    list->hold(r.certificate);
    r.verifyTime = verifyTime;
    r.signingTime = *s->getSigningTime();
    r.statusSign = statusSign;
    r.type = standardOf(s);
    // The CAdES engine judges an X-L1 signer's chain from the values the signer carries.
    r.statusCert = isXLongType1(s) ? sd->verify(s) : Csp::verifyCertificateChain(r.certificate);
    r.chain = Csp::buildChain(r.certificate);
    list->hold(r.chain);
    // Stamps are reported in this order, and a kind the signer does not carry is passed over. The
    // kind's number becomes the record's "type".
    for (enmStampType kind : {STAMP_TYPE_CONTENT, STAMP_TYPE_SIGNATURE, STAMP_TYPE_CADES_C}) {
      KorvaneHandle<TSP> t = s->timestamp(kind);
      if (!t.isEmpty()) r.timestamps.push_back(timeStampReport(*list, *t, verifyTime, static_cast<int32_t>(kind)));
    }
    if (isXLongType1(s)) {
      // Without a readable OCSP response the record carries no "ocsp" entry.
      KorvaneHandle<OCSP> o = s->ocspResp();
      if (!o.isEmpty()) {
        r.hasOcsp = true;
        r.ocsp = ocspReport(*list, *o, verifyTime);
      }
    }
    r.isDetached = sd->isDetached();
    list->signers.push_back(r);
  }
  // Comes after the loop, because verify(s) and the signer queries still work on the message.
  sd->freeContent();
  return list;
}
