#include "pki/tsp.h"

#include <exception>
#include <functional>

#include "common/excep.h"
#include "common/log.h"
#include "utils/tools.h"

static const char* const kUnitPath = "ios/include/wrapper/src/pki/tsp";

namespace {

using ZudaveRoz::PKI::HResultException;

const char kClass[] = "TSP";
const uint32_t kNoToken = 0x8007139Fu;

// A two-call byte result of the kit into a string.
KorvaneHandle<std::string> twoCall(const std::function<void(BYTE*, DWORD*)>& get) {
  DWORD cb = 0;
  get(nullptr, &cb);
  std::string out(cb, '\0');
  get(reinterpret_cast<BYTE*>(out.data()), &cb);
  out.resize(cb);
  return new std::string(out);
}

// Every certificate of a kit store, which is closed afterwards.
KorvaneHandle<CertificateCollection> collectionOf(HCERTSTORE store) {
  KorvaneHandle<CertificateCollection> out(new CertificateCollection());
  PCCERT_CONTEXT c = nullptr;
  while ((c = CertEnumCertificatesInStore(store, c)) != nullptr) out->push(new Certificate(c));
  CertCloseStore(store, 0);
  return out;
}

}  // namespace

// ---- TSPRequest ----

TSPRequest::TSPRequest(const std::string& hashAlgOid) {
  LOGGER_FN();
  request.put_DataHashAlg(hashAlgOid.c_str());
  request.put_CertReq(true);
}

TSPRequest::TSPRequest(const std::string& hashAlgOid, const std::string& fileName) : TSPRequest(hashAlgOid) {
  LOGGER_FN();
  unsigned int size = 0;
  KorvaneHandle<std::string> content = Tools::readFile(new std::string(fileName), &size);
  AddData(content);
}

void TSPRequest::AddData(KorvaneHandle<std::string> data) {
  request.AddData(reinterpret_cast<const BYTE*>(data->data()), static_cast<DWORD>(data->size()));
}

void TSPRequest::AddData(std::string& data) {
  request.AddData(reinterpret_cast<const BYTE*>(data.data()), static_cast<DWORD>(data.size()));
}

void TSPRequest::AddData(const unsigned char* data, size_t size) { request.AddData(data, static_cast<DWORD>(size)); }

bool TSPRequest::GetCertReq() const { return request.get_CertReq(); }
void TSPRequest::SetCertReq(bool value) { request.put_CertReq(value); }
bool TSPRequest::GetNonce() const { return request.get_UseNonce(); }
void TSPRequest::SetNonce(bool value) { request.put_UseNonce(value); }
std::string TSPRequest::GetPolicyId() const { return request.get_PolicyID(); }
void TSPRequest::SetPolicyId(const std::string& oid) { request.put_PolicyID(oid.c_str()); }
std::string TSPRequest::GetHashAlgOid() const { return request.get_DataHashAlgOID(); }
void TSPRequest::SetHashAlgOid(const std::string& oid) { request.put_DataHashAlg(oid.c_str()); }

KorvaneHandle<std::string> TSPRequest::GetDataHash() {
  return twoCall([this](BYTE* pb, DWORD* pcb) { request.get_DataHash(pb, pcb); });
}

void TSPRequest::SetDataHash(KorvaneHandle<std::string> hash) {
  request.put_DataHash(reinterpret_cast<const BYTE*>(hash->data()), static_cast<DWORD>(hash->size()));
}

// ---- TSP ----

TSP::TSP(KorvaneHandle<TSPRequest> request, KorvaneHandle<ConnectionSettings> settings) {
  LOGGER_FN();
  if (request.isEmpty()) KORVANE_THROW_CODE(1, kClass, KorvaneHandle<Exception>(), "TSP Request not specified");
  ZudaveRoz::PKI::TSP::Client::CRequest copy = request->request;
  if (settings.isEmpty()) {
    KORVANE_THROW_CODE(2, kClass, KorvaneHandle<Exception>(), "TSP Address not specified (empty connection settings)");
  }
  if (settings->GetAddress().empty()) KORVANE_THROW_CODE(3, kClass, KorvaneHandle<Exception>(), "TSP Address not specified");
  copy.put_TSAAddress(Tools::strToWstr(settings->GetAddress()).c_str());
  copy.put_TSAAuthType(settings->GetAuthType());
  copy.put_TSAUserName(Tools::strToWstr(settings->GetUserName()).c_str());
  copy.put_TSAPassword(Tools::strToWstr(settings->GetPassword()).c_str());
  KorvaneHandle<Certificate> client = settings->GetClientCert();
  if (!client.isEmpty() && !client->isEmpty()) copy.put_ClientCertificate(client->getCertContext());
  copy.put_ProxyAddress(Tools::strToWstr(settings->GetProxyAddress()).c_str());
  copy.put_ProxyAuthType(settings->GetProxyAuthType());
  copy.put_ProxyUserName(Tools::strToWstr(settings->GetProxyUserName()).c_str());
  copy.put_ProxyPassword(Tools::strToWstr(settings->GetProxyPassword()).c_str());
  try {
    stamp = copy.Send(false);
  } catch (const HResultException& e) {
    KORVANE_THROW_CODE(static_cast<int32_t>(copy.get_HTTPStatus()), kClass, KorvaneHandle<Exception>(),
                       "TSP::TSP() Error sending request. HRESULT: 0x%08X", static_cast<uint32_t>(e.code()));
  } catch (...) {
    KORVANE_THROW_CODE(static_cast<int32_t>(copy.get_HTTPStatus()), kClass, KorvaneHandle<Exception>(),
                       "TSP::TSP() Error sending request. HRESULT: 0x%08X", static_cast<uint32_t>(copy.get_HTTPStatus()));
  }
}

TSP::TSP(KorvaneHandle<std::string> token) {
  LOGGER_FN();
  stamp.Import(reinterpret_cast<const BYTE*>(token->data()), static_cast<DWORD>(token->size()), nullptr);
}

KorvaneHandle<std::string> TSP::Export() {
  LOGGER_FN();
  try {
    return twoCall([this](BYTE* pb, DWORD* pcb) { stamp.Export(pb, pcb); });
  } catch (const HResultException& e) {
    Logger::GetLogger()->error(__func__, "TSP::Export() Error exporting response. HRESULT: 0x%08X",
                               static_cast<uint32_t>(e.code()));
    return new std::string();
  }
}

KorvaneHandle<CertificateCollection> TSP::Certificates() { return collectionOf(stamp.get_Certificates()); }

KorvaneHandle<Certificate> TSP::TSACertificate() {
  PCCERT_CONTEXT found = stamp.get_TSACertificate(nullptr);
  KorvaneHandle<Certificate> out(new Certificate(found));
  CertFreeCertificateContext(found);
  return out;
}

uint32_t TSP::Verify() {
  try {
    return static_cast<uint32_t>(stamp.Verify(nullptr, nullptr));
  } catch (const HResultException& e) {
    Logger::GetLogger()->error(__func__, "TSP::Verify() error. HRESULT: 0x%08X", static_cast<uint32_t>(e.code()));
    return 0xFFFFFFFFu;
  }
}

uint32_t TSP::VerifyCertificate(KorvaneHandle<Certificate> certificate) {
  return static_cast<uint32_t>(stamp.VerifyCertificate(certificate->getCertContext(), nullptr, 0));
}

// The status getters: no token reads as 0; other kit failures throw, other exceptions are logged.
#define TSP_STATUS_GETTER(name, type, empty, call)                                                 \
  type TSP::name() {                                                                               \
    try {                                                                                          \
      return call;                                                                                 \
    } catch (const HResultException& e) {                                                         \
      if (static_cast<uint32_t>(e.code()) == kNoToken) return empty;                               \
      KORVANE_THROW(kClass, "TSP::" #name " Error HRESULT: 0x%08x", static_cast<uint32_t>(e.code())); \
    } catch (const std::exception& e) {                                                            \
      Logger::GetLogger()->error(__func__, "TSP::" #name " Error description: %s", e.what());      \
    } catch (...) {                                                                                \
      Logger::GetLogger()->error(__func__, "TSP::" #name " Error: Unknown");                       \
    }                                                                                              \
    return empty;                                                                                  \
  }

TSP_STATUS_GETTER(Status, unsigned int, 0u, stamp.get_Status())
TSP_STATUS_GETTER(FailInfo, unsigned int, 0u, stamp.get_FailInfo())
TSP_STATUS_GETTER(StatusString, std::wstring, std::wstring(), stamp.get_StatusString())

std::string TSP::DataHashAlgOID() { return stamp.get_DataHashAlgOID(); }

KorvaneHandle<std::string> TSP::DataHash() {
  return twoCall([this](BYTE* pb, DWORD* pcb) { stamp.get_DataHash(pb, pcb); });
}

std::string TSP::PolicyID() { return stamp.get_PolicyID(); }

KorvaneHandle<std::string> TSP::SerialNumber() {
  return twoCall([this](BYTE* pb, DWORD* pcb) { stamp.get_SerialNumber(pb, pcb); });
}

std::string TSP::Time() { return *Tools::SystimeToStr(stamp.get_Time()); }
int64_t TSP::Accuracy() { return stamp.get_Accuracy(); }
bool TSP::Ordering() { return stamp.get_Ordering(); }
bool TSP::HasNonce() { return stamp.get_HasNonce(); }
std::wstring TSP::TsaName() { return stamp.get_TsaName(); }

KorvaneHandle<std::string> TSP::TsaNameBlob() {
  return twoCall([this](BYTE* pb, DWORD* pcb) { stamp.get_TsaNameBlob(pb, pcb); });
}
