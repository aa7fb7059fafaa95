#include "cms/sign_params.h"

#include <cstring>

#include "utils/tools.h"

wchar_t* CadesParams::copyWstrToBuffer(const std::wstring& text, CSmartBuffer<unsigned char>& buffers) {
  unsigned char* b = buffers.newBuffer(text.size() * sizeof(wchar_t) + sizeof(wchar_t), true);
  std::memcpy(b, text.data(), text.size() * sizeof(wchar_t));
  return reinterpret_cast<wchar_t*>(b);
}

namespace {

// An authentication record (32 bytes) of a type and, when not empty, a user name and password.
CADES_AUTH_PARA* authRecord(DWORD type, const std::string& user, const std::string& password,
                            CSmartBuffer<unsigned char>& buffers) {
  auto* a = reinterpret_cast<CADES_AUTH_PARA*>(buffers.newBuffer(sizeof(CADES_AUTH_PARA), true));
  a->dwSize = sizeof(CADES_AUTH_PARA);
  a->dwAuthType = type;
  if (!user.empty()) a->wszUsername = CadesParams::copyWstrToBuffer(Tools::strToWstr(user), buffers);
  if (!password.empty()) a->wszPassword = CadesParams::copyWstrToBuffer(Tools::strToWstr(password), buffers);
  return a;
}

}  // namespace

void CadesParams::fillSingParams(CADES_SIGN_PARA* para, KorvaneHandle<Certificate> cert,
                                 CSmartBuffer<unsigned char>& buffers) {
  para->dwSize = sizeof(CADES_SIGN_PARA);
  if (cadesType == CADES_TYPE_X_LONG_TYPE_1) para->dwCadesType = CADES_X_LONG_TYPE_1;
  else if (cadesType == CADES_TYPE_T) para->dwCadesType = CADES_T;
  para->pSignerCert = cert->getCertContext();

  ConnectionSettings empty;
  const ConnectionSettings& tsa = connSettings.isEmpty() ? empty : *connSettings;
  auto* service = reinterpret_cast<CADES_SERVICE_CONNECTION_PARA*>(
      buffers.newBuffer(sizeof(CADES_SERVICE_CONNECTION_PARA), true));
  service->dwSize = sizeof(CADES_SERVICE_CONNECTION_PARA);
  if (!tsa.GetAddress().empty()) service->wszUri = copyWstrToBuffer(Tools::strToWstr(tsa.GetAddress()), buffers);
  CADES_AUTH_PARA* auth = authRecord(tsa.GetAuthType(), tsa.GetUserName(), tsa.GetPassword(), buffers);
  KorvaneHandle<Certificate> client = tsa.GetClientCert();
  if (!client.isEmpty() && !client->isEmpty()) auth->pClientCertificate = client->getCertContext();
  if (tsa.GetAuthType() != 0) service->pAuthPara = auth;
  para->pTspConnectionPara = service;

  auto* proxy = reinterpret_cast<CADES_PROXY_PARA*>(buffers.newBuffer(sizeof(CADES_PROXY_PARA), true));
  proxy->dwSize = sizeof(CADES_PROXY_PARA);
  if (!tsa.GetProxyAddress().empty()) {
    proxy->wszProxyUri = copyWstrToBuffer(Tools::strToWstr(tsa.GetProxyAddress()), buffers);
    if (tsa.GetProxyAuthType() != 0)
      proxy->pProxyAuth = authRecord(tsa.GetProxyAuthType(), tsa.GetProxyUserName(), tsa.GetProxyPassword(), buffers);
    para->pProxyPara = proxy;
  }

  if (!ocspSettings.isEmpty() && !ocspSettings->GetAddress().empty()) {
    auto* list = reinterpret_cast<LPCWSTR*>(buffers.newBuffer(sizeof(LPCWSTR), true));
    list[0] = copyWstrToBuffer(Tools::strToWstr(ocspSettings->GetAddress()), buffers);
    para->cAdditionalOCSPServices = 1;
    para->rgAdditionalOCSPServices = list;
  }
}
