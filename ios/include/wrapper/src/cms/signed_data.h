// One CMS signed-data message and the file that holds it: the content to sign or the content of
// a read message, the encoded message, the signing options and the two markers (already signed,
// detached). Signing, co-signing, verification, the signer report and signer maintenance work on
// it. Content and message live in byte stores, read in pieces of 64 KiB, so memory does not grow
// with the file.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>

#include "azu/capi/capi_msg.h"
#include "azu/support/secure.h"
#include "cms/byte_store.h"
#include "cms/sign_params.h"
#include "cms/signers.h"
#include "common/smartbuffer.h"
#include "pki/cert.h"
#include "pki/certs.h"
#include "utils/tools.h"

class SignedData {
 public:
  SignedData();
  ~SignedData();
  SignedData(const SignedData&) = delete;
  SignedData& operator=(const SignedData&) = delete;

  // Content.
  void setContentURI(KorvaneHandle<std::string> path);
  static bool isFileIsSignatureFile(const std::string& name);
  void setContent(KorvaneHandle<std::string> data, unsigned int length);
  KorvaneHandle<std::string> getContent();
  // Writes the content to the file in pieces of 64 KiB (a spilled content is linked in whole);
  // the file is replaced only once complete. Fails with "fopen. Error: 0x%08x" or "Error fwrite".
  void writeContent(KorvaneHandle<std::string> path);
  void freeContent();
  void addContent(const unsigned char* data, unsigned int length);

  // Options.
  void setFlags(int value) { flags = value; }
  int getFlags() const { return flags; }
  void addFlag(int f) { flags |= f; }
  void removeFlags(int f) { flags ^= f; }
  void setTimestampParams(KorvaneHandle<TimestampParams> params);
  void setCadesParams(KorvaneHandle<CadesParams> params);
  KorvaneHandle<TimestampParams> getTimestampParams() const { return timestampParams; }
  KorvaneHandle<CadesParams> getCadesParams() const { return cadesParams; }
  static unsigned int cadesTypeCt2Cp(enmCadesType type);
  enmCadesType getCadesType(HCRYPTMSG msg, unsigned int index);

  // PIN.
  // Keeps a copy of the PIN in the secure arena; the caller's string stays the caller's.
  void setPassword(KorvaneHandle<std::string> pin);
  void setSilentPassword(KorvaneHandle<Certificate> cert);

  // Reading and writing.
  void readURI(KorvaneHandle<std::string> path, DataFormat::DATA_FORMAT format);
  void readFromBuffer(KorvaneHandle<std::string> buffer, DataFormat::DATA_FORMAT format);
  void write(KorvaneHandle<std::string> path, DataFormat::DATA_FORMAT format);
  KorvaneHandle<std::string> getSignedMessage(DataFormat::DATA_FORMAT format);
  bool checkDetachedFlag();
  void setDetachedFlag(bool value) { detached = value; }
  bool isDetached() const { return detached; }
  void removeSignature();
  void LoadMessage(HCRYPTMSG msg, int detachedFlag);
  KorvaneHandle<Certificate> certificates(int index);
  KorvaneHandle<CertificateCollection> certificates();

  // Stream-output callbacks.
  static BOOL callback_sign(const void* arg, BYTE* data, DWORD size, BOOL final);
  static BOOL callback_write(const void* arg, BYTE* data, DWORD size, BOOL final);
  static BOOL callback_content(const void* arg, BYTE* data, DWORD size, BOOL final);
  static BOOL callback_size_content(const void* arg, BYTE* data, DWORD size, BOOL final);
  static BOOL CmsgStreamOutputCallback(const void* arg, BYTE* data, DWORD size, BOOL final);

  // Signing and co-signing.
  void sign(KorvaneHandle<Certificate> cert);
  void sign(KorvaneHandle<std::string> certPath, DataFormat::DATA_FORMAT format);
  void cosign(KorvaneHandle<Certificate> cert);

  // Time stamps and CAdES on a finished signature (openMessage when open, else a decoder of
  // encodedMessage): both rewrite encodedMessage, re-joining the content when an attached message
  // was asked for and the message carries none.
  void AddTimeStampforSignature(unsigned int index, std::string hashAlg);
  void enhanceSignature(KorvaneHandle<Certificate> cert, PCRYPT_ALGORITHM_IDENTIFIER digest);
  // Writes the attached form of a message without eContent through callback: the outer
  // structures in indefinite lengths, the content as one OCTET STRING read from content in pieces
  // of 64 KiB, then the rest of the message unchanged, and a last call without data (final).
  static void joinSignatureAndData(const CRYPTOAPI_BLOB& message, ByteStore& content, PFN_CMSG_STREAM_OUTPUT callback,
                                   const void* arg);

  // Verification.
  bool verify();
  bool verify(KorvaneHandle<Signer> signer);
  bool VerifyAsCades(unsigned int index, HCRYPTMSG msg, enmCadesType type);
  HCRYPTMSG LoadDetachedSignatureWithContent();

  // Signer report.
  KorvaneHandle<SignerCollection> signers();

  // Signer maintenance (on openMessage).
  BOOL get_CountOfSigners(unsigned int* count);
  bool HashIsAbsentInMessage(const std::string& oid);
  void CopySignerWithDifferentHash(HCRYPTMSG source, int flag);
  unsigned int FindSignerIndexForCertificate(KorvaneHandle<Certificate> cert, int firstMatch);
  // True when a is the later signing time, or equal and a has the lower index.
  static bool filetimeLess(const std::pair<unsigned int, FILETIME>& a, const std::pair<unsigned int, FILETIME>& b);

  // The message being built or changed (null outside signing and co-signing). The setter hands a
  // decoder to the maintenance operations; the object does not close it.
  HCRYPTMSG getOpenMessage() const { return openMessage; }
  void setOpenMessage(HCRYPTMSG msg) { openMessage = msg; }

 private:
  friend struct SignedDataTestAccess;  // the suites reach outFile and base64Mode, which nothing sets
  HCRYPTMSG openStructureDecoder(bool detachedMessage, PCMSG_STREAM_INFO stream);
  // A decoder fed the message (and, detached, its content) for verification.
  HCRYPTMSG openVerifyDecoder();
  void feedContent(HCRYPTMSG msg);
  void checkKeyUsageForSigning(KorvaneHandle<Certificate> cert);
  // The content time-stamp token over the whole content (timestampParams' hash, else digest).
  std::string contentTimeStamp(const std::string& digest);
  // openMessage, opened over encodedMessage (detached, streamed) when null; true when opened here.
  bool openSignatureForChange();
  // encodedMessage := openMessage re-encoded, re-joined with content when wanted.
  void storeChangedMessage(bool openedHere);

  KorvaneHandle<ByteStore> content;
  std::string encodedTail;
  KorvaneHandle<ByteStore> encodedMessage;
  bool alreadySigned = false;
  bool detached = false;
  int flags = 0;
  FILE* outFile = nullptr;
  unsigned int base64Mode = 0;
  HCRYPTMSG openMessage = nullptr;
  azu::SecureBytes password;  // the PIN and a NUL, or empty
  KorvaneHandle<TimestampParams> timestampParams;
  KorvaneHandle<CadesParams> cadesParams;
};
