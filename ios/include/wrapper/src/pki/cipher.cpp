#include "pki/cipher.h"

#include <sys/types.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "azu/capi/capi_msg.h"
#include "common/excep.h"
#include "common/log.h"
#include "pki/cert.h"
#include "utils/file_writer.h"

static const char* const kUnitPath = "ios/include/wrapper/src/pki/cipher";

namespace {

const char kClass[] = "Cipher";
const DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
const size_t kPiece = 65536;
const unsigned long long kMaxFile = 0xFFFFFFFFull;  // files of 4 GiB or more are refused
const DWORD kAcquireFlags = CRYPT_ACQUIRE_CACHE_FLAG | CRYPT_ACQUIRE_USE_PROV_INFO_FLAG;
const unsigned int kKeyEncipherment = 0x20;
const unsigned int kKeyAgreement = 0x08;
const char kArmourBegin[] = "-----BEGIN CMS-----\r\n";
const char kArmourEnd[] = "-----END CMS-----\r\n";

// The content cipher of an EncryptAlg value; null above 2, which the kit then refuses.
const char* contentOid(int alg) {
  static const char* const kOids[] = {"1.2.643.2.2.21", "1.2.643.7.1.1.5.1.1", "1.2.643.7.1.1.5.2.1"};
  return alg >= 0 && alg < 3 ? kOids[alg] : nullptr;
}

struct FileCloser {
  void operator()(FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<FILE, FileCloser>;

// An input file read in pieces of at most 64 KiB.
class PieceReader {
 public:
  // Opens the file and takes its size; false when it cannot be opened.
  bool open(const std::string& path) {
    m_file.reset(std::fopen(path.c_str(), "rb"));
    if (!m_file) return false;
    if (fseeko(m_file.get(), 0, SEEK_END) != 0) return false;
    const off_t end = ftello(m_file.get());
    if (end < 0 || fseeko(m_file.get(), 0, SEEK_SET) != 0) return false;
    m_remaining = static_cast<unsigned long long>(end);
    return true;
  }
  unsigned long long remaining() const { return m_remaining; }
  // The next piece into buf; *final when it is the last. False on a short read.
  bool next(BYTE* buf, size_t* n, bool* final) {
    *n = m_remaining < kPiece ? static_cast<size_t>(m_remaining) : kPiece;
    if (*n != 0 && std::fread(buf, 1, *n, m_file.get()) != *n) return false;
    m_remaining -= *n;
    *final = m_remaining == 0;
    return true;
  }
  void close() { m_file.reset(); }

 private:
  File m_file;
  unsigned long long m_remaining = 0;
};

// The plaintext file of an encryption: "Error readFile" over what went wrong.
void openPlaintext(PieceReader& in, const std::string& path) {
  try {
    if (!in.open(path)) KORVANE_THROW(kClass, "fopen. Error: 0x%08x", CSP_GetLastError());
    if (in.remaining() == 0) KORVANE_THROW(kClass, "File is empty");
    if (in.remaining() > kMaxFile) KORVANE_THROW(kClass, "File is too large");
  } catch (KorvaneHandle<Exception>& e) {
    KORVANE_WRAP(kClass, e, "Error readFile");
  }
}

void readPlaintext(PieceReader& in, BYTE* buf, size_t* n, bool* final) {
  if (in.next(buf, n, final)) return;
  try {
    KORVANE_THROW(kClass, "Error fread");
  } catch (KorvaneHandle<Exception>& e) {
    KORVANE_WRAP(kClass, e, "Error readFile");
  }
}

// A Certificate over a context (it takes a reference of its own), giving that reference back
// when it goes.
class HeldCertificate {
 public:
  explicit HeldCertificate(PCCERT_CONTEXT c) : m_cert(new Certificate(c)) {}
  ~HeldCertificate() { CertFreeCertificateContext(m_cert->getCertContext()); }
  HeldCertificate(const HeldCertificate&) = delete;
  HeldCertificate& operator=(const HeldCertificate&) = delete;
  Certificate* operator->() { return m_cert.operator->(); }

 private:
  KorvaneHandle<Certificate> m_cert;
};

// One decrypting or listing run: everything it obtained, given back on every path.
struct DecodeRun {
  PieceReader in;
  HCRYPTMSG msg = nullptr;
  HCERTSTORE my = nullptr;
  PCCERT_CONTEXT found = nullptr;
  HCRYPTPROV prov = 0;
  BOOL callerFree = FALSE;
  Tools base64;
  std::vector<BYTE> piece = std::vector<BYTE>(kPiece);
  bool last = false;

  ~DecodeRun() {
    if (callerFree && prov) CryptReleaseContext(prov, 0);
    if (found) CertFreeCertificateContext(found);
    if (msg) CryptMsgClose(msg);
    if (my) CertCloseStore(my, 0);
  }

  // Reads, decodes (BASE64) and feeds the next piece.
  void feed(bool base64Mode) {
    size_t n = 0;
    if (!in.next(piece.data(), &n, &last)) KORVANE_THROW(kClass, "Error fread");
    if (base64Mode) n = base64.convert(piece.data(), n, piece.data(), piece.size(), last ? 1 : 0);
    if (!CryptMsgUpdate(msg, piece.data(), static_cast<DWORD>(n), last ? TRUE : FALSE))
      KORVANE_THROW(kClass, "CryptMsgUpdate. Error: 0x%08x", CSP_GetLastError());
  }

  // The header phase: pieces until the content algorithm can be read (or the input ends).
  void readHeader(bool base64Mode) {
    for (;;) {
      feed(base64Mode);
      DWORD cb = 0;
      if (!CryptMsgGetParam(msg, CMSG_ENVELOPE_ALGORITHM_PARAM, 0, nullptr, &cb)) {
        if (CSP_GetLastError() == CRYPT_E_STREAM_MSG_NOT_READY) {
          if (last) return;
          continue;
        }
        KORVANE_THROW(kClass, "CryptMsgGetParam. Error: 0x%08x", CSP_GetLastError());
      }
      if (cb == 0) KORVANE_THROW(kClass, "CryptMsgGetParam. Error: 0x%08x", CSP_GetLastError());
      std::vector<uint64_t> value(cb / sizeof(uint64_t) + 1);
      if (!CryptMsgGetParam(msg, CMSG_ENVELOPE_ALGORITHM_PARAM, 0, value.data(), &cb))
        KORVANE_THROW(kClass, "CryptMsgGetParam. Error: 0x%08x", CSP_GetLastError());
      return;
    }
  }

  DWORD recipientCount() {
    DWORD count = 0;
    DWORD cb = sizeof count;
    if (!CryptMsgGetParam(msg, CMSG_RECIPIENT_COUNT_PARAM, 0, &count, &cb))
      KORVANE_THROW(kClass, "CryptMsgGetParam. Error: 0x%08x", CSP_GetLastError());
    return count;
  }

  // The certificate of "MY" that recipient i names, or null.
  PCCERT_CONTEXT lookUp(DWORD i) {
    DWORD cb = 0;
    if (!CryptMsgGetParam(msg, CMSG_RECIPIENT_INFO_PARAM, i, nullptr, &cb))
      KORVANE_THROW(kClass, "CryptMsgGetParam. Error: 0x%08x", CSP_GetLastError());
    std::vector<uint64_t> block;
    try {
      block.assign(cb / sizeof(uint64_t) + 1, 0);
    } catch (const std::bad_alloc&) {
      KORVANE_THROW(kClass, "Memory allocation failed");
    }
    if (!CryptMsgGetParam(msg, CMSG_RECIPIENT_INFO_PARAM, i, block.data(), &cb))
      KORVANE_THROW(kClass, "CryptMsgGetParam. Error: 0x%08x", CSP_GetLastError());
    return CertGetSubjectCertificateFromStore(my, kEncoding, reinterpret_cast<PCERT_INFO>(block.data()));
  }
};

}  // namespace

Cipher::Cipher() : provType(0) {}

Cipher::~Cipher() {
  for (PCCERT_CONTEXT c : recipients) CertFreeCertificateContext(c);
  recipients.clear();
}

void Cipher::addRecipientsCerts(KorvaneHandle<CertificateCollection> certs) {
  LOGGER_FN();
  for (int64_t i = 0; i < certs->length(); i++) {
    KorvaneHandle<Certificate> copy = certs->items(static_cast<int>(i))->duplicate();
    recipients.push_back(copy->getCertContext());
  }
}

void Cipher::setPassword(KorvaneHandle<std::string> value) {
  password.clear();
  if (value.isEmpty() || value->empty()) return;
  password.assign(value->begin(), value->end());
  password.push_back(0);
}

void Cipher::setContent(KorvaneHandle<std::string> data, unsigned int length) {
  content.assign(data->data(), length < data->size() ? length : data->size());
}

unsigned int Cipher::getProvAlgorithm(const std::string& oid) {
  if (oid == "1.2.643.2.2.19") return PROV_GOST_2001_DH;
  if (oid == "1.2.643.7.1.1.1.1") return PROV_GOST_2012_256;
  if (oid == "1.2.643.7.1.1.1.2") return PROV_GOST_2012_512;
  return PROV_RSA_FULL;
}

void Cipher::setProvAlgorithm(KorvaneHandle<std::string> name) {
  if (*name == "gost2001") provType = PROV_GOST_2001_DH;
  else if (*name == "gost2012_256") provType = PROV_GOST_2012_256;
  else if (*name == "gost2012_512") provType = PROV_GOST_2012_512;
}

BOOL Cipher::EncryptCallback(const void* arg, BYTE* data, DWORD size, BOOL final) {
  LOGGER_FN();
  Cipher* self = static_cast<Cipher*>(const_cast<void*>(arg));
  if (!self->base64Mode) {
    if (size != 0 && !self->outFile->write(data, size)) KORVANE_THROW(kClass, "Error fwrite");
    return TRUE;
  }
  std::string& tail = self->encodedTail;
  tail.append(reinterpret_cast<const char*>(data), size);
  size_t at = 0;
  char line[96];
  while (tail.size() - at >= 48 || (final && tail.size() > at)) {
    const DWORD n = static_cast<DWORD>(tail.size() - at < 48 ? tail.size() - at : 48);
    DWORD len = sizeof line;
    if (!CryptBinaryToStringA(reinterpret_cast<const BYTE*>(tail.data() + at), n, CRYPT_STRING_BASE64, line, &len))
      KORVANE_THROW(kClass, "CryptBinaryToString. Error: 0x%08x", CSP_GetLastError());
    if (!self->outFile->write(line, len)) KORVANE_THROW(kClass, "Error fwrite");
    at += n;
  }
  tail.erase(0, at);
  return TRUE;
}

BOOL Cipher::WriteFileCallback(const void* arg, BYTE* data, DWORD size, BOOL /*final*/) {
  Cipher* self = static_cast<Cipher*>(const_cast<void*>(arg));
  if (self->outFile == nullptr || size == 0) return TRUE;
  if (!self->outFile->write(data, size)) KORVANE_THROW(kClass, "Error fwrite");
  return TRUE;
}

void Cipher::encrypt(KorvaneHandle<std::string> inFile, KorvaneHandle<std::string> encFile,
                     EncryptAlg::ENCRYPT_ALG alg, DataFormat::DATA_FORMAT format, bool checkKeyAgreement) {
  LOGGER_FN();
  if (recipients.empty()) KORVANE_THROW(kClass, "Recipients certificates not set");
  for (size_t i = 0; i < recipients.size(); i++) {
    HeldCertificate cert(recipients[i]);
    const unsigned int usage = cert->getKeyUsage();
    const unsigned int index = static_cast<unsigned int>(i);
    if (checkKeyAgreement && !(usage & kKeyAgreement))
      KORVANE_THROW(kClass, "Encryption certificate with index %u not contains keyAgreement in keyUsage.", index);
    if (!checkKeyAgreement && !(usage & kKeyEncipherment))
      KORVANE_THROW(kClass, "Encryption certificate with index %u not contains keyEncipherment in keyUsage.", index);
    const std::string oid = *cert->getPublicKeyAlgorithm();
    if (oid != "1.2.643.7.1.1.1.1" && oid != "1.2.643.7.1.1.1.2")
      KORVANE_THROW(kClass, "Encryption certificate with index %u public key is not GOST algorithm.", index);
  }
  HCRYPTMSG msg = nullptr;
  FileWriter out;
  try {
    PieceReader in;
    openPlaintext(in, *inFile);
    if (!out.open(*encFile)) KORVANE_THROW(kClass, "Error open file for write");
    outFile = &out;
    encodedTail.clear();
    base64Mode = format == DataFormat::BASE64 ? 1 : 0;
    if (base64Mode && !out.write(kArmourBegin, std::strlen(kArmourBegin))) KORVANE_THROW(kClass, "Error fwrite");

    std::vector<PCERT_INFO> infos;
    for (PCCERT_CONTEXT c : recipients) infos.push_back(c->pCertInfo);
    CMSG_ENVELOPED_ENCODE_INFO info{};
    info.cbSize = sizeof info;
    info.ContentEncryptionAlgorithm.pszObjId = const_cast<LPSTR>(contentOid(alg));
    info.cRecipients = static_cast<DWORD>(infos.size());
    info.rgpRecipients = infos.data();
    CMSG_STREAM_INFO stream{CMSG_INDEFINITE_LENGTH, &Cipher::EncryptCallback, this};
    msg = CryptMsgOpenToEncode(kEncoding, 0, CMSG_ENVELOPED, &info, nullptr, &stream);
    if (!msg) KORVANE_THROW(kClass, "CryptMsgOpenToEncode. Error: 0x%08x", CSP_GetLastError());

    // One reused buffer: the encoder encrypts each piece in place.
    std::vector<BYTE> piece(kPiece);
    bool final = false;
    while (!final) {
      size_t n = 0;
      readPlaintext(in, piece.data(), &n, &final);
      if (!CryptMsgUpdate(msg, piece.data(), static_cast<DWORD>(n), final ? TRUE : FALSE))
        KORVANE_THROW(kClass, "CryptMsgUpdate. Error: 0x%08x", CSP_GetLastError());
    }
    if (base64Mode && !out.write(kArmourEnd, std::strlen(kArmourEnd))) KORVANE_THROW(kClass, "Error fwrite");
    if (!out.commit()) KORVANE_THROW(kClass, "Error fwrite");
    outFile = nullptr;
    CryptMsgClose(msg);
  } catch (KorvaneHandle<Exception>& e) {
    outFile = nullptr;
    if (msg) CryptMsgClose(msg);
    KORVANE_WRAP(kClass, e, "Error encrypt");
  }
}

void Cipher::decrypt(KorvaneHandle<std::string> encFile, KorvaneHandle<std::string> decFile,
                     DataFormat::DATA_FORMAT format) {
  LOGGER_FN();
  decryptOrList(encFile, decFile, format, KorvaneHandle<CertificateCollection>());
}

KorvaneHandle<CertificateCollection> Cipher::getDecryptCertificates(KorvaneHandle<std::string> encFile,
                                                                    DataFormat::DATA_FORMAT format) {
  LOGGER_FN();
  KorvaneHandle<CertificateCollection> result(new CertificateCollection());
  decryptOrList(encFile, KorvaneHandle<std::string>(), format, result);
  return result;
}

void Cipher::decryptOrList(KorvaneHandle<std::string> encFile, KorvaneHandle<std::string> decFile,
                           DataFormat::DATA_FORMAT format, KorvaneHandle<CertificateCollection> listing) {
  const bool decrypting = listing.isEmpty();
  FileWriter out;
  try {
    DecodeRun run;
    if (!run.in.open(*encFile)) KORVANE_THROW(kClass, "Error open file for read");
    if (run.in.remaining() > kMaxFile) KORVANE_THROW(kClass, "File is too large");
    CMSG_STREAM_INFO stream{CMSG_INDEFINITE_LENGTH, &Cipher::WriteFileCallback, this};
    run.msg = CryptMsgOpenToDecode(kEncoding, 0, 0, 0, nullptr, &stream);
    if (!run.msg) KORVANE_THROW(kClass, "CryptMsgOpenToDecode. Error: 0x%08x", CSP_GetLastError());
    run.my = CertOpenStore(CERT_STORE_PROV_SYSTEM, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"MY");
    if (!run.my) KORVANE_THROW(kClass, "Certificate store not opened");
    base64Mode = format == DataFormat::BASE64 ? 1 : 0;
    run.readHeader(base64Mode != 0);

    if (decrypting) {
      if (!out.open(*decFile)) KORVANE_THROW(kClass, "fopen. Error: 0x%08x", CSP_GetLastError());
      outFile = &out;
    }
    const DWORD count = run.recipientCount();
    KorvaneHandle<Exception> lastError;
    DWORD index = 0;
    for (DWORD i = 0; i < count && run.found == nullptr; i++) {
      PCCERT_CONTEXT found = run.lookUp(i);
      if (!found) continue;
      if (!decrypting) {
        listing->push(KorvaneHandle<Certificate>(new Certificate(found)));
        CertFreeCertificateContext(found);
        continue;
      }
      try {
        HeldCertificate cert(found);
        provType = getProvAlgorithm(*cert->getPublicKeyAlgorithm());
        HCRYPTPROV verify = 0;
        if (!CryptAcquireContextA(&verify, nullptr, nullptr, provType, CRYPT_VERIFYCONTEXT))
          KORVANE_THROW_CODE(0, kClass, lastError, "CryptAcquireContext. Error: 0x%08x", CSP_GetLastError());
        // The handle is filled by the private-key acquisition next: the verify context goes first.
        CryptReleaseContext(verify, 0);
        DWORD spec = 0;
        HCRYPTPROV prov = 0;
        BOOL callerFree = FALSE;
        if (!CryptAcquireCertificatePrivateKey(found, kAcquireFlags, nullptr, &prov, &spec, &callerFree))
          KORVANE_THROW_CODE(0, kClass, lastError, "CryptAcquireContext. Error: 0x%08x", CSP_GetLastError());
        run.prov = prov;
        run.callerFree = callerFree;
        if (!password.empty() && password[0] != 0 && !CryptSetProvParam(prov, PP_KEYEXCHANGE_PIN, password.data(), 0))
          KORVANE_THROW(kClass, "CryptSetProvParam. Error: 0x%08x", CSP_GetLastError());
        // A key-agreement key decrypts as well (the encoder accepts such recipients).
        if (!(cert->getKeyUsage() & (kKeyEncipherment | kKeyAgreement)))
          KORVANE_THROW_CODE(0, kClass, lastError, "Decryption certificate key usage not contains keyEncipherment");
        run.found = found;
        index = i;
      } catch (KorvaneHandle<Exception>& e) {
        Logger::GetLogger()->warn(__func__, "Error while searching certificate: %s", e->description().c_str());
        lastError = e;
        if (run.callerFree && run.prov) CryptReleaseContext(run.prov, 0);
        run.prov = 0;
        run.callerFree = FALSE;
        CertFreeCertificateContext(found);
      }
    }
    if (!decrypting) return;
    if (!run.found) KORVANE_THROW_CODE(0, kClass, lastError, "Cert not found");

    CMSG_CTRL_DECRYPT_PARA para{};
    para.cbSize = sizeof para;
    para.hCryptProv = run.prov;
    para.dwKeySpec = AT_KEYEXCHANGE;
    para.dwRecipientIndex = index;
    if (!CryptMsgControl(run.msg, 0, CMSG_CTRL_DECRYPT, &para))
      KORVANE_THROW(kClass, "CryptMsgControl. Error: 0x%08x", CSP_GetLastError());
    while (!run.last) run.feed(base64Mode != 0);
    if (!out.commit()) KORVANE_THROW(kClass, "Error fwrite");
    outFile = nullptr;
  } catch (KorvaneHandle<Exception>& e) {
    outFile = nullptr;
    KORVANE_WRAP(kClass, e, "Decrypt Error: 0x%08x", CSP_GetLastError());
  }
}

void Cipher::getRecipientInfos(KorvaneHandle<std::string> encFile, DataFormat::DATA_FORMAT format) {
  LOGGER_FN();
  HCRYPTMSG msg = nullptr;
  try {
    std::string data;
    {
      File f(std::fopen(encFile->c_str(), "rb"));
      if (!f) KORVANE_THROW(kClass, "fopen. Error: 0x%08x", CSP_GetLastError());
      char buf[kPiece];
      size_t n;
      while ((n = std::fread(buf, 1, sizeof buf, f.get())) > 0) data.append(buf, n);
      if (std::ferror(f.get())) KORVANE_THROW(kClass, "Error fread");
    }
    if (data.size() > kMaxFile) KORVANE_THROW(kClass, "File is too large");
    std::vector<BYTE> der(data.begin(), data.end());
    if (format == DataFormat::BASE64) {
      DWORD cb = 0;
      if (!CryptStringToBinaryA(data.c_str(), static_cast<DWORD>(data.size()), CRYPT_STRING_BASE64HEADER, nullptr, &cb,
                                nullptr, nullptr))
        KORVANE_THROW(kClass, "CryptStringToBinary. Error: 0x%08x", CSP_GetLastError());
      der.assign(cb, 0);
      if (!CryptStringToBinaryA(data.c_str(), static_cast<DWORD>(data.size()), CRYPT_STRING_BASE64HEADER, der.data(),
                                &cb, nullptr, nullptr))
        KORVANE_THROW(kClass, "CryptStringToBinary. Error: 0x%08x", CSP_GetLastError());
      der.resize(cb);
    }
    msg = CryptMsgOpenToDecode(kEncoding, CMSG_CRYPT_RELEASE_CONTEXT_FLAG, 0, 0, nullptr, nullptr);
    if (!msg) KORVANE_THROW(kClass, "CryptMsgOpenToDecode. Error: 0x%08x", CSP_GetLastError());
    if (!CryptMsgUpdate(msg, der.data(), static_cast<DWORD>(der.size()), TRUE))
      KORVANE_THROW(kClass, "CryptMsgUpdate. Error: 0x%08x", CSP_GetLastError());
    DWORD count = 0;
    DWORD cb = sizeof count;
    if (!CryptMsgGetParam(msg, CMSG_CMS_RECIPIENT_COUNT_PARAM, 0, &count, &cb))
      KORVANE_THROW(kClass, "CryptMsgGetParam. Error: 0x%08x", CSP_GetLastError());
    for (DWORD i = 0; i < count; i++) {
      DWORD word = 0;
      cb = sizeof word;
      if (!CryptMsgGetParam(msg, CMSG_CMS_RECIPIENT_COUNT_PARAM, i, &word, &cb))
        KORVANE_THROW(kClass, "CryptMsgGetParam. Error: 0x%08x", CSP_GetLastError());
    }
    CryptMsgClose(msg);
  } catch (KorvaneHandle<Exception>& e) {
    if (msg) CryptMsgClose(msg);
    KORVANE_WRAP(kClass, e, "Error decrypt");
  }
}
