// The six dialog entry points, registered for the by-name lookup of the provider kit.
#include <exception>
#include <memory>

#include "azu/status.h"
#include "azu/support/loader.h"
#include "azu/support/trace.h"
#include "rzui/bridges.h"
#include "rzui/dialogs.h"
#include "rzui/records.h"

using namespace rzui;

extern "C" {

__attribute__((visibility("default"))) uint32_t RZQueryPinEx(
    PWDFKC_CONTEXT* owner, const CRYPTOAPI_PASSWORD_FKC_WND_CONFIG* config) {
  try {
    RZQueryPinExDialog dialog;
    dialog.SetStrategy(std::make_unique<ReadPinIOS>());
    return dialog.ShowQueryPinExDialog(owner, config);
  } catch (const std::exception& e) {
    SUPPORT_TRACE(SUPPORT_TRACE_ERROR, "rzui: the PIN dialog failed: %s", e.what());
  } catch (...) {
    SUPPORT_TRACE(SUPPORT_TRACE_ERROR, "rzui: the PIN dialog failed");
  }
  return AZU_E_DIALOG_EXCEPTION;
}

__attribute__((visibility("default"))) uint32_t RZAskForSign(PWDFKC_CONTEXT*, const void*) {
  return AZU_NTE_NOT_SUPPORTED;
}

__attribute__((visibility("default"))) uint32_t RZSelectReader(void*, void*) {
  return AZU_E_NOTIMPL;
}

__attribute__((visibility("default"))) uint32_t RZDisplayMessageEx(
    const CRYPTOAPI_MESSAGE_WND_CONFIG* request) {
  if (!request) return AZU_E_INVALIDARG;
  try {
    int32_t r = ios_display_message(request->text);
    if (r == 0) return AZU_SCARD_W_CANCELLED_BY_USER;
    return (request->message_type & RZUI_MESSAGE_POSTPONABLE) ? AZU_DIALOG_POSTPONED : 0;
  } catch (...) {
    SUPPORT_TRACE(SUPPORT_TRACE_ERROR, "rzui: the message window failed");
  }
  return AZU_E_DIALOG_EXCEPTION;
}

__attribute__((visibility("default"))) uint32_t RZDisplayMessageAuto(
    void*, const CRYPTOAPI_MESSAGE_WND_CONFIG* request) {
  return RZDisplayMessageEx(request);
}

__attribute__((visibility("default"))) uint32_t RZSelectContainer(
    void*, const CRYPTOAPI_SELECT_WND_CONFIG_* request, CRYPTOAPI_SELECT_WND_OUT_* answer) {
  try {
    RZSelectContainerDialog dialog(std::make_unique<GetContainerIOS>());
    return dialog.ShowSelectContainerDialog(request, answer);
  } catch (const std::exception& e) {
    SUPPORT_TRACE(SUPPORT_TRACE_ERROR, "rzui: the container choice failed: %s", e.what());
  } catch (...) {
    SUPPORT_TRACE(SUPPORT_TRACE_ERROR, "rzui: the container choice failed");
  }
  return AZU_E_DIALOG_EXCEPTION;
}

}  // extern "C"

AZU_EXPORT_SYMBOL(RZQueryPinEx, RZQueryPinEx)
AZU_EXPORT_SYMBOL(RZAskForSign, RZAskForSign)
AZU_EXPORT_SYMBOL(RZSelectReader, RZSelectReader)
AZU_EXPORT_SYMBOL(RZDisplayMessageEx, RZDisplayMessageEx)
AZU_EXPORT_SYMBOL(RZDisplayMessageAuto, RZDisplayMessageAuto)
AZU_EXPORT_SYMBOL(RZSelectContainer, RZSelectContainer)
