#include "pki/ocsp.h"

#include <exception>

#include "common/excep.h"
#include "common/log.h"
#include "utils/tools.h"

static const char* const kUnitPath = "ios/include/wrapper/src/pki/ocsp";

namespace {

using ZudaveRoz::PKI::HResultException;

const char kClass[] = "OCSP";

bool holdsCertificates(const KorvaneHandle<CertificateCollection>& certs) {
  return !certs.isEmpty() && certs->length() > 0;
}

void addAll(HCERTSTORE store, const KorvaneHandle<CertificateCollection>& certs) {
  if (!holdsCertificates(certs)) return;
  for (int i = 0; i < certs->length(); ++i) {
    KorvaneHandle<Certificate> c = certs->items(i);
    if (c.isEmpty() || c->isEmpty()) continue;
    // A duplicate is not added twice; a failed add is passed over.
    CertAddCertificateContextToStore(store, c->getCertContext(), CERT_STORE_ADD_NEW, nullptr);
  }
}

KorvaneHandle<std::string> timeText(bool present, const SYSTEMTIME& st) {
  return present ? Tools::SystimeToStr(st) : KorvaneHandle<std::string>(new std::string());
}

}  // namespace

OCSP::OCSP(KorvaneHandle<Certificate> certificate, KorvaneHandle<ConnectionSettings> settings) {
  LOGGER_FN();
  ZudaveRoz::PKI::OCSP::Client::CRequest request;
  std::string address;
  if (!settings.isEmpty()) address = settings->GetAddress();
  if (address.empty()) {
    const std::vector<std::string> urls = certificate->getOCSPUrls();
    if (!urls.empty()) address = urls.front();
  }
  if (!address.empty()) request.put_OCSPAddress(Tools::strToWstr(address).c_str());
  if (!settings.isEmpty()) {
    request.put_OCSPAuthType(settings->GetAuthType());
    request.put_OCSPUserName(Tools::strToWstr(settings->GetUserName()).c_str());
    request.put_OCSPPassword(Tools::strToWstr(settings->GetPassword()).c_str());
    KorvaneHandle<Certificate> client = settings->GetClientCert();
    if (!client.isEmpty() && !client->isEmpty()) request.put_ClientCertificate(client->getCertContext());
    request.put_ProxyAddress(Tools::strToWstr(settings->GetProxyAddress()).c_str());
    request.put_ProxyAuthType(settings->GetProxyAuthType());
    request.put_ProxyUserName(Tools::strToWstr(settings->GetProxyUserName()).c_str());
    request.put_ProxyPassword(Tools::strToWstr(settings->GetProxyPassword()).c_str());
  }
  try {
    request.put_SRCertIDFromCert(certificate->getCertContext(), nullptr, 0, nullptr);
    response = request.Send(false);
  } catch (const HResultException& e) {
    KORVANE_THROW_CODE(static_cast<int32_t>(request.get_HTTPStatus()), kClass, KorvaneHandle<Exception>(),
                       "OCSP::OCSP() Error sending request. HRESULT: 0x%08X", static_cast<uint32_t>(e.code()));
  } catch (const std::exception& e) {
    KORVANE_THROW_CODE(static_cast<int32_t>(request.get_HTTPStatus()), kClass, KorvaneHandle<Exception>(),
                       "OCSP::OCSP() Error sending request. %s", e.what());
  }
}

OCSP::OCSP(KorvaneHandle<std::string> encoded) {
  response.Import(reinterpret_cast<const BYTE*>(encoded->data()), static_cast<DWORD>(encoded->size()), nullptr);
}

KorvaneHandle<std::string> OCSP::Export() {
  LOGGER_FN();
  try {
    DWORD cb = 0;
    response.Export(nullptr, &cb);
    std::string out(cb, '\0');
    response.Export(reinterpret_cast<BYTE*>(out.data()), &cb);
    out.resize(cb);
    return new std::string(out);
  } catch (const HResultException& e) {
    Logger::GetLogger()->error(__func__, "OCSP::Export() Error exporting response. HRESULT: 0x%08X",
                               static_cast<uint32_t>(e.code()));
  } catch (const std::exception& e) {
    Logger::GetLogger()->error(__func__, "OCSP::Export() Error exporting response. %s", e.what());
  } catch (...) {
    Logger::GetLogger()->error(__func__, "OCSP::Export() Error exporting response.");
  }
  return new std::string();
}

KorvaneHandle<Certificate> OCSP::OcspCert(KorvaneHandle<CertificateCollection> certs) {
  LOGGER_FN();
  PCCERT_CONTEXT found = nullptr;
  if (holdsCertificates(certs) || holdsCertificates(searchCerts)) {
    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, CERT_STORE_CREATE_NEW_FLAG, nullptr);
    if (store != nullptr) {
      addAll(store, certs);
      addAll(store, searchCerts);
      found = response.get_OCSPCertificate(store);
      CertCloseStore(store, 0);
    } else {
      Logger::GetLogger()->debug(__func__, "Store NOT creaed");
      found = response.get_OCSPCertificate(nullptr);
    }
  } else {
    found = response.get_OCSPCertificate(nullptr);
  }
  if (found == nullptr) return KorvaneHandle<Certificate>();
  KorvaneHandle<Certificate> out(new Certificate(found));
  CertFreeCertificateContext(found);
  return out;
}

uint32_t OCSP::Verify(KorvaneHandle<Certificate> certificate) {
  LOGGER_FN();
  KorvaneHandle<CertificateCollection> given;
  if (!certificate.isEmpty() && !certificate->isEmpty()) {
    given = new CertificateCollection();
    given->push(certificate);
  }
  KorvaneHandle<Certificate> responder = OcspCert(given);
  PCCERT_CONTEXT context = responder.isEmpty() ? nullptr : responder->getCertContext();
  const uint32_t result = static_cast<uint32_t>(response.Verify(context, nullptr));
  if (context != nullptr) CertFreeCertificateContext(context);
  if (result != 0) Logger::GetLogger()->warn(__func__, "Verify result code: 0x%08x", result);
  return result;
}

uint32_t OCSP::VerifyCertificate(KorvaneHandle<Certificate> certificate) {
  LOGGER_FN();
  return static_cast<uint32_t>(response.VerifyCertificate(certificate->getCertContext(), 1, nullptr));
}

uint32_t OCSP::RespStatus() { return response.get_Status(); }

KorvaneHandle<std::string> OCSP::SignatureAlgorithmOid() { return new std::string(response.get_SignatureAlgorithmOid()); }

KorvaneHandle<CertificateCollection> OCSP::Certificates() {
  HCERTSTORE store = response.get_Certificates();
  KorvaneHandle<CertificateCollection> out(new CertificateCollection());
  PCCERT_CONTEXT c = nullptr;
  while ((c = CertEnumCertificatesInStore(store, c)) != nullptr) out->push(new Certificate(c));
  CertCloseStore(store, 0);
  return out;
}

KorvaneHandle<std::string> OCSP::ProducedAt() { return Tools::SystimeToStr(response.get_ProducedAt()); }

unsigned int OCSP::RespNumber() { return response.get_SRNumber(); }

unsigned int OCSP::RespIndexByCert(KorvaneHandle<Certificate> certificate, KorvaneHandle<Certificate> issuer) {
  if (certificate.isEmpty() || certificate->isEmpty()) KORVANE_THROW(kClass, "Certificate must be specified");
  PCCERT_CONTEXT issuerContext = issuer.isEmpty() || issuer->isEmpty() ? nullptr : issuer->getCertContext();
  return response.get_SRIndexByCert(certificate->getCertContext(), issuerContext);
}

uint32_t OCSP::Status(unsigned int index) { return response.get_SRStatus(index); }

KorvaneHandle<std::string> OCSP::RevTime(unsigned int index) {
  SYSTEMTIME st{};
  const bool present = response.get_SRRevTime(index, &st);
  return timeText(present, st);
}

int32_t OCSP::RevReason(unsigned int index) { return response.get_SRRevReason(index); }

KorvaneHandle<std::string> OCSP::ThisUpdate(unsigned int index) {
  SYSTEMTIME st{};
  const bool present = response.get_SRThisUpdate(index, &st);
  return timeText(present, st);
}

KorvaneHandle<std::string> OCSP::NextUpdate(unsigned int index) {
  SYSTEMTIME st{};
  const bool present = response.get_SRNextUpdate(index, &st);
  return timeText(present, st);
}

void OCSP::setSearchCerts(KorvaneHandle<CertificateCollection> certs) {
  LOGGER_FN();
  searchCerts = certs;
}

void OCSP::adoptSearchCerts(KorvaneHandle<CertificateCollection> certs) {
  LOGGER_FN();
  searchCerts = certs;
  adopted = certs;
}

OCSP::~OCSP() {
  if (!holdsCertificates(adopted)) return;
  for (int i = 0; i < adopted->length(); ++i) {
    KorvaneHandle<Certificate> c = adopted->items(i);
    if (!c.isEmpty() && !c->isEmpty()) CertFreeCertificateContext(c->getCertContext());
  }
}
