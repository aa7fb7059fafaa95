// The parameters a signing request carries: which time stamps a CMS signature gets, or which CAdES
// form it is raised to, with the services to ask; CadesParams also fills the CAdES sign record.
#pragma once

#include <cstdint>
#include <string>

#include "azu/cades/cades.h"
#include "common/smartbuffer.h"
#include "pki/cert.h"
#include "utils/connection_settings.h"

// The kinds of time stamp, as bits (a TimestampParams holds their sum).
enum enmStampType : uint32_t {
  STAMP_TYPE_CONTENT = 1,    // signed attribute 1.2.840.113549.1.9.16.2.20
  STAMP_TYPE_SIGNATURE = 2,  // unsigned attribute 1.2.840.113549.1.9.16.2.14
  STAMP_TYPE_CADES_C = 4,    // 1.2.840.113549.1.9.16.2.25
};

// The signer attribute a time stamp of the kind lies in (a content stamp's is an authenticated one).
inline const char* stampAttributeOid(enmStampType kind) {
  return kind == STAMP_TYPE_CONTENT     ? "1.2.840.113549.1.9.16.2.20"
         : kind == STAMP_TYPE_SIGNATURE ? szOID_aa_signatureTimeStampToken
                                        : szOID_aa_ets_escTimeStamp;
}

// The signature standard of a signer; the CAdES functions number the last two 93 and 5.
enum enmCadesType : uint32_t {
  CADES_TYPE_CMS = 0,
  CADES_TYPE_X_LONG_TYPE_1 = 1,
  CADES_TYPE_T = 2,
};

class TimestampParams {
 public:
  TimestampParams() = default;
  ~TimestampParams() = default;
  TimestampParams(const TimestampParams&) = delete;
  TimestampParams& operator=(const TimestampParams&) = delete;

  enmStampType getStampType() const { return stampType; }
  void setStampType(enmStampType type) { stampType = type; }
  KorvaneHandle<ConnectionSettings> getConnSettings() const { return connSettings; }
  void setConnSettings(KorvaneHandle<ConnectionSettings> settings) { connSettings = settings; }
  std::string getTspHashAlg() const { return tspHashAlg; }
  void setTspHashAlg(const std::string& oid) { tspHashAlg = oid; }

 private:
  enmStampType stampType = STAMP_TYPE_CONTENT;
  KorvaneHandle<ConnectionSettings> connSettings;
  std::string tspHashAlg;
};

class CadesParams {
 public:
  CadesParams() = default;
  ~CadesParams() = default;
  CadesParams(const CadesParams&) = delete;
  CadesParams& operator=(const CadesParams&) = delete;

  enmCadesType getCadesType() const { return cadesType; }
  void setCadesType(enmCadesType type) { cadesType = type; }
  KorvaneHandle<ConnectionSettings> getConnSettings() const { return connSettings; }
  void setConnSettings(KorvaneHandle<ConnectionSettings> settings) { connSettings = settings; }
  KorvaneHandle<ConnectionSettings> getOcspSettings() const { return ocspSettings; }
  void setOcspSettings(KorvaneHandle<ConnectionSettings> settings) { ocspSettings = settings; }
  std::string getTspHashAlg() const { return tspHashAlg; }
  void setTspHashAlg(const std::string& oid) { tspHashAlg = oid; }

  // Fills the CAdES sign record (its hash algorithm, additional store and extra parameters are
  // the caller's); every record and wide string comes from buffers and lives as long as it.
  void fillSingParams(CADES_SIGN_PARA* para, KorvaneHandle<Certificate> cert, CSmartBuffer<unsigned char>& buffers);
  // A zero-filled buffer of length x 4 + 4 bytes from buffers holding the text and its terminator.
  static wchar_t* copyWstrToBuffer(const std::wstring& text, CSmartBuffer<unsigned char>& buffers);

 private:
  enmCadesType cadesType = CADES_TYPE_X_LONG_TYPE_1;
  KorvaneHandle<ConnectionSettings> connSettings;
  std::string tspHashAlg;
  KorvaneHandle<ConnectionSettings> ocspSettings;
};
