// Wrap_Main: the certificate list, providers and containers, provider version, iCloud move, file
// copy and exit, and HTTP requests (through curlWrapper). The version methods
// answer failures as [text, null], loadToICloud its missing container as
// ["iCloud container not available.", null], exitApp never answers; the rest fail as [text, 0].
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <stdexcept>

#include "foundation/files.h"
#include "foundation/folders.h"
#include "ios/CSP/CSP_Helper.h"
#include "ios/CSP/CSP_Version.h"
#include "ios/CSP/Workers.h"
#include "ios/src/ModuleGuard.h"
#include "ios/src/ModuleTable.h"
#include "jshost/host.h"
#include "utils/cert_context_ref.h"
#include "utils/csp.h"
#include "cms/signed_data.h"
#include "ios/curl/CurlWrapper.h"
#include "ios/curl/HttpRules.h"
#include "ios/curl/IssuedCertificate.h"
#include "utils/file_writer.h"

// Gives the script host access to the certificate store, key containers, file copying and HTTP.
// Handlers run inside guarded and leave most failures to it as exceptions; the HTTP handlers also
// answer refusals themselves and return at once, so that a call is answered only once. They check
// their arguments before curlWrapper sends anything, then turn the HttpReply into a dictionary, a
// file or a number. The one state kept between calls is listCerts, filled by getCertificates and
// read by getCountsOfCertsInCryptoStore.
static const char* const kUnitPath = "ios/src/Wrap_Main";

namespace {

using jshost::MethodDescriptor;
using jshost::Responder;
using jshost::Value;

// The place of a parameter in a signature is the index its handler reads, so reordering one means
// changing the other. exitApp is the only entry without a callback.
const MethodDescriptor kDeclared[] = {
    {"", "getCertificates:(Callback)callback", false},
    {"", "getCountsOfCertsInCryptoStore:(Callback)callback", false},
    {"", "getProviders:(Callback)callback", false},
    {"", "getContainers:(Integer)nsType nsName:(Text)nsName callback:(Callback)callback", false},
    {"", "deleteContainer:(Text)nsContName nsType:(Integer)nsType nsProvName:(Text)nsProvName deleteCert:(Boolean)deleteCert callback:(Callback)callback", false},
    {"", "getCertInfoFromContainer:(Text)nsContName callback:(Callback)callback", false},
    {"", "installCertFromContainer:(Text)nsContName certInfo:(Dictionary)certInfo callback:(Callback)callback", false},
    {"", "installCertToCont:(Text)serialNumber category:(Text)category nsContName:(Text)nsContName callback:(Callback)callback", false},
    {"", "getCSPVersion:(Callback)callback", false},
    {"", "getCSPCoreVersion:(Callback)callback", false},
    {"", "loadToICloud:(Text)nsUrl callback:(Callback)callback", false},
    {"", "copyFile:(URL)nsUrl targetUrl:(URL)targetUrl callback:(Callback)callback", false},
    {"", "exitApp", false},
    {"", "getRequest:(Text)nsUrl nsMetod:(Text)nsMetod nsLogin:(Text)nsLogin nsPassword:(Text)nsPassword nsRequest:(Text)nsRequest callback:(Callback)callback", false},
    {"", "getRequestWithCert:(Text)nsUrl nsMetod:(Text)nsMetod nsThumbprint:(Text)nsThumbprint nsRequest:(Text)nsRequest callback:(Callback)callback", false},
    {"", "requestOnCert:(Text)nsUrl nsMetod:(Text)nsMetod nsPostFields:(Text)nsPostFields headerFields:(Array)headerFields isLoadFile:(Boolean)isLoadFile callback:(Callback)callback", false},
    {"", "downloadFile:(Text)nsUrl nsMetod:(Text)nsMetod headerFields:(Array)headerFields path:(Text)path format:(Text)format callback:(Callback)callback", false},
    {"", "loadFile:(Text)nsUrl nsMetod:(Text)nsMetod headerFields:(Array)headerFields path:(Text)path callback:(Callback)callback", false},
    {"", "getServerCert:(Text)nsUrl nsMetod:(Text)nsMetod callback:(Callback)callback", false},
};

// The dictionaries of the last listing; absent until the first. Touched only on this module's
// queue.
std::optional<jshost::Array> listCerts;

void getCertificates(std::vector<Value>, Responder r) {
  guarded(r, [&] {
    // Reset before the store is read: if unloadCertsFromStore throws, the count is 0 afterwards
    // and not that of an older listing.
    listCerts = jshost::Array();
    jshost::Array listed = csp_Store->unloadCertsFromStore();
    listCerts->insert(listCerts->end(), listed.begin(), listed.end());
    answerResult(r, Value(*listCerts));
  });
}

// Reads no store: the number is that of the last getCertificates call, 0 before the first, and
// does not follow later installs or deletions. The answer is the one-element list [count], without
// the leading null that answerResult's callers give.
void getCountsOfCertsInCryptoStore(std::vector<Value>, Responder r) {
  guarded(r, [&] { r.callback({Value(static_cast<int64_t>(listCerts ? listCerts->size() : 0))}); });
}

// ---- Providers and containers ----

// A provider type argument; a number no provider type can be is refused rather than cut down to
// some other type.
int providerTypeArgument(const Value& v, const Responder& r, const char* argument) {
  // Read as 64 bits so that the range test sees the whole number: 4294967371 is 2^32 + 75 and a
  // plain cast would typically make it 75. The largest value let through is 2147483647.
  const int64_t type = v.asInt();
  if (type < 0 || type > INT32_MAX)
    throw std::out_of_range(r.name() + ": argument " + argument + " (Integer): not a provider type");
  return static_cast<int>(type);
}

std::string utf8Of(const std::wstring& wide) {
  // Length -1 makes the conversion run up to and including the terminating NUL, so n counts it:
  // L"ab" gives 3 and an empty text 1. Zero means the conversion failed and yields an empty text.
  const int n = WideCharToMultiByte(CP_UTF8, 0, wide.c_str(), -1, nullptr, 0, nullptr, nullptr);
  if (n <= 0) return std::string();
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.c_str(), -1, out.data(), n, nullptr, nullptr);
  // Drops the NUL the second call wrote, or it would stay in the string as a real character: for
  // L"ab" the size goes from 3 to 2.
  out.resize(static_cast<size_t>(n - 1));
  return out;
}

// Whether the container's certificate can be read; a failure only answers no.
bool containerHasCertificate(const KorvaneHandle<std::string>& unique) {
  // The catch has to stay here. An exception leaving this function would end the whole listing in
  // getContainers because of one container without a certificate.
  try {
    CertFreeCertificateContext(csp_Store->getCertFromContainer(unique));
    return true;
  } catch (...) {
    return false;
  }
}

void getProviders(std::vector<Value>, Responder r) {
  guarded(r, [&] {
    jshost::Array list;
    for (const ProviderProps& p : Csp::enumProviders())
      list.push_back(Value(jshost::Dictionary{{"type", Value(static_cast<int64_t>(p.type))}, {"name", Value(*p.name)}}));
    answerResult(r, Value(std::move(list)));
  });
}

// Takes the values by index without the Arguments reader, as the other container handlers do, and
// so counts on the host passing as many as are declared.
void getContainers(std::vector<Value> a, Responder r) {
  guarded(r, [&] {
    const int type = providerTypeArgument(a[0], r, "nsType");
    jshost::Array list;
    // containerHasCertificate runs once for each container, so the time this takes grows with
    // their number.
    for (const KorvaneHandle<ContainerName>& c : Csp::enumContainers(type, textArgument(a[1]))) {
      // The wide names go through utf8Of, the narrow ones are passed as they are. "key" is the
      // list size before this entry is added, hence its own index: 0 for the first, 1 for the
      // second.
      jshost::Dictionary entry{
          {"container", Value(utf8Of(*c->container))},
          {"fqcnA", Value(*c->fqcnA)},
          {"fqcnW", Value(utf8Of(*c->fqcnW))},
          {"unique", Value(*c->unique)},
          {"isHaveCert", Value(static_cast<unsigned>(containerHasCertificate(c->unique) ? 1 : 0))},
          {"key", Value(static_cast<int64_t>(list.size()))},
      };
      list.push_back(Value(std::move(entry)));
    }
    answerResult(r, Value(std::move(list)));
  });
}

void deleteContainer(std::vector<Value> a, Responder r) {
  guarded(r, [&] {
    // Checked before the worker is called, so a bad type leaves the container untouched.
    const int type = providerTypeArgument(a[1], r, "nsType");
    csp_Store->deleteContainer(textArgument(a[0]), type, textArgument(a[2]), a[3].asBool());
    answerResult(r, Value(1));
  });
}

void getCertInfoFromContainer(std::vector<Value> a, Responder r) {
  guarded(r, [&] { answerResult(r, Value(csp_Store->getInfoAboutCertFromContainer(textArgument(a[0])))); });
}

void installCertFromContainer(std::vector<Value> a, Responder r) {
  guarded(r, [&] {
    // The order matters: bindingCert needs the installed certificate, and the reference holder is
    // set up before it so that the context is released even when bindingCert throws. Nothing here
    // undoes the installation in that case.
    KorvaneHandle<Certificate> installed = csp_Store->installCertificateFromContainer(textArgument(a[0]));
    // The installed certificate's reference is this call's to give back.
    const CertContextRef installedReference(*installed);
    bindingCert(installed, a[1]);
    answerResult(r, Value(1));
  });
}

void installCertToCont(std::vector<Value> a, Responder r) {
  guarded(r, [&] {
    // Passed in declared order: serial number, category, container name.
    csp_Store->installCertificateToContainer(textArgument(a[0]), textArgument(a[1]), textArgument(a[2]));
    answerResult(r, Value(1));
  });
}

// ---- Provider version, iCloud, file copy and exit ----

void getCSPVersion(std::vector<Value>, Responder r) {
  guarded(r, [&] {
    answerResult(r, Value(*CSP_Version::getRIRURVersion() + "." + *CSP_Version::getRIRURVersionPKZI()));
  });
}

void getCSPCoreVersion(std::vector<Value>, Responder r) {
  guarded(r, [&] {
    // The parts are joined as "A.B C", with the security level after the space. getCSPVersion has
    // just the dotted form, with a different second part.
    const std::string version = *CSP_Version::getRIRURVersion() + "." + *CSP_Version::getRIRURVersionSKZI();
    answerResult(r, Value(version + " " + *CSP_Version::getRIRURSecurityLvl()));
  });
}

void loadToICloud(std::vector<Value> values, Responder r) {
  guarded(r, [&] {
    const Arguments a(values, r, kUnitPath);
    const std::string file = *a.requiredText(0, "nsUrl");
    const std::optional<std::string> container = foundation::ubiquityContainerDir();
    // Answered here and not thrown, because an exception would get this module's general failure
    // value 0 as second element instead of null.
    if (!container) {
      r.callback({Value("iCloud container not available."), Value()});
      return;
    }
    const std::string documents = *container + "/Documents";
    foundation::makeFolders(documents);  // a failure shows in the move
    // A move that reports false is still a success answer, [null, 0]. The script has to look at
    // the number and not just at the first element.
    answerResult(r, Value(foundation::moveToUbiquity(file, documents) ? 1 : 0));
  });
}

// Turns a file URL argument into a path for copyFile. The argument is declared as a URL but read
// as text, and the refusal begins with that text.
std::string pathArgument(const Arguments& a, size_t at, const char* name) {
  const std::string url = *a.requiredText(at, name);
  const std::optional<std::string> path = foundation::pathOfFileUrl(url);
  if (!path) throw std::runtime_error(url + ": not a file URL");
  return *path;
}

void copyFile(std::vector<Value> values, Responder r) {
  guarded(r, [&] {
    const Arguments a(values, r, kUnitPath);
    const std::string from = pathArgument(a, 0, "nsUrl");
    // Both paths are resolved before anything is copied, so a bad target URL leaves the disk as it
    // was.
    const std::string to = pathArgument(a, 1, "targetUrl");
    std::fprintf(stderr, "Copy from %s to %s\n", from.c_str(), to.c_str());
    // Caught only to write the log line; the rethrow leaves the answer to guarded. Exceptions
    // other than std::runtime_error pass by without this line.
    try {
      foundation::copyItem(from, to);
    } catch (const std::runtime_error& e) {
      std::fprintf(stderr, "Files app error: %s\n", e.what());
      throw;
    }
    answerResult(r, Value(1));
  });
}

// Ends the process at once: no answer, no static destructors, no queue joined, so no other
// module's queue meets released store lists.
void exitApp(std::vector<Value>, Responder) { jshost::exitNow(0); }

// ---- HTTP requests ----
//
// Refusals that send nothing answer [text, 0]: missing fields, a method that is no HTTP token, a
// header line with CR, LF or NUL, credentials over plain http, a bad thumbprint, an upload that
// is not Base64. A null argument that no check of the method itself covers fails through the argument
// reader; a null body is the empty text and a null header list no lines.

using Text = KorvaneHandle<std::string>;

// Russian for "the fields must not be empty". Used by the two handlers that test for null with
// anyNull before reading their arguments.
constexpr char kMissingFields[] = "поля не должны быть пустыми";

// The 0 matches the failure value given to kRegistrar, so the script sees the same shape as for a
// thrown failure. It does not end the handler: callers have to return right after it.
void refuseWith(const Responder& r, const std::string& text) { r.callback({Value(text), Value(0)}); }

// A position past the end counts as null, so a short list is refused and not read out of bounds.
bool anyNull(const std::vector<Value>& values, std::initializer_list<size_t> at) {
  for (size_t i : at)
    if (i >= values.size() || values[i].isNull()) return true;
  return false;
}

// The method as an HTTP token; false after answering the refusal.
bool methodAccepted(const Responder& r, const std::string& method) {
  // A token has no spaces or control characters: "GET" passes, "GET /x" does not, which keeps
  // other text out of the request line. On false the caller must return without answering again.
  if (http_rules::isToken(method)) return true;
  refuseWith(r, "Argument nsMetod is not an HTTP method");
  return false;
}

// The header lines, each one line; false after answering the refusal.
bool headersAccepted(const Responder& r, const std::vector<Text>& lines, std::vector<std::string>& out) {
  // The element number in the refusal counts from 0. Lines before the bad one are already in out
  // by then, so on false the caller must drop it.
  for (size_t i = 0; i < lines.size(); ++i) {
    // A line holding CR LF would reach the server as two header lines.
    if (!http_rules::isHeaderLine(*lines[i])) {
      refuseWith(r, "Argument headerFields element " + std::to_string(i) + " holds a line break");
      return false;
    }
    out.push_back(*lines[i]);
  }
  return true;
}

// Credentials never travel over plain http; false after answering the refusal.
bool credentialsAccepted(const Responder& r, const std::string& url) {
  const std::optional<http_rules::Origin> o = http_rules::originOf(url);
  // The comparison is with lower case, so originOf has to return the scheme in that form. A URL it
  // finds no origin in is not refused here but left to the request.
  if (!o || o->scheme != "http") return true;
  refuseWith(r, "Credentials are sent only over HTTPS: " + url);
  return false;
}

// Also used for failed replies: they too go out as [null, dictionary], and the script tells them
// apart by requestCode and the absent "requestHeader".
Value requestResult(const HttpReply& reply) {
  jshost::Dictionary result{{"requestCode", Value(reply.code)}, {"body", Value(reply.body)}};
  if (!reply.failed()) {
    jshost::Array words;
    for (const std::string& w : reply.words) words.push_back(Value(w));
    result.emplace("requestHeader", Value(std::move(words)));
  }
  return Value(std::move(result));
}

// Takes the reply by value because it rewrites the body. issuedReplyText sees only replies that
// did not fail; the body of a failed one goes out as it came.
void answerJsonReply(const Responder& r, HttpReply reply) {
  if (!reply.failed()) reply.body = issuedReplyText(reply.code, reply.body);
  answerResult(r, requestResult(reply));
}

azu::SecureBytes secretOf(const Value& v) {
  if (!v.isText()) return {};
  // Copies straight from the value into the wiping buffer, with no std::string of its own in
  // between. The two iterators belong together only because asText gives the same string both
  // times.
  return azu::SecureBytes(v.asText().begin(), v.asText().end());
}

void getRequest(std::vector<Value> values, Responder r) {
  guarded(r, [&] {
    // Besides giving the common message, this guarantees that values[3] below exists. The body at
    // 4 is not listed, since null is allowed there.
    if (anyNull(values, {0, 1, 2, 3})) return refuseWith(r, kMissingFields);
    const Arguments a(values, r, kUnitPath);
    const Text url = a.requiredText(0, "nsUrl");
    const Text method = a.requiredText(1, "nsMetod");
    const Text login = a.requiredText(2, "nsLogin");
    azu::SecureBytes password = secretOf(values[3]);
    const Text body = a.textOrEmpty(4);
    // The short circuit matters: both checks answer on failure, and the second must not run once
    // the first has answered.
    if (!methodAccepted(r, *method) || !credentialsAccepted(r, *url)) return;
    const azu::SecureBytes authorization = http_rules::basicAuthorization(*login, password);
    // The address of authorization is passed, so it has to live until the call returns. The last
    // two arguments say that no client certificate is used; getRequestWithCert does the reverse,
    // with null credentials, true and the certificate.
    answerJsonReply(r, curlWrapper->getRequest(*url, *method, &authorization, *body, "application/json", false, nullptr));
  });
}

// The "MY" certificate of a thumbprint (null when there is none); the caller frees it.
PCCERT_CONTEXT myCertificateOf(const std::string& thumbprint) {
  std::vector<BYTE> hash;
  // Two hex digits make one byte, so "0aff" becomes 0a, ff and a full thumbprint of 40 digits 20
  // bytes. std::stoi throws on a pair that does not start with a hex digit, so callers test with
  // isThumbprint first.
  for (size_t i = 0; i + 1 < thumbprint.size(); i += 2)
    hash.push_back(static_cast<BYTE>(std::stoi(thumbprint.substr(i, 2), nullptr, 16)));
  CRYPT_HASH_BLOB blob{static_cast<DWORD>(hash.size()), hash.data()};
  HCERTSTORE my = CertOpenStore(CERT_STORE_PROV_SYSTEM, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER | CERT_STORE_READONLY_FLAG, L"MY");
  PCCERT_CONTEXT found = my ? CertFindCertificateInStore(my, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0,
                                                         CERT_FIND_SHA1_HASH, &blob, nullptr)
                            : nullptr;
  // With flag 0 a context found earlier stays valid after the store is closed, until it is freed
  // itself.
  CertCloseStore(my, 0);
  return found;
}

bool isThumbprint(const std::string& text) {
  // A SHA-1 hash has 20 bytes, hence 40 digits, in either case. The lambda takes unsigned char
  // because std::isxdigit is undefined for negative values, which bytes above 127 can be in a
  // plain char.
  return text.size() == 40 && std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isxdigit(c); });
}

void getRequestWithCert(std::vector<Value> values, Responder r) {
  guarded(r, [&] {
    if (anyNull(values, {0, 1, 2})) return refuseWith(r, kMissingFields);
    const Arguments a(values, r, kUnitPath);
    const Text url = a.requiredText(0, "nsUrl");
    const Text method = a.requiredText(1, "nsMetod");
    const Text thumbprint = a.requiredText(2, "nsThumbprint");
    const Text body = a.textOrEmpty(3);
    if (!isThumbprint(*thumbprint)) return refuseWith(r, "Argument nsThumbprint is not a SHA-1 thumbprint");
    if (!methodAccepted(r, *method) || !credentialsAccepted(r, *url)) return;
    // Looked up only after the checks, so a refused call opens no store. The holder frees the
    // context once the request is over and must outlive it, as only the bare pointer is passed.
    const CertContextRef client(myCertificateOf(*thumbprint));
    answerJsonReply(r, curlWrapper->getRequest(*url, *method, nullptr, *body, "application/json", true, client.get()));
  });
}

// Base64 decoded into a wiping buffer; false for text that is not Base64.
bool decodeBase64(const std::string& text, azu::SecureBytes& out) {
  out.clear();
  // Handled apart because CryptStringToBinaryA takes a length of 0 to mean a NUL-terminated text,
  // not an empty one.
  if (text.empty()) return true;
  DWORD n = 0;
  // The first call has no buffer and only asks for the size, the second decodes: "QUJD" needs 3
  // bytes and becomes "ABC".
  if (!CryptStringToBinaryA(text.c_str(), static_cast<DWORD>(text.size()), CRYPT_STRING_BASE64, nullptr, &n, nullptr, nullptr))
    return false;
  out.resize(n);
  if (!CryptStringToBinaryA(text.c_str(), static_cast<DWORD>(text.size()), CRYPT_STRING_BASE64, out.data(), &n, nullptr, nullptr))
    return false;
  // The second call sets n to the bytes really written, so the buffer is cut to that.
  out.resize(n);
  return true;
}

void requestOnCert(std::vector<Value> values, Responder r) {
  guarded(r, [&] {
    const Arguments a(values, r, kUnitPath);
    const Text url = a.requiredText(0, "nsUrl");
    const Text method = a.requiredText(1, "nsMetod");
    const Text fields = a.textOrEmpty(2);
    std::vector<std::string> headers;
    if (!headersAccepted(r, a.textArray(3, "headerFields"), headers) || !methodAccepted(r, *method)) return;
    // Decides how nsPostFields is read: with true "QUJD" is sent as the three bytes "ABC", with
    // false as those four characters.
    const bool upload = a.boolean(4);
    azu::SecureBytes body;
    if (upload) {
      if (!decodeBase64(*fields, body)) return refuseWith(r, "Argument nsPostFields is not Base64");
    } else {
      body.assign(fields->begin(), fields->end());
    }
    HttpReply reply = curlWrapper->request(*url, *method, body, headers, upload);
    // The body goes to the script as text, so a binary reply is turned into Base64. A lone byte
    // FF, for instance, is not UTF-8 and becomes "/w==".
    if (!reply.failed() && !http_rules::isStrictUtf8(reply.body)) reply.body = http_rules::base64Line(reply.body);
    answerResult(r, requestResult(reply));
  });
}

std::string notLoaded(long code) { return "File not loaded. Error code: " + std::to_string(code); }

void downloadFile(std::vector<Value> values, Responder r) {
  guarded(r, [&] {
    const Arguments a(values, r, kUnitPath);
    const Text url = a.requiredText(0, "nsUrl");
    const Text method = a.requiredText(1, "nsMetod");
    std::vector<std::string> headers;
    if (!headersAccepted(r, a.textArray(2, "headerFields"), headers)) return;
    const Text path = a.requiredText(3, "path");
    const Text format = a.requiredText(4, "format");
    if (!methodAccepted(r, *method)) return;
    // Settled before the request, so that an exception over the format comes before anything is
    // sent.
    const DataFormat::DATA_FORMAT outFormat = getDataFormat(*format);
    HttpReply reply = curlWrapper->downloadFile(*url, *method, headers);
    // Only 200 counts as loaded; other success codes such as 204 are refused too.
    if (reply.code != 200) return refuseWith(r, notLoaded(reply.code));
    KorvaneHandle<SignedData> message(new SignedData());
    // The reply must be a Base64 signed message. It is read in full before write, so an exception
    // while reading leaves no output file. The body is moved out, and reply.body must not be used
    // after this.
    message->readFromBuffer(Text(new std::string(std::move(reply.body))), DataFormat::BASE64);
    message->write(path, outFormat);
    answerResult(r, Value(1));
  });
}

void loadFile(std::vector<Value> values, Responder r) {
  guarded(r, [&] {
    static const char kNotSaved[] = "FIle not saved";
    const Arguments a(values, r, kUnitPath);
    const Text url = a.requiredText(0, "nsUrl");
    const Text method = a.requiredText(1, "nsMetod");
    std::vector<std::string> headers;
    if (!headersAccepted(r, a.textArray(2, "headerFields"), headers)) return;
    const Text path = a.requiredText(3, "path");
    if (!methodAccepted(r, *method)) return;
    FileWriter out;
    // Opened before the request, since the reply is written into it as it arrives; a path that
    // cannot be opened is refused without any traffic.
    if (!out.open(*path)) return refuseWith(r, kNotSaved);
    const HttpReply reply = curlWrapper->loadFile(*url, *method, headers, out);
    // Tested before the code, so that a local write failure is reported as such whatever the
    // server answered. The commit comes last: on each earlier return the file stays uncommitted.
    if (reply.saveFailed) return refuseWith(r, kNotSaved);
    if (reply.code != 200) return refuseWith(r, notLoaded(reply.code));
    if (!out.commit()) return refuseWith(r, kNotSaved);
    answerResult(r, Value(1));
  });
}

// 0: the server's chain verifies, 1: it does not, 2: no server certificate.
int serverChainVerdict(const std::vector<std::string>& pems) {
  KorvaneHandle<CertificateCollection> chain(new CertificateCollection());
  // Holds the certificates' contexts until the function returns, so they are still there while the
  // chain is verified and are released on an exception too.
  std::vector<std::unique_ptr<CertContextRef>> references;
  for (const std::string& pem : pems) {
    KorvaneHandle<Certificate> c(new Certificate());
    c->import(Text(new std::string(pem)), DataFormat::BASE64);
    references.push_back(std::make_unique<CertContextRef>(*c));
    chain->push(c);
  }
  KorvaneHandle<Certificate> server = findServerCert(chain);
  // An empty pems list also ends here, as the collection then has no certificate to find.
  if (server->isEmpty()) return 2;
  return Csp::verifyCertificateChain(server) ? 0 : 1;
}

void getServerCert(std::vector<Value> values, Responder r) {
  guarded(r, [&] {
    const Arguments a(values, r, kUnitPath);
    const Text url = a.requiredText(0, "nsUrl");
    const Text method = a.requiredText(1, "nsMetod");
    if (!methodAccepted(r, *method)) return;
    std::vector<std::string> pems;
    const HttpReply reply = curlWrapper->getServerCert(*url, *method, pems);
    // The reply has to be 200 although its body is not used: a server that answers 404 gets this
    // refusal and no verdict on its chain.
    if (reply.code != 200) return refuseWith(r, "Failed to get server certificate. Error code: " + std::to_string(reply.code));
    // Plain http brings no certificate: 2.
    answerResult(r, Value(serverChainVerdict(pems)));
  });
}

// Its constructor does the registration during static initialisation. The names must match those
// in kDeclared. Value(0) is the second element of failure answers, and the last map replaces it
// with null for the two version methods.
const jshost::ModuleRegistrar kRegistrar(moduleClass("Wrap_Main", kDeclared,
                                                     {
                                                         {"getCertificates", getCertificates},
                                                         {"getCountsOfCertsInCryptoStore", getCountsOfCertsInCryptoStore},
                                                         {"getProviders", getProviders},
                                                         {"getContainers", getContainers},
                                                         {"deleteContainer", deleteContainer},
                                                         {"getCertInfoFromContainer", getCertInfoFromContainer},
                                                         {"installCertFromContainer", installCertFromContainer},
                                                         {"installCertToCont", installCertToCont},
                                                         {"getCSPVersion", getCSPVersion},
                                                         {"getCSPCoreVersion", getCSPCoreVersion},
                                                         {"loadToICloud", loadToICloud},
                                                         {"copyFile", copyFile},
                                                         {"exitApp", exitApp},
                                                         {"getRequest", getRequest},
                                                         {"getRequestWithCert", getRequestWithCert},
                                                         {"requestOnCert", requestOnCert},
                                                         {"downloadFile", downloadFile},
                                                         {"loadFile", loadFile},
                                                         {"getServerCert", getServerCert},
                                                     },
                                                     Value(0),
                                                     {{"getCSPVersion", Value()}, {"getCSPCoreVersion", Value()}}));

}  // namespace
