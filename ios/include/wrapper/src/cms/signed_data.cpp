#include "cms/signed_data.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "azu/cades/cades.h"
#include "azu/capi/capi.h"
#include "common/excep.h"
#include "pki/tsp.h"
#include "utils/asn1_utils.h"
#include "utils/file_writer.h"

static const char* const kUnitPath = "ios/include/wrapper/src/cms/signed_data";

namespace {

constexpr DWORD kEnc = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
constexpr int kDetachedFlag = 4;
constexpr int kNoSignatureProtection = 0x200;
const char* const kCmsHeader = "-----BEGIN CMS-----\r\n";
const char* const kCmsFooter = "-----END CMS-----\r\n";

// A message handle closed when the scope ends (unless released).
struct Msg {
  HCRYPTMSG h = nullptr;
  Msg() = default;
  explicit Msg(HCRYPTMSG m) : h(m) {}
  Msg(const Msg&) = delete;
  Msg& operator=(const Msg&) = delete;
  ~Msg() {
    if (h) CryptMsgClose(h);
  }
  HCRYPTMSG release() {
    HCRYPTMSG m = h;
    h = nullptr;
    return m;
  }
};

// What signing holds from the "MY" store: the stored certificate and its key.
struct SignerKey {
  HCERTSTORE store = nullptr;
  PCCERT_CONTEXT found = nullptr;
  HCRYPTPROV prov = 0;
  DWORD keySpec = 0;
  BOOL callerFree = FALSE;
  SignerKey() = default;
  SignerKey(const SignerKey&) = delete;
  SignerKey& operator=(const SignerKey&) = delete;
  ~SignerKey() { release(); }
  void release() {
    if (prov && callerFree) CryptReleaseContext(prov, 0);
    prov = 0;
    if (found) CertFreeCertificateContext(found);
    found = nullptr;
    if (store) CertCloseStore(store, 0);
    store = nullptr;
  }
};

// The store, certificate and key container of each setSilentPassword, open until the process
// ends so that the PIN stays set on the container (held here, never released).
struct OpenSilentKey {
  HCERTSTORE store;
  PCCERT_CONTEXT found;
  HCRYPTPROV prov;
};

void keepOpenForTheProcess(SignerKey& key) {
  static std::mutex lock;
  static auto* open = new std::vector<OpenSilentKey>;
  std::lock_guard<std::mutex> hold(lock);
  open->push_back({key.store, key.found, key.prov});
  key.store = nullptr;
  key.found = nullptr;
  key.prov = 0;
}

// A parameter of a message in two calls into a malloc'ed buffer (freed by the caller).
void* paramBuffer(HCRYPTMSG msg, DWORD id, DWORD index, DWORD* size) {
  DWORD cb = 0;
  if (!CryptMsgGetParam(msg, id, index, nullptr, &cb))
    KORVANE_THROW("SignedData", "CryptMsgGetParam. Error: 0x%08x", CSP_GetLastError());
  void* p = std::malloc(cb ? cb : 1);
  if (!p) KORVANE_THROW("SignedData", "Memory allocation failed");
  if (!CryptMsgGetParam(msg, id, index, p, &cb)) {
    std::free(p);
    KORVANE_THROW("SignedData", "CryptMsgGetParam. Error: 0x%08x", CSP_GetLastError());
  }
  if (size) *size = cb;
  return p;
}

struct FreeBuffer {
  void operator()(void* p) const { std::free(p); }
};
using Buffer = std::unique_ptr<void, FreeBuffer>;

DWORD signerCount(HCRYPTMSG msg) {
  Buffer b(paramBuffer(msg, CMSG_SIGNER_COUNT_PARAM, 0, nullptr));
  return *static_cast<DWORD*>(b.get());
}

// The message certificate of signer i (by its issuer and serial), or null.
PCCERT_CONTEXT signerCertificate(HCRYPTMSG msg, HCERTSTORE store, DWORD i) {
  Buffer id(paramBuffer(msg, CMSG_SIGNER_CERT_INFO_PARAM, i, nullptr));
  return CertGetSubjectCertificateFromStore(store, kEnc, static_cast<PCERT_INFO>(id.get()));
}

void findSignerKey(KorvaneHandle<Certificate> cert, SignerKey& key) {
  key.store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"MY");
  if (!key.store) KORVANE_THROW("SignedData", "CertOpenStore. Error: 0x%08x", CSP_GetLastError());
  key.found = CertFindCertificateInStore(key.store, kEnc, 0, CERT_FIND_EXISTING, cert->getCertContext(), nullptr);
  if (!key.found) KORVANE_THROW("SignedData", "CertFindCertificateInStore. Error: 0x%08x", CSP_GetLastError());
  if (!CryptAcquireCertificatePrivateKey(key.found, 0, nullptr, &key.prov, &key.keySpec, &key.callerFree))
    KORVANE_THROW("SignedData", "CryptAcquireCertificatePrivateKey. Error: 0x%08x", CSP_GetLastError());
}

// The signer record of signing and co-signing; a content time stamp is its only authenticated
// attribute (the encoder adds the standard ones).
CMSG_SIGNER_ENCODE_INFO signerRecord(const SignerKey& key, const std::string& digestOid) {
  CMSG_SIGNER_ENCODE_INFO s{};
  s.cbSize = sizeof s;
  s.pCertInfo = key.found->pCertInfo;
  s.hCryptProv = key.prov;
  s.dwKeySpec = key.keySpec;
  s.HashAlgorithm.pszObjId = const_cast<LPSTR>(digestOid.c_str());
  return s;
}

bool hasStamp(const KorvaneHandle<TimestampParams>& p, enmStampType kind) {
  return !p.isEmpty() && (p->getStampType() & kind) != 0;
}

// The content time-stamp attribute of a signer record, alive as long as the record is used.
struct ContentStampAttribute {
  std::string token;
  CRYPT_ATTR_BLOB value{};
  CRYPT_ATTRIBUTE attr{};
  void attachTo(CMSG_SIGNER_ENCODE_INFO& signer) {
    value = {static_cast<DWORD>(token.size()), reinterpret_cast<BYTE*>(token.data())};
    attr = {const_cast<LPSTR>(stampAttributeOid(STAMP_TYPE_CONTENT)), 1, &value};
    signer.cAuthAttr = 1;
    signer.rgAuthAttr = &attr;
  }
};

// The stamp hash of the time-stamp parameters, else the signer's digest.
std::string stampHash(const KorvaneHandle<TimestampParams>& p, const std::string& digest) {
  std::string hash = p.isEmpty() ? "" : p->getTspHashAlg();
  return hash.empty() ? digest : hash;
}

// A message re-encoded into a store, in pieces (an attached message never whole in memory).
bool reencodeInto(HCRYPTMSG msg, ByteStore& out) {
  CMSG_STREAM_INFO si{CMSG_INDEFINITE_LENGTH,
                      [](const void* arg, BYTE* p, DWORD n, BOOL) -> BOOL {
                        static_cast<ByteStore*>(const_cast<void*>(arg))->append(p, n);
                        return TRUE;
                      },
                      &out};
  return AzuMsgEncodeToStream(msg, &si) != FALSE;
}

// Feeds a store to an open message in its pieces, the one with the last byte final.
void feedPieces(HCRYPTMSG msg, ByteStore& store) {
  store.read([&](const unsigned char* p, size_t n, bool last) {
    if (!CryptMsgUpdate(msg, p, static_cast<DWORD>(n), last ? TRUE : FALSE))
      KORVANE_THROW("SignedData", "CryptMsgUpdate. Error: 0x%08x", CSP_GetLastError());
    return true;
  });
}

// The Base64 lines of the stream callbacks: 48 bytes a line, LF line ends.
void base64Lines(std::string& tail, const BYTE* data, DWORD size, BOOL final,
                 const std::function<void(const char*, size_t)>& emit, const char* caller) {
  (void)caller;
  tail.append(reinterpret_cast<const char*>(data), size);
  size_t at = 0;
  while (tail.size() - at >= 48 || (final && tail.size() > at)) {
    DWORD n = static_cast<DWORD>(std::min<size_t>(48, tail.size() - at));
    char line[96];
    DWORD len = 0;
    const BYTE* p = reinterpret_cast<const BYTE*>(tail.data()) + at;
    if (!CryptBinaryToStringA(p, n, CRYPT_STRING_BASE64, nullptr, &len) || len > sizeof line ||
        !CryptBinaryToStringA(p, n, CRYPT_STRING_BASE64, line, &len))
      KORVANE_THROW("SignedData", "CryptBinaryToString. Error: 0x%08x", CSP_GetLastError());
    emit(line, len);
    at += n;
  }
  tail.erase(0, at);
}

}  // namespace

void SignedData::setPassword(KorvaneHandle<std::string> pin) {
  password.clear();
  if (pin.isEmpty() || pin->empty()) return;
  password.assign(pin->begin(), pin->end());
  password.push_back(0);
}

SignedData::SignedData() : content(new ByteStore), encodedMessage(new ByteStore) {
  LOGGER_FN();
}

SignedData::~SignedData() {
  LOGGER_FN();
  content = KorvaneHandle<ByteStore>();
}

// ---- content ----

bool SignedData::isFileIsSignatureFile(const std::string& name) {
  return name.size() >= 4 && name.compare(name.size() - 4, 4, ".sig") == 0;
}

void SignedData::setContentURI(KorvaneHandle<std::string> path) {
  LOGGER_FN();
  try {
    if (isFileIsSignatureFile(*path)) alreadySigned = true;
    content = ByteStore::ofFile(*path);
  } catch (KorvaneHandle<Exception>& e) {
    KORVANE_WRAP("SignedData", e, "Error set content");
  }
}

void SignedData::setContent(KorvaneHandle<std::string> data, unsigned int length) {
  LOGGER_FN();
  content = ByteStore::ofBytes(data->data(), std::min<size_t>(length, data->size()));
}

KorvaneHandle<std::string> SignedData::getContent() {
  LOGGER_FN();
  return KorvaneHandle<std::string>(new std::string(content->materialise()));
}

void SignedData::writeContent(KorvaneHandle<std::string> path) {
  LOGGER_FN();
  if (content->linkAs(*path)) return;
  FileWriter out;
  if (!out.open(*path)) KORVANE_THROW("SignedData", "fopen. Error: 0x%08x", CSP_GetLastError());
  bool written = true;
  content->read([&](const unsigned char* p, size_t n, bool) {
    written = out.write(p, n);
    return written;
  });
  if (!written || !out.commit()) KORVANE_THROW("SignedData", "Error fwrite");
}

void SignedData::freeContent() {
  LOGGER_FN();
  content = KorvaneHandle<ByteStore>(new ByteStore);
}

void SignedData::addContent(const unsigned char* data, unsigned int length) { content->append(data, length); }

// ---- options ----

void SignedData::setTimestampParams(KorvaneHandle<TimestampParams> params) {
  timestampParams = params;
  cadesParams = KorvaneHandle<CadesParams>();
}

void SignedData::setCadesParams(KorvaneHandle<CadesParams> params) {
  cadesParams = params;
  timestampParams = KorvaneHandle<TimestampParams>();
}

unsigned int SignedData::cadesTypeCt2Cp(enmCadesType type) {
  return type == CADES_TYPE_X_LONG_TYPE_1 ? CADES_X_LONG_TYPE_1 : type == CADES_TYPE_T ? CADES_T : 0;
}

enmCadesType SignedData::getCadesType(HCRYPTMSG msg, unsigned int index) {
  BOOL is = FALSE;
  CadesMsgIsType(msg, index, CADES_X_LONG_TYPE_1, &is);
  if (is) return CADES_TYPE_X_LONG_TYPE_1;
  is = FALSE;
  CadesMsgIsType(msg, index, CADES_T, &is);
  return is ? CADES_TYPE_T : CADES_TYPE_CMS;
}

// ---- PIN ----

void SignedData::setSilentPassword(KorvaneHandle<Certificate> cert) {
  LOGGER_FN();
  SignerKey key;
  try {
    key.store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"MY");
    if (!key.store) KORVANE_THROW("SignedData", "CertOpenStore. Error: 0x%08x", CSP_GetLastError());
    key.found = CertFindCertificateInStore(key.store, kEnc, 0, CERT_FIND_EXISTING, cert->getCertContext(), nullptr);
    if (!key.found) KORVANE_THROW("SignedData", "CertFindCertificateInStore. Error: 0x%08x", CSP_GetLastError());
    key.callerFree = TRUE;  // released here should a later step fail
    if (!CryptAcquireCertificatePrivateKey(key.found, 0, nullptr, &key.prov, &key.keySpec, nullptr))
      KORVANE_THROW("SignedData", "CryptAcquireCertificatePrivateKey. Error: 0x%08x", CSP_GetLastError());
    if (!password.empty() && password[0] != '\0') {
      if (!CryptSetProvParam(key.prov, PP_KEYEXCHANGE_PIN, password.data(), 0))
        KORVANE_THROW("SignedData", "CryptSetProvParam. Error: 0x%08x", CSP_GetLastError());
    }
    keepOpenForTheProcess(key);
  } catch (KorvaneHandle<Exception>& e) {
    KORVANE_WRAP("SignedData", e, "Error set silent password");
  }
}

// ---- reading and writing ----

void SignedData::readURI(KorvaneHandle<std::string> path, DataFormat::DATA_FORMAT format) {
  LOGGER_FN();
  FILE* f = nullptr;
  try {
    f = std::fopen(path->c_str(), "rb");
    if (!f) KORVANE_THROW("SignedData", "fopen. Error: 0x%08x", CSP_GetLastError());
    if (fseeko(f, 0, SEEK_END) != 0) KORVANE_THROW("SignedData", "Error fseek");
    off_t size = ftello(f);
    if (size <= 0) KORVANE_THROW("SignedData", "Empty file");
    if (format == DataFormat::BASE64) {
      std::rewind(f);
      Tools decoder;
      std::vector<unsigned char> piece(ByteStore::kPiece);
      for (off_t left = size; left > 0;) {
        size_t n = static_cast<size_t>(std::min<off_t>(left, ByteStore::kPiece));
        std::fill(piece.begin(), piece.end(), 0);
        if (std::fread(piece.data(), 1, n, f) != n) KORVANE_THROW("SignedData", "Error fread");
        left -= static_cast<off_t>(n);
        unsigned long got = decoder.convert(piece.data(), n, piece.data(), piece.size(), left == 0 ? 1 : 0);
        encodedMessage->append(piece.data(), got);
      }
      std::fclose(f);
      f = nullptr;
    } else {
      std::fclose(f);
      f = nullptr;
      // DER is read where it lies: a view of the file, checked before every pass.
      KorvaneHandle<ByteStore> view = ByteStore::ofFile(*path);
      if (encodedMessage->empty()) {
        encodedMessage = view;
      } else {
        view->read([&](const unsigned char* p, size_t n, bool) {
          encodedMessage->append(p, n);
          return true;
        });
      }
    }
    if (encodedMessage->empty()) KORVANE_THROW("SignedData", "SignedData is empty");
    alreadySigned = true;
    setDetachedFlag(checkDetachedFlag());
    removeSignature();
  } catch (KorvaneHandle<Exception>& e) {
    if (f) std::fclose(f);
    KORVANE_WRAP("SignedData", e, "Error read cms");
  } catch (std::exception& e) {
    if (f) std::fclose(f);
    KORVANE_THROW("SignedData", "%s", e.what());
  } catch (...) {
    if (f) std::fclose(f);
    KORVANE_THROW("SignedData", "Error read cms - unknown error");
  }
}

void SignedData::readFromBuffer(KorvaneHandle<std::string> buffer, DataFormat::DATA_FORMAT format) {
  LOGGER_FN();
  try {
    if (format == DataFormat::BASE64) {
      DWORD cb = 0;
      if (!CryptStringToBinaryA(buffer->c_str(), 0, CRYPT_STRING_BASE64_ANY, nullptr, &cb, nullptr, nullptr))
        KORVANE_THROW("SignedData", "CryptStringToBinary. Error: 0x%08x", CSP_GetLastError());
      CSmartBuffer<unsigned char> buffers;
      unsigned char* out = buffers.newBuffer(cb ? cb : 1, true);
      if (!CryptStringToBinaryA(buffer->c_str(), 0, CRYPT_STRING_BASE64_ANY, out, &cb, nullptr, nullptr))
        KORVANE_THROW("SignedData", "CryptStringToBinary. Error: 0x%08x", CSP_GetLastError());
      encodedMessage->append(out, cb);
    } else {
      encodedMessage = ByteStore::ofBytes(buffer->data(), buffer->size());
    }
    if (encodedMessage->empty()) KORVANE_THROW("SignedData", "SignedData is empty");
    alreadySigned = true;
    setDetachedFlag(checkDetachedFlag());
    removeSignature();
  } catch (KorvaneHandle<Exception>& e) {
    KORVANE_WRAP("SignedData", e, "Error read cms");
  }
}

void SignedData::write(KorvaneHandle<std::string> path, DataFormat::DATA_FORMAT format) {
  LOGGER_FN();
  KorvaneHandle<ByteStore> message = encodedMessage;
  // A large DER message already lies in a spill file: it becomes the destination, not copied.
  if (format == DataFormat::DER && message->linkAs(*path)) return;
  Tools::writeBlobToFile(
      [&](const Tools::PieceSink& sink) {
        message->read([&](const unsigned char* p, size_t n, bool) {
          sink(p, n);
          return true;
        });
      },
      path, format, 0);
}

KorvaneHandle<std::string> SignedData::getSignedMessage(DataFormat::DATA_FORMAT format) {
  LOGGER_FN();
  if (encodedMessage->empty()) KORVANE_THROW("SignedData", "SignedData is empty");
  if (format == DataFormat::DER) return KorvaneHandle<std::string>(new std::string(encodedMessage->materialise()));
  if (format != DataFormat::BASE64) return KorvaneHandle<std::string>(new std::string());
  std::string der = encodedMessage->materialise();
  DWORD cb = 0;
  if (!CryptBinaryToStringA(reinterpret_cast<const BYTE*>(der.data()), static_cast<DWORD>(der.size()),
                            CRYPT_STRING_BASE64, nullptr, &cb))
    KORVANE_THROW("SignedData", "CryptBinaryToString. Error: 0x%08x", CSP_GetLastError());
  CSmartBuffer<char> buffers;
  char* text = buffers.newBuffer(cb + 1, true);
  if (!CryptBinaryToStringA(reinterpret_cast<const BYTE*>(der.data()), static_cast<DWORD>(der.size()),
                            CRYPT_STRING_BASE64, text, &cb))
    KORVANE_THROW("SignedData", "CryptBinaryToString. Error: 0x%08x", CSP_GetLastError());
  return KorvaneHandle<std::string>(new std::string(std::string(kCmsHeader) + std::string(text, cb) + kCmsFooter));
}

HCRYPTMSG SignedData::openStructureDecoder(bool detachedMessage, PCMSG_STREAM_INFO stream) {
  HCRYPTMSG msg = CryptMsgOpenToDecode(kEnc, (detachedMessage ? kDetachedFlag : 0) | AZU_CMSG_STRUCTURE_ONLY_FLAG, 0,
                                       0, nullptr, stream);
  if (!msg) KORVANE_THROW("SignedData", "CryptMsgOpenToDecode. Error: 0x%08x", CSP_GetLastError());
  return msg;
}

bool SignedData::checkDetachedFlag() {
  LOGGER_FN();
  if (encodedMessage->empty()) KORVANE_THROW("SignedData", "SignedData is empty");
  try {
    uint32_t counted = 0;
    CMSG_STREAM_INFO si{0, &SignedData::callback_size_content, &counted};
    Msg msg(openStructureDecoder(false, &si));
    // The answer is known at the first content byte.
    encodedMessage->read([&](const unsigned char* p, size_t n, bool) {
      if (!CryptMsgUpdate(msg.h, p, static_cast<DWORD>(n), FALSE))
        KORVANE_THROW("SignedData", "CryptMsgUpdate. Error: 0x%08x", CSP_GetLastError());
      return counted == 0;
    });
    return counted == 0;
  } catch (KorvaneHandle<Exception>& e) {
    KORVANE_WRAP("SignedData", e, "Error checkDetachedFlag");
  }
}

void SignedData::removeSignature() {
  LOGGER_FN();
  if (detached) return;
  // The content stays inside the message and is extracted when it is read.
  content = ByteStore::embeddedIn(encodedMessage);
}

void SignedData::LoadMessage(HCRYPTMSG msg, int detachedFlag) {
  LOGGER_FN();
  if (detachedFlag) {
    std::string whole = encodedMessage->materialise();
    if (!CryptMsgUpdate(msg, reinterpret_cast<const BYTE*>(whole.data()), static_cast<DWORD>(whole.size()), TRUE))
      KORVANE_THROW("SignedData", "CryptMsgUpdate. Error: 0x%08x", CSP_GetLastError());
    return;
  }
  feedPieces(msg, *encodedMessage);
}

namespace {

// Certificate i of a decoded message, in a Certificate holding its own reference.
KorvaneHandle<Certificate> messageCertificate(HCRYPTMSG msg, DWORD i) {
  DWORD size = 0;
  Buffer der(paramBuffer(msg, CMSG_CERT_PARAM, i, &size));
  PCCERT_CONTEXT ctx = CertCreateCertificateContext(kEnc, static_cast<const BYTE*>(der.get()), size);
  if (!ctx) KORVANE_THROW("SignedData", "CertCreateCertificateContext. Error: 0x%08x", CSP_GetLastError());
  KorvaneHandle<Certificate> cert(new Certificate(ctx));
  CertFreeCertificateContext(ctx);
  return cert;
}

}  // namespace

KorvaneHandle<Certificate> SignedData::certificates(int index) {
  LOGGER_FN();
  if (encodedMessage->empty()) KORVANE_THROW("SignedData", "SignedData is empty");
  try {
    CMSG_STREAM_INFO si{CMSG_INDEFINITE_LENGTH, &SignedData::CmsgStreamOutputCallback, this};
    Msg msg(openStructureDecoder(detached, &si));
    LoadMessage(msg.h, detached);
    return messageCertificate(msg.h, static_cast<DWORD>(index));
  } catch (KorvaneHandle<Exception>& e) {
    KORVANE_WRAP("SignedData", e, "Error get certificates index");
  }
}

KorvaneHandle<CertificateCollection> SignedData::certificates() {
  LOGGER_FN();
  if (encodedMessage->empty()) KORVANE_THROW("SignedData", "SignedData is empty");
  try {
    CMSG_STREAM_INFO si{CMSG_INDEFINITE_LENGTH, &SignedData::CmsgStreamOutputCallback, this};
    Msg msg(openStructureDecoder(detached, &si));
    LoadMessage(msg.h, detached);
    Buffer count(paramBuffer(msg.h, CMSG_CERT_COUNT_PARAM, 0, nullptr));
    KorvaneHandle<CertificateCollection> out(new CertificateCollection);
    for (DWORD i = 0; i < *static_cast<DWORD*>(count.get()); ++i) {
      DWORD cb = 0;
      if (!CryptMsgGetParam(msg.h, CMSG_CERT_PARAM, i, nullptr, &cb)) {
        Logger::GetLogger()->warn(__func__, "CryptMsgGetParam. Error: 0x%08x", CSP_GetLastError());
        continue;
      }
      out->push(messageCertificate(msg.h, i));
    }
    return out;
  } catch (KorvaneHandle<Exception>& e) {
    KORVANE_WRAP("SignedData", e, "Error get certificates");
  }
}

// ---- stream callbacks ----

BOOL SignedData::callback_sign(const void* arg, BYTE* data, DWORD size, BOOL final) {
  auto* self = static_cast<SignedData*>(const_cast<void*>(arg));
  if (self->base64Mode == 0) {
    self->encodedMessage->append(data, size);
    return TRUE;
  }
  base64Lines(
      self->encodedTail, data, size, final,
      [&](const char* line, size_t n) { self->encodedMessage->append(line, n); }, "callback_sign");
  return TRUE;
}

BOOL SignedData::callback_write(const void* arg, BYTE* data, DWORD size, BOOL final) {
  auto* self = static_cast<SignedData*>(const_cast<void*>(arg));
  bool ok = true;
  if (self->base64Mode == 0) {
    ok = size == 0 || std::fwrite(data, 1, size, self->outFile) == size;
  } else {
    base64Lines(
        self->encodedTail, data, size, final,
        [&](const char* line, size_t n) { ok = ok && std::fwrite(line, 1, n, self->outFile) == n; }, "callback_write");
  }
  // A short write fails the update that called us; so does a failure to flush what the stream
  // still buffers, found at the final call.
  if (ok && final) ok = std::fflush(self->outFile) == 0;
  if (!ok) CSP_SetLastError(AZU_ERROR_WRITE_FAULT);
  return ok ? TRUE : FALSE;
}

BOOL SignedData::callback_content(const void* arg, BYTE* data, DWORD size, BOOL) {
  auto* self = static_cast<SignedData*>(const_cast<void*>(arg));
  if (size) self->addContent(data, size);
  return TRUE;
}

BOOL SignedData::callback_size_content(const void* arg, BYTE*, DWORD size, BOOL) {
  *static_cast<uint32_t*>(const_cast<void*>(arg)) += size;
  return TRUE;
}

BOOL SignedData::CmsgStreamOutputCallback(const void*, BYTE*, DWORD, BOOL) { return TRUE; }

// ---- signing ----

void SignedData::checkKeyUsageForSigning(KorvaneHandle<Certificate> cert) {
  if ((cert->getKeyUsage() & CERT_DIGITAL_SIGNATURE_KEY_USAGE) == 0)
    KORVANE_THROW("SignedData", "Signing certificate key usage not contains digitalSignature. Signing is not allowed.");
}

void SignedData::sign(KorvaneHandle<std::string> certPath, DataFormat::DATA_FORMAT format) {
  LOGGER_FN();
  KorvaneHandle<Certificate> cert(new Certificate());
  cert->read(certPath, format);
  sign(cert);
}

void SignedData::sign(KorvaneHandle<Certificate> cert) {
  LOGGER_FN();
  checkKeyUsageForSigning(cert);
  if (alreadySigned) {
    cosign(cert);
    return;
  }
  setDetachedFlag((flags & kDetachedFlag) != 0);
  if (!cadesParams.isEmpty() && (flags & kNoSignatureProtection)) flags &= ~kNoSignatureProtection;
  SignerKey key;
  try {
    if (content->empty()) KORVANE_THROW("SignedData", "Empty content");
    findSignerKey(cert, key);
    std::string digest = *cert->getSignatureDigestAlgorithm();
    CMSG_SIGNER_ENCODE_INFO signer = signerRecord(key, digest);
    CERT_BLOB certBlob{key.found->cbCertEncoded, key.found->pbCertEncoded};
    CMSG_SIGNED_ENCODE_INFO info{};
    info.cbSize = sizeof info;
    info.cSigners = 1;
    info.rgSigners = &signer;
    info.cCertEncoded = 1;
    info.rgCertEncoded = &certBlob;
    CMSG_STREAM_INFO stream{CMSG_INDEFINITE_LENGTH, &SignedData::callback_sign, this};
    ContentStampAttribute contentStamp;
    if (hasStamp(timestampParams, STAMP_TYPE_CONTENT)) {
      contentStamp.token = contentTimeStamp(digest);
      contentStamp.attachTo(signer);
    }
    // Stamps and CAdES work on a detached signature and re-join the content themselves.
    int encodeFlags = flags;
    bool signatureStamp = hasStamp(timestampParams, STAMP_TYPE_SIGNATURE) && cadesParams.isEmpty();
    if (signatureStamp || !cadesParams.isEmpty()) encodeFlags |= kDetachedFlag;
    encodedMessage = KorvaneHandle<ByteStore>(new ByteStore);
    openMessage = CryptMsgOpenToEncode(kEnc, static_cast<DWORD>(encodeFlags), CMSG_SIGNED, &info, nullptr, &stream);
    if (!openMessage) KORVANE_THROW("SignedData", "CryptMsgOpenToEncode. Error: 0x%08x", CSP_GetLastError());
    feedPieces(openMessage, *content);
    alreadySigned = true;
    CryptMsgClose(openMessage);
    openMessage = nullptr;
    key.release();
    if (signatureStamp) AddTimeStampforSignature(0, stampHash(timestampParams, digest));
    if (!cadesParams.isEmpty()) enhanceSignature(cert, &signer.HashAlgorithm);
  } catch (KorvaneHandle<Exception>& e) {
    if (openMessage) CryptMsgClose(openMessage);
    openMessage = nullptr;
    key.release();
    KORVANE_WRAP("SignedData", e, "Error sign");
  }
}

void SignedData::feedContent(HCRYPTMSG msg) {
  if (content->empty()) KORVANE_THROW("SignedData", "Empty content");
  feedPieces(msg, *content);
}

void SignedData::cosign(KorvaneHandle<Certificate> cert) {
  LOGGER_FN();
  if (encodedMessage->empty()) KORVANE_THROW("SignedData", "SignedData is empty");
  const bool det = isDetached();
  const DWORD controlFlag = (flags & kNoSignatureProtection) && cadesParams.isEmpty() ? kNoSignatureProtection : 0;
  if (!cadesParams.isEmpty() && (flags & kNoSignatureProtection)) flags &= ~kNoSignatureProtection;
  SignerKey key;
  try {
    findSignerKey(cert, key);
    std::string digest = *cert->getSignatureDigestAlgorithm();
    ContentStampAttribute contentStamp;
    if (hasStamp(timestampParams, STAMP_TYPE_CONTENT)) contentStamp.token = contentTimeStamp(digest);
    openMessage = CryptMsgOpenToDecode(kEnc, det ? kDetachedFlag : 0, 0, 0, nullptr, nullptr);
    if (!openMessage) KORVANE_THROW("SignedData", "CryptMsgOpenToDecode. Error: 0x%08x", CSP_GetLastError());
    feedPieces(openMessage, *encodedMessage);
    // A detached message is co-signed over its content only: never over nothing.
    if (det) feedContent(openMessage);
    if (det && HashIsAbsentInMessage(digest)) KORVANE_THROW("SignedData", "Error: Different alg hash in detached sign");
    CMSG_SIGNER_ENCODE_INFO signer = signerRecord(key, digest);
    if (!contentStamp.token.empty()) contentStamp.attachTo(signer);
    // The certificate goes in first: the new signer's signing-certificate attribute is made from it
    // (an exact duplicate is skipped by the kit).
    CRYPT_DATA_BLOB certBlob{key.found->cbCertEncoded, key.found->pbCertEncoded};
    if (!CryptMsgControl(openMessage, controlFlag, CMSG_CTRL_ADD_CERT, &certBlob))
      KORVANE_THROW("SignedData", "CryptMsgControl. Error: 0x%08x", CSP_GetLastError());
    if (cadesParams.isEmpty() && !CryptMsgControl(openMessage, controlFlag, CMSG_CTRL_ADD_SIGNER, &signer))
      KORVANE_THROW("SignedData", "CryptMsgControl. Error: 0x%08x", CSP_GetLastError());
    if (hasStamp(timestampParams, STAMP_TYPE_SIGNATURE)) {
      const DWORD count = signerCount(openMessage);
      if (count == 0) KORVANE_THROW("SignedData", "CryptMsgGetParam. Error: 0x%08x", CSP_GetLastError());
      AddTimeStampforSignature(count - 1, stampHash(timestampParams, digest));
    }
    if (!cadesParams.isEmpty()) {
      CADES_SIGN_PARA para{};
      std::string hash = cadesParams->getTspHashAlg();
      if (!hash.empty()) para.szHashAlgorithm = hash.c_str();
      CSmartBuffer<unsigned char> buffers;
      cadesParams->fillSingParams(&para, cert, buffers);
      CADES_SIGN_MESSAGE_PARA add{sizeof add, &signer, &para};
      // Reported under the enhancement's name, which scripts look for.
      if (!CadesMsgAddEnhancedSignature(openMessage, &add))
        KORVANE_THROW("SignedData", "CadesMsgEnhanceSignature. Error: 0x%08x", CSP_GetLastError());
    }
    // The new encoding in pieces, never whole in memory.
    KorvaneHandle<ByteStore> encoded(new ByteStore);
    if (!reencodeInto(openMessage, *encoded))
      KORVANE_THROW("SignedData", "CryptMsgGetParam. Error: 0x%08x", CSP_GetLastError());
    CryptMsgClose(openMessage);
    openMessage = nullptr;
    key.release();
    encodedMessage = encoded;
    if (!detached) content = ByteStore::embeddedIn(encodedMessage);
  } catch (KorvaneHandle<Exception>& e) {
    if (openMessage) CryptMsgClose(openMessage);
    openMessage = nullptr;
    key.release();
    KORVANE_WRAP("SignedData", e, "Error cosign");
  }
}

// ---- time stamps and CAdES ----

std::string SignedData::contentTimeStamp(const std::string& digest) {
  KorvaneHandle<TSPRequest> request(new TSPRequest(stampHash(timestampParams, digest)));
  content->read([&](const unsigned char* p, size_t n, bool) {
    request->AddData(p, n);
    return true;
  });
  TSP stamp(request, timestampParams->getConnSettings());
  const unsigned int status = stamp.Status();
  if (status >= 2)
    KORVANE_THROW("SignedData", "Content time stamp creation error. Status: %u, Fail info: %u", status,
                  stamp.FailInfo());
  KorvaneHandle<std::string> token = stamp.Export();
  if (token->empty()) KORVANE_THROW("SignedData", "Empty time stamp token");
  return *token;
}

bool SignedData::openSignatureForChange() {
  if (openMessage) return false;
  // Signing always leaves a detached signature before this step.
  CMSG_STREAM_INFO si{CMSG_INDEFINITE_LENGTH, &SignedData::CmsgStreamOutputCallback, this};
  openMessage = CryptMsgOpenToDecode(kEnc, kDetachedFlag, 0, 0, nullptr, &si);
  if (!openMessage) return false;
  LoadMessage(openMessage, 1);
  return true;
}

void SignedData::storeChangedMessage(bool openedHere) {
  KorvaneHandle<ByteStore> encoded(new ByteStore);
  if (!reencodeInto(openMessage, *encoded))
    KORVANE_THROW("SignedData", "CryptMsgGetParam. Error: 0x%08x", CSP_GetLastError());
  encodedMessage = KorvaneHandle<ByteStore>(new ByteStore);
  // A message opened here is the detached signature of sign; a co-signed one keeps its content.
  if (isDetached() || !openedHere) {
    encodedMessage = encoded;
    return;
  }
  std::string signature = encoded->materialise();
  CRYPTOAPI_BLOB blob{static_cast<DWORD>(signature.size()), reinterpret_cast<BYTE*>(signature.data())};
  joinSignatureAndData(blob, *content, &SignedData::callback_sign, this);
}

void SignedData::AddTimeStampforSignature(unsigned int index, std::string hashAlg) {
  LOGGER_FN();
  const bool opened = openSignatureForChange();
  if (!openMessage) KORVANE_THROW("SignedData", "CryptMsgOpenToDecode. Error: 0x%08x", CSP_GetLastError());
  DWORD cb = 0;
  if (!CryptMsgGetParam(openMessage, CMSG_ENCRYPTED_DIGEST, index, nullptr, &cb))
    KORVANE_THROW("SignedData", "Unable to get sign value. Error: 0x%08x", CSP_GetLastError());
  std::string signature(cb, '\0');
  if (!CryptMsgGetParam(openMessage, CMSG_ENCRYPTED_DIGEST, index, reinterpret_cast<BYTE*>(signature.data()), &cb))
    KORVANE_THROW("SignedData", "Unable to get sign value. Error: 0x%08x", CSP_GetLastError());
  signature.resize(cb);
  if (hashAlg.empty() && !timestampParams.isEmpty()) hashAlg = timestampParams->getTspHashAlg();

  KorvaneHandle<TSPRequest> request(new TSPRequest(hashAlg));
  request->AddData(signature);
  TSP stamp(request, timestampParams.isEmpty() ? KorvaneHandle<ConnectionSettings>() : timestampParams->getConnSettings());
  const unsigned int status = stamp.Status();
  if (status > 1)
    KORVANE_THROW("SignedData", "Signature time stamp creation error. Status: %u, Fail info: %u", status,
                  stamp.FailInfo());
  KorvaneHandle<std::string> token = stamp.Export();
  if (token->empty()) KORVANE_THROW("SignedData", "Empty time stamp token");

  CRYPT_ATTR_BLOB value{static_cast<DWORD>(token->size()), reinterpret_cast<BYTE*>(token->data())};
  CRYPT_ATTRIBUTE attr{const_cast<LPSTR>(szOID_aa_signatureTimeStampToken), 1, &value};
  DWORD attrSize = 0;
  if (!CryptEncodeObjectEx(kEnc, PKCS_ATTRIBUTE, &attr, 0, nullptr, nullptr, &attrSize))
    KORVANE_THROW("SignedData", "CryptEncodeObjectEx. Error: 0x%08x", CSP_GetLastError());
  std::vector<BYTE> encodedAttr(attrSize, 0);
  if (!CryptEncodeObjectEx(kEnc, PKCS_ATTRIBUTE, &attr, 0, nullptr, encodedAttr.data(), &attrSize))
    KORVANE_THROW("SignedData", "CryptEncodeObjectEx. Error: 0x%08x", CSP_GetLastError());
  CMSG_CTRL_ADD_SIGNER_UNAUTH_ATTR_PARA para{sizeof para, index, {attrSize, encodedAttr.data()}};
  if (!CryptMsgControl(openMessage, 0, CMSG_CTRL_ADD_SIGNER_UNAUTH_ATTR, &para))
    KORVANE_THROW("SignedData", "Unable to add anauth parameter. Error: 0x%08x", CSP_GetLastError());

  storeChangedMessage(opened);
  if (opened) {
    CryptMsgClose(openMessage);
    openMessage = nullptr;
  }
}

void SignedData::enhanceSignature(KorvaneHandle<Certificate> cert, PCRYPT_ALGORITHM_IDENTIFIER digest) {
  LOGGER_FN();
  if (cadesParams.isEmpty()) KORVANE_THROW("SignedData", "CAdES parameters not specified");
  const bool opened = openSignatureForChange();
  if (!openMessage) KORVANE_THROW("SignedData", "CryptMsgOpenToDecode. Error: 0x%08x", CSP_GetLastError());
  CADES_SIGN_PARA para{};
  para.szHashAlgorithm = digest ? digest->pszObjId : nullptr;
  CSmartBuffer<unsigned char> buffers;
  cadesParams->fillSingParams(&para, cert, buffers);
  if (!CadesMsgEnhanceSignature(openMessage, 0, &para))
    KORVANE_THROW("SignedData", "CadesMsgEnhanceSignature. Error: 0x%08x", CSP_GetLastError());
  storeChangedMessage(opened);
  if (opened) {
    CryptMsgClose(openMessage);
    openMessage = nullptr;
  }
}

namespace {

// One element of the walk: its tag, where its content starts and where it ends (an indefinite
// element reaches to the end of the enclosing one).
struct Element {
  int tag = 0;
  const unsigned char* start = nullptr;
  const unsigned char* body = nullptr;
  const unsigned char* end = nullptr;
  bool definite = true;
};

Element elementAt(const unsigned char* at, const unsigned char* limit) {
  Element e;
  unsigned long length = 0;
  e.tag = AsnUtils::parseHeader(at, static_cast<unsigned long>(limit - at), &e.body, &length, nullptr);
  e.start = at;
  e.definite = length != AsnUtils::kIndefinite;
  e.end = e.definite ? e.body + length : limit;
  return e;
}

}  // namespace

void SignedData::joinSignatureAndData(const CRYPTOAPI_BLOB& message, ByteStore& content,
                                      PFN_CMSG_STREAM_OUTPUT callback, const void* arg) {
  LOGGER_FN();
  if (!callback || !arg || !message.pbData) KORVANE_THROW("SignedData", "Invalid param");
  auto write = [&](const unsigned char* p, size_t n) { callback(arg, const_cast<BYTE*>(p), static_cast<DWORD>(n), FALSE); };
  auto writeHeader = [&](int tag, unsigned long length) {
    unsigned char h[6];
    write(h, static_cast<size_t>(AsnUtils::makeHeader(h, tag, length)));
  };
  const unsigned char* const messageEnd = message.pbData + message.cbData;
  // Expects the tag at the position, within the enclosing element.
  auto expect = [&](const unsigned char* at, const unsigned char* limit, int tag, Element& e) {
    if (at >= limit) return false;
    e = elementAt(at, limit);
    return e.tag == tag;
  };
  Element ci, type, wrap, sd, version, algorithms, encap, eType;
  if (!expect(message.pbData, messageEnd, 0x30, ci)) KORVANE_THROW("SignedData", "ASN1_CHECK_TYPE error");
  if (!expect(ci.body, ci.end, 0x06, type)) KORVANE_THROW("SignedData", "ASN1_CHECK_TYPE error");
  if (!expect(type.end, ci.end, 0xA0, wrap)) KORVANE_THROW("SignedData", "ASN1_CHECK_TYPE error");
  if (!expect(wrap.body, wrap.end, 0x30, sd)) KORVANE_THROW("SignedData", "ASN1_CHECK_TYPE error");
  if (!expect(sd.body, sd.end, 0x02, version)) KORVANE_THROW("SignedData", "ASN1_CHECK_TYPE error");
  if (!expect(version.end, sd.end, 0x31, algorithms) || !algorithms.definite)
    KORVANE_THROW("SignedData", "ASN1_CHECK_TYPE error");
  if (!expect(algorithms.end, sd.end, 0x30, encap)) KORVANE_THROW("SignedData", "ASN1_CHECK_TYPE error");
  if (!expect(encap.body, encap.end, 0x06, eType)) KORVANE_THROW("SignedData", "ASN1_CHECK_TYPE error");
  // A message that carries its content already is not joined a second time.
  const bool hasContent = encap.definite ? eType.end < encap.end
                                         : !(eType.end + 1 < messageEnd && eType.end[0] == 0 && eType.end[1] == 0);
  if (hasContent) KORVANE_THROW("SignedData", "ASN1_CHECK_TYPE error");

  writeHeader(0x30, AsnUtils::kIndefinite);
  write(type.start, static_cast<size_t>(type.end - type.start));
  writeHeader(0xA0, AsnUtils::kIndefinite);
  writeHeader(0x30, AsnUtils::kIndefinite);
  write(version.start, static_cast<size_t>(version.end - version.start));
  write(algorithms.start, static_cast<size_t>(algorithms.end - algorithms.start));
  writeHeader(0x30, AsnUtils::kIndefinite);
  write(eType.start, static_cast<size_t>(eType.end - eType.start));
  static const unsigned char kEnd[2] = {0, 0};
  const uint64_t size = content.size();
  if (size > 0) {
    writeHeader(0xA0, AsnUtils::kIndefinite);
    writeHeader(0x24, AsnUtils::kIndefinite);
    writeHeader(0x04, static_cast<unsigned long>(size));
    uint64_t written = 0;
    content.read([&](const unsigned char* p, size_t n, bool) {
      write(p, n);
      written += n;
      return true;
    });
    // The header promised size bytes.
    if (written != size) KORVANE_THROW("SignedData", "File changed while in use");
    write(kEnd, 2);
    write(kEnd, 2);
  }
  if (encap.definite) write(kEnd, 2);
  const unsigned char* restEnd = ci.definite ? ci.end : messageEnd;
  write(eType.end, static_cast<size_t>(restEnd - eType.end));
  for (const Element* e : {&sd, &wrap, &ci})
    if (e->definite) write(kEnd, 2);
  callback(arg, nullptr, 0, TRUE);
}

// ---- verification ----

HCRYPTMSG SignedData::LoadDetachedSignatureWithContent() {
  LOGGER_FN();
  if (!detached) KORVANE_THROW("SignedData", "Error: loading attached signature as detached");
  CMSG_STREAM_INFO si{CMSG_INDEFINITE_LENGTH, &SignedData::CmsgStreamOutputCallback, this};
  Msg msg(CryptMsgOpenToDecode(kEnc, kDetachedFlag, 0, 0, nullptr, &si));
  if (!msg.h) KORVANE_THROW("SignedData", "CryptMsgOpenToDecode. Error: 0x%08x", CSP_GetLastError());
  LoadMessage(msg.h, 1);
  feedPieces(msg.h, *content);
  return msg.release();
}

namespace {

// Signer i of msg with its certificate from the message store: the signature, then the key usage.
bool verifyCmsSigner(HCRYPTMSG msg, HCERTSTORE store, DWORD i, bool detachedMessage) {
  PCCERT_CONTEXT cert = nullptr;
  if (detachedMessage) {
    cert = signerCertificate(msg, store, i);
    if (!cert) {
      Logger::GetLogger()->warn("verify", "Error check keyUsage");
      Logger::GetLogger()->warn("verify", "Signer cert empty");
      return false;
    }
  } else {
    cert = signerCertificate(msg, store, i);
    if (!cert)
      KORVANE_THROW("SignedData", "CertGetSubjectCertificateFromStore. Error: 0x%08x", CSP_GetLastError());
  }
  std::unique_ptr<const CERT_CONTEXT, BOOL (*)(PCCERT_CONTEXT)> hold(cert, CertFreeCertificateContext);
  bool usage;
  {
    Certificate c(cert);  // takes a reference of its own, given back here
    usage = (c.getKeyUsage() & CERT_DIGITAL_SIGNATURE_KEY_USAGE) != 0;
    CertFreeCertificateContext(c.getCertContext());
  }
  if (detachedMessage && !usage) {
    Logger::GetLogger()->warn(
        "verify", "Signing certificate key usage not contains digitalSignature. Verify result is FALSE (detached)");
    return false;
  }
  if (!CryptMsgControl(msg, 0, CMSG_CTRL_VERIFY_SIGNATURE, cert->pCertInfo)) return false;
  if (!usage) {
    Logger::GetLogger()->warn("verify",
                              "Signing certificate key usage not contains digitalSignature. Verify result is FALSE");
    return false;
  }
  return true;
}

}  // namespace

HCRYPTMSG SignedData::openVerifyDecoder() {
  // Detached: one decoder, the message and then the content in pieces, hashed once for every digest.
  if (detached) {
    if (content->empty()) KORVANE_THROW("SignedData", "Content is empty");
    return LoadDetachedSignatureWithContent();
  }
  CMSG_STREAM_INFO si{CMSG_INDEFINITE_LENGTH, &SignedData::CmsgStreamOutputCallback, this};
  Msg msg(CryptMsgOpenToDecode(kEnc, 0, 0, 0, nullptr, &si));
  if (!msg.h) KORVANE_THROW("SignedData", "CryptMsgOpenToDecode. Error: 0x%08x", CSP_GetLastError());
  LoadMessage(msg.h, 0);
  return msg.release();
}

bool SignedData::verify() {
  LOGGER_FN();
  if (encodedMessage->empty()) KORVANE_THROW("SignedData", "SignedData is empty");
  HCERTSTORE store = nullptr;
  try {
    Msg msg(openVerifyDecoder());
    DWORD n = signerCount(msg.h);
    store = CertOpenStore(CERT_STORE_PROV_MSG, kEnc, 0, 0, msg.h);
    if (!store) KORVANE_THROW("SignedData", "CertOpenStore. Error: 0x%08x", CSP_GetLastError());
    bool ok = n > 0;
    for (DWORD i = 0; ok && i < n; ++i) {
      enmCadesType type = getCadesType(msg.h, i);
      ok = type != CADES_TYPE_CMS ? VerifyAsCades(i, msg.h, type) : verifyCmsSigner(msg.h, store, i, detached);
    }
    CertCloseStore(store, 0);
    return ok;
  } catch (KorvaneHandle<Exception>& e) {
    if (store) CertCloseStore(store, 0);
    KORVANE_WRAP("SignedData", e, "Error verify");
  }
}

bool SignedData::verify(KorvaneHandle<Signer> signer) {
  LOGGER_FN();
  try {
    KorvaneHandle<Certificate> cert = signer->getCertificate();
    PCCERT_CONTEXT ctx = cert->getCertContext();
    // getCertificate hands over a reference of its own.
    std::unique_ptr<const CERT_CONTEXT, BOOL (*)(PCCERT_CONTEXT)> hold(ctx, CertFreeCertificateContext);
    if ((cert->getKeyUsage() & CERT_DIGITAL_SIGNATURE_KEY_USAGE) == 0) {
      Logger::GetLogger()->warn(
          __func__, "Signing certificate key usage not contains digitalSignature. Verify result is FALSE (verify signer)");
      return false;
    }
    Msg msg(openVerifyDecoder());
    if (signer->isCades()) return VerifyAsCades(signer->getIndex(), msg.h, signer->getCadesType());
    return CryptMsgControl(msg.h, 0, CMSG_CTRL_VERIFY_SIGNATURE, ctx->pCertInfo) != FALSE;
  } catch (KorvaneHandle<Exception>& e) {
    KORVANE_WRAP("SignedData", e, "Error verify");
  }
}

bool SignedData::VerifyAsCades(unsigned int index, HCRYPTMSG msg, enmCadesType type) {
  LOGGER_FN();
  if (!msg) msg = openMessage;
  // The key usage of the signer's own certificate, found by issuer and serial in the message.
  HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_MSG, kEnc, 0, 0, msg);
  if (!store) KORVANE_THROW("SignedData", "CertOpenStore. Error: 0x%08x", CSP_GetLastError());
  std::unique_ptr<void, BOOL (*)(HCERTSTORE)> holdStore(store, [](HCERTSTORE s) { return CertCloseStore(s, 0); });
  PCCERT_CONTEXT cert = signerCertificate(msg, store, index);
  if (!cert) KORVANE_THROW("SignedData", "CertGetSubjectCertificateFromStore. Error: 0x%08x", CSP_GetLastError());
  std::unique_ptr<const CERT_CONTEXT, BOOL (*)(PCCERT_CONTEXT)> holdCert(cert, CertFreeCertificateContext);
  bool usage;
  {
    Certificate c(cert);  // takes a reference of its own, given back here
    usage = (c.getKeyUsage() & CERT_DIGITAL_SIGNATURE_KEY_USAGE) != 0;
    CertFreeCertificateContext(c.getCertContext());
  }
  if (!usage) {
    Logger::GetLogger()->warn(
        __func__, "Signing certificate key usage not contains digitalSignature. Verify result is FALSE (CAdES)");
    return false;
  }
  CADES_VERIFICATION_PARA para{};
  para.dwSize = sizeof para;
  para.dwCadesType = cadesTypeCt2Cp(type);
  PCADES_VERIFICATION_INFO info = nullptr;
  if (!CadesMsgVerifySignature(msg, index, &para, &info)) {
    const DWORD error = CSP_GetLastError();
    Logger::GetLogger()->debug(__func__, "CadesMsgVerifySignature. Error: 0x%08x", error);
    if (!info || info->dwStatus == 0) {
      CadesFreeVerificationInfo(info);
      KORVANE_THROW("SignedData", "CadesMsgVerifySignature. Error: 0x%08x", error);
    }
    Logger::GetLogger()->debug(__func__, "CAdES verification status code: 0x%08x", info->dwStatus);
  }
  const DWORD status = info ? info->dwStatus : 0;
  CadesFreeVerificationInfo(info);
  if (status != 0) Logger::GetLogger()->debug(__func__, "CAdES verification status code: 0x%08x", status);
  return status == 0;
}

// ---- signer report ----

KorvaneHandle<SignerCollection> SignedData::signers() {
  LOGGER_FN();
  if (encodedMessage->empty()) KORVANE_THROW("SignedData", "SignedData is empty");
  KorvaneHandle<SignerCollection> out(new SignerCollection);
  HCERTSTORE store = nullptr;
  try {
    CMSG_STREAM_INFO si{CMSG_INDEFINITE_LENGTH, &SignedData::CmsgStreamOutputCallback, this};
    Msg msg(openStructureDecoder(detached, &si));
    LoadMessage(msg.h, detached);
    DWORD n = signerCount(msg.h);
    store = CertOpenStore(CERT_STORE_PROV_MSG, kEnc, 0, 0, msg.h);
    if (!store) KORVANE_THROW("SignedData", "CertOpenStore. Error: 0x%08x", CSP_GetLastError());
    for (DWORD i = 0; i < n; ++i) {
      DWORD size = 0;
      auto* info = static_cast<CMSG_SIGNER_INFO*>(paramBuffer(msg.h, CMSG_SIGNER_INFO_PARAM, i, &size));
      KorvaneHandle<Signer> s(new Signer(i, info, size, getCadesType(msg.h, i)));
      PCCERT_CONTEXT cert = signerCertificate(msg.h, store, i);
      if (!cert)
        KORVANE_THROW("SignedData", "CertGetSubjectCertificateFromStore. Error: 0x%08x", CSP_GetLastError());
      KorvaneHandle<Certificate> c(new Certificate(cert));
      CertFreeCertificateContext(cert);
      s->setCertificate(c);  // the Signer takes a reference of its own
      CertFreeCertificateContext(c->getCertContext());
      s->setContent(content);
      out->push(s);
    }
    CertCloseStore(store, 0);
    return out;
  } catch (KorvaneHandle<Exception>& e) {
    if (store) CertCloseStore(store, 0);
    KORVANE_WRAP("SignedData", e, "Error get signers");
  }
}

// ---- signer maintenance ----

BOOL SignedData::get_CountOfSigners(unsigned int* count) {
  LOGGER_FN();
  try {
    DWORD cb = 0;
    if (!CryptMsgGetParam(openMessage, CMSG_SIGNER_COUNT_PARAM, 0, nullptr, &cb))
      KORVANE_THROW("SignedData", "CryptMsgGetParam. Error: 0x%08x", CSP_GetLastError());
    void* p = std::malloc(cb ? cb : 1);
    if (!p) KORVANE_THROW("SignedData", "Memory allocation failed. Error: 0x%08x", CSP_GetLastError());
    Buffer hold(p);
    if (!CryptMsgGetParam(openMessage, CMSG_SIGNER_COUNT_PARAM, 0, p, &cb))
      KORVANE_THROW("SignedData", "CryptMsgGetParam. Error: 0x%08x", CSP_GetLastError());
    *count = *static_cast<DWORD*>(p);
    return TRUE;
  } catch (KorvaneHandle<Exception>& e) {
    KORVANE_WRAP("SignedData", e, "get_CountOfSigners failed");
  }
}

bool SignedData::HashIsAbsentInMessage(const std::string& oid) {
  LOGGER_FN();
  unsigned int n = 0;
  get_CountOfSigners(&n);
  if (n == 0) return false;
  for (unsigned int i = 0; i < n; ++i) {
    DWORD cb = 0;
    if (!CryptMsgGetParam(openMessage, CMSG_SIGNER_INFO_PARAM, i, nullptr, &cb))
      KORVANE_THROW("SignedData", "CryptMsgGetParam. Error: 0x%08x", CSP_GetLastError());
    CSmartBuffer<unsigned char> buffers;
    unsigned char* b = buffers.newBuffer(cb, true);
    if (!CryptMsgGetParam(openMessage, CMSG_SIGNER_INFO_PARAM, i, b, &cb))
      KORVANE_THROW("SignedData", "CryptMsgGetParam. Error: 0x%08x", CSP_GetLastError());
    const auto* s = reinterpret_cast<const CMSG_SIGNER_INFO*>(b);
    if (s->HashAlgorithm.pszObjId && oid == s->HashAlgorithm.pszObjId) return false;
  }
  return true;
}

namespace {

std::vector<unsigned char> paramBytes(HCRYPTMSG msg, DWORD id, DWORD index) {
  DWORD cb = 0;
  if (!CryptMsgGetParam(msg, id, index, nullptr, &cb))
    KORVANE_THROW("SignedData", "CryptMsgGetParam. Error: 0x%08x", CSP_GetLastError());
  std::vector<unsigned char> b(cb, 0);
  if (!CryptMsgGetParam(msg, id, index, b.data(), &cb))
    KORVANE_THROW("SignedData", "CryptMsgGetParam. Error: 0x%08x", CSP_GetLastError());
  b.resize(cb);
  return b;
}

std::vector<unsigned char> decodeContentInfo(const std::vector<unsigned char>& der) {
  DWORD cb = 0;
  if (!CryptDecodeObjectEx(kEnc, PKCS_CONTENT_INFO_SEQUENCE_OF_ANY, der.data(), static_cast<DWORD>(der.size()), 0,
                           nullptr, nullptr, &cb))
    KORVANE_THROW("SignedData", "CryptDecodeObjectEx. Error: 0x%08x", CSP_GetLastError());
  std::vector<unsigned char> b(cb, 0);
  if (!CryptDecodeObjectEx(kEnc, PKCS_CONTENT_INFO_SEQUENCE_OF_ANY, der.data(), static_cast<DWORD>(der.size()), 0,
                           nullptr, b.data(), &cb))
    KORVANE_THROW("SignedData", "CryptDecodeObjectEx. Error: 0x%08x", CSP_GetLastError());
  return b;
}

// The contents of a SET element (tag 0x31) read with the bounded header reader.
std::pair<const unsigned char*, unsigned long> setContents(const CRYPT_DER_BLOB& b) {
  const unsigned char* body = nullptr;
  unsigned long len = 0;
  if (AsnUtils::parseHeader(b.pbData, b.cbData, &body, &len, nullptr) != 0x31 ||
      len == AsnUtils::kIndefinite)
    KORVANE_THROW("SignedData", "ASN1_CHECK_TYPE error");
  return {body, len};
}

}  // namespace

void SignedData::CopySignerWithDifferentHash(HCRYPTMSG source, int flag) {
  LOGGER_FN();
  try {
    std::vector<unsigned char> signer = paramBytes(source, CMSG_CMS_SIGNER_INFO_PARAM, 0);
    // The source's whole encoding (its content parameter is content, not an encoding).
    std::vector<unsigned char> sourceDer = paramBytes(source, CMSG_ENCODED_MESSAGE, 0);
    if (!CryptMsgControl(openMessage, flag ? kNoSignatureProtection : 0, CMSG_CTRL_ADD_CMS_SIGNER_INFO, signer.data()))
      KORVANE_THROW("SignedData", "CryptMsgControl. Error: 0x%08x", CSP_GetLastError());
    std::vector<unsigned char> sourceCi = decodeContentInfo(sourceDer);
    std::vector<unsigned char> openDer = paramBytes(openMessage, CMSG_ENCODED_MESSAGE, 0);
    std::vector<unsigned char> openCi = decodeContentInfo(openDer);
    auto* src = reinterpret_cast<CRYPT_CONTENT_INFO_SEQUENCE_OF_ANY*>(sourceCi.data());
    auto* own = reinterpret_cast<CRYPT_CONTENT_INFO_SEQUENCE_OF_ANY*>(openCi.data());
    if (src->cValue < 2 || own->cValue < 2) KORVANE_THROW("SignedData", "ASN1_CHECK_TYPE error");
    auto mine = setContents(own->rgValue[1]);
    auto theirs = setContents(src->rgValue[1]);
    unsigned long joined = mine.second + theirs.second;
    std::vector<unsigned char> merged(6 + joined);
    int h = AsnUtils::makeHeader(merged.data(), 0x31, joined);
    merged.resize(static_cast<size_t>(h));
    merged.insert(merged.end(), mine.first, mine.first + mine.second);
    merged.insert(merged.end(), theirs.first, theirs.first + theirs.second);
    own->rgValue[1].pbData = merged.data();
    own->rgValue[1].cbData = static_cast<DWORD>(merged.size());
    DWORD cb = 0;
    if (!CryptEncodeObjectEx(kEnc, PKCS_CONTENT_INFO_SEQUENCE_OF_ANY, own, 0, nullptr, nullptr, &cb))
      KORVANE_THROW("SignedData", "CryptEncodeObjectEx. Error: 0x%08x", CSP_GetLastError());
    std::vector<unsigned char> encoded(cb, 0);
    if (!CryptEncodeObjectEx(kEnc, PKCS_CONTENT_INFO_SEQUENCE_OF_ANY, own, 0, nullptr, encoded.data(), &cb))
      KORVANE_THROW("SignedData", "CryptEncodeObjectEx. Error: 0x%08x", CSP_GetLastError());
    encoded.resize(cb);
    CryptMsgClose(openMessage);
    openMessage = nullptr;
    CryptMsgClose(source);
    CMSG_STREAM_INFO si{0, &SignedData::callback_content, this};
    openMessage = CryptMsgOpenToDecode(kEnc, detached ? kDetachedFlag : 0, 0, 0, nullptr, &si);
    if (!openMessage) KORVANE_THROW("SignedData", "CryptMsgOpenToDecode. Error: 0x%08x", CSP_GetLastError());
    if (!CryptMsgUpdate(openMessage, encoded.data(), static_cast<DWORD>(encoded.size()), TRUE))
      KORVANE_THROW("SignedData", "CryptMsgUpdate. Error: 0x%08x", CSP_GetLastError());
  } catch (KorvaneHandle<Exception>& e) {
    KORVANE_WRAP("SignedData", e, "CopySignerWithDifferentHash failed");
  }
}

bool SignedData::filetimeLess(const std::pair<unsigned int, FILETIME>& a, const std::pair<unsigned int, FILETIME>& b) {
  uint64_t ta = (static_cast<uint64_t>(a.second.dwHighDateTime) << 32) | a.second.dwLowDateTime;
  uint64_t tb = (static_cast<uint64_t>(b.second.dwHighDateTime) << 32) | b.second.dwLowDateTime;
  return ta > tb || (ta == tb && a.first < b.first);
}

unsigned int SignedData::FindSignerIndexForCertificate(KorvaneHandle<Certificate> cert, int firstMatch) {
  LOGGER_FN();
  if (cert.isEmpty())
    KORVANE_THROW("SignedData", "FindSignerIndexForCertificate: Wrong parameter - certificate is empty");
  if (!openMessage) KORVANE_THROW("SignedData", "FindSignerIndexForCertificate: Wrong state - message is not opened");
  DWORD n = 0;
  DWORD cb = sizeof n;
  if (!CryptMsgGetParam(openMessage, CMSG_SIGNER_COUNT_PARAM, 0, &n, &cb)) n = 0;
  std::vector<unsigned int> matches;
  for (DWORD i = 0; i < n; ++i) {
    std::vector<unsigned char> id = paramBytes(openMessage, CMSG_SIGNER_CERT_INFO_PARAM, i);
    if (CertCompareCertificate(kEnc, reinterpret_cast<PCERT_INFO>(id.data()), cert->getCertContext()->pCertInfo)) {
      if (firstMatch) return i;
      matches.push_back(i);
    }
  }
  if (matches.size() == 1) return matches[0];
  if (n == 0) {
    Logger::GetLogger()->error(__func__, "Unable to find signer by certificate");
    KORVANE_THROW("SignedData", "FindSignerIndexForCertificate error: Unable to find signer by certificate");
  }
  std::map<unsigned int, FILETIME> times;
  for (unsigned int i : matches) {
    DWORD size = 0;
    Buffer b(paramBuffer(openMessage, CMSG_SIGNER_INFO_PARAM, i, &size));
    const auto* s = static_cast<const CMSG_SIGNER_INFO*>(b.get());
    for (DWORD k = 0; k < s->AuthAttrs.cAttr; ++k) {
      const CRYPT_ATTRIBUTE& a = s->AuthAttrs.rgAttr[k];
      if (!a.pszObjId || std::strcmp(a.pszObjId, szOID_RSA_signingTime) != 0 || a.cValue == 0) continue;
      FILETIME ft{};
      DWORD fcb = sizeof ft;
      if (CryptDecodeObject(kEnc, szOID_RSA_signingTime, a.rgValue[0].pbData, a.rgValue[0].cbData, 0, &ft, &fcb))
        times[i] = ft;
    }
  }
  if (times.empty()) {
    Logger::GetLogger()->error(__func__, "Signers with signing time is not found");
    KORVANE_THROW("SignedData", "FindSignerIndexForCertificate error: Signers with signing time is not found");
  }
  std::pair<unsigned int, FILETIME> best = *times.begin();
  for (const auto& t : times)
    if (filetimeLess(t, best)) best = t;
  return best.first;
}
