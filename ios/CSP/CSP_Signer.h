// The signing worker (csp_Signer): signs files as CMS or CAdES messages, co-signs signature files,
// writes out the content of attached ones, verifies every signer, tells detached from attached,
// presents a container PIN ahead of signing and gathers the per-signer verification report. No
// state: every call builds its own message and parameters. Every file is streamed through the
// signed-message object; outputs replace their targets only once complete. Failures are the
// object model's Exceptions, passed on as they stand.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "cms/sign_params.h"
#include "cms/signed_data.h"
#include "common/smartbuffer.h"
#include "ios/DSS/DSSCertInfoStore.h"
#include "jshost/value.h"
#include "pki/cert.h"
#include "pki/certs.h"
#include "utils/connection_settings.h"

// How to reach one service, as the script's dictionary names it.
struct ConnectionParams {
  std::string proxy;
  std::string user;
  std::string password;
  ConnectionSettings::enumAuthTypes authType = ConnectionSettings::AUTH_ANONYMOUS;
  std::string address;
};

// What the signature standard asks of the message.
enum class SignKind {
  Plain,      // plain CMS, no parameters
  Timestamp,  // CMS with time stamps of stampKind
  CadesT,     // CAdES-T
  CadesXL1,   // CAdES-X Long Type 1
};

// The script's sign parameter dictionary, read once. The passwords are wiped when it goes.
struct SignParams {
  std::string serialNumber;
  std::string category;
  std::string standard;
  SignKind kind = SignKind::Plain;
  uint32_t stampKind = 0;  // 1 content, 2 signature, 3 both; 0 for every kind but Timestamp
  bool detached = false;
  std::string encoding;
  std::string signEncoding;
  std::string nfcPassword;
  ConnectionParams tsp;
  ConnectionParams ocsp;

  SignParams() = default;
  SignParams(const SignParams&) = default;
  SignParams& operator=(const SignParams&) = default;
  ~SignParams();
};

// Reads the dictionary: texts as their text form, flags true only for true or 1. The standard
// table is compared exactly; the connection texts and "nfcPassword" read as empty when missing or
// null; proxy authentication is Basic only with both a user and a password.
SignParams readSignParams(const jshost::Value& params);

// The message parameters of the standard (nothing for a plain CMS signature).
KorvaneHandle<ConnectionSettings> makeConnectionSettings(const ConnectionParams& c);
KorvaneHandle<CadesParams> makeCadesParams(const SignParams& p);
KorvaneHandle<TimestampParams> makeTimestampParams(const SignParams& p);

// One time stamp of a signer's report.
struct ITimeStamp {
  bool status = false;
  int64_t verifyTime = 0;
  std::string serialNumber;
  std::string time;
  int64_t accuracy = 0;
  std::string policyID;
  KorvaneHandle<Certificate> certificate;
  KorvaneHandle<CertificateCollection> chain;
  int32_t type = 0;
};

// The embedded OCSP response of a CAdES-X Long Type 1 signer.
struct IOcspResponse {
  bool respStatus = false;
  std::string time;
  bool status = false;
  int64_t verifyTime = 0;
  KorvaneHandle<Certificate> certificate;
  KorvaneHandle<CertificateCollection> chain;
};

// The report of one signer.
struct signInfoStruct {
  KorvaneHandle<Certificate> certificate;
  int64_t verifyTime = 0;
  std::string signingTime;
  bool statusSign = false;
  bool statusCert = false;
  KorvaneHandle<CertificateCollection> chain;
  std::vector<ITimeStamp> timestamps;
  bool hasOcsp = false;
  IOcspResponse ocsp;
  std::string type;
  bool isDetached = false;
};

// The reports of one message, in signer order. The certificate references the reports took are
// given back when the list goes.
class SignInfoList {
 public:
  SignInfoList() = default;
  SignInfoList(const SignInfoList&) = delete;
  SignInfoList& operator=(const SignInfoList&) = delete;
  ~SignInfoList();

  std::vector<signInfoStruct> signers;
  // Keeps a certificate's reference for the life of the list (each object once).
  void hold(const KorvaneHandle<Certificate>& c);
  void hold(const KorvaneHandle<CertificateCollection>& chain);

 private:
  std::vector<KorvaneHandle<Certificate>> held_;
  std::set<const Certificate*> seen_;
};

// The script records of the reports: every certificate as the certificate-info dictionary
// ("MY" for signers, authorities and responders, "chain" for chain elements) over the records.
jshost::Array signInfoDictionaries(const SignInfoList& list, const DSSCertInfoList& records);

class CSP_Signer {
 public:
  int signMessage(KorvaneHandle<std::string> inputFile, KorvaneHandle<std::string> outputFile,
                  const jshost::Value& params);
  int cosignMessage(KorvaneHandle<std::string> inputFile, KorvaneHandle<std::string> signFile,
                    const jshost::Value& params);
  int deCosignMessage(KorvaneHandle<std::string> signFile, KorvaneHandle<std::string> format,
                      KorvaneHandle<std::string> outputFile);
  int verifyCosignedMessage(KorvaneHandle<std::string> inputFile, KorvaneHandle<std::string> signFile,
                            KorvaneHandle<std::string> format);
  bool isDetachedSignMessage(KorvaneHandle<std::string> signFile, KorvaneHandle<std::string> format);
  int setSilentPassword(KorvaneHandle<std::string> serialNumber, KorvaneHandle<std::string> category,
                        KorvaneHandle<std::string> password);
  std::unique_ptr<SignInfoList> getSignInfo(KorvaneHandle<std::string> inputFile, KorvaneHandle<std::string> signFile,
                                            KorvaneHandle<std::string> format);
};
