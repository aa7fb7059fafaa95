/*
 * Script calls come in through the handler map, reach one process-wide NFCReader and are answered
 * through a Responder. Reader lists flow the other way: the wrapper's publisher delivers them on
 * the main queue into `readers`, and startNfc and stopNfc choose their target from a copy of that
 * list. Until a list with an nfc or vcr reader has been delivered, both reject with
 * readerUnavailable. The pairing calls go straight to rtpcsc and need neither the wrapper nor the
 * list.
 */
#include "ios/rutokenNFC/NFCReader.h"

#include <optional>

#include "ios/src/ModuleTable.h"
#include "jshost/host.h"
#include "pcsc/rtpcsc.h"
#include "ui/idiom.h"

using jshost::Responder;
using jshost::Value;

namespace {

// The part of each signature before its first colon must equal a key in handlers(), and the order
// of the Text parameters fixes the indexes that the handlers pass to text().
const jshost::MethodDescriptor kDeclared[] = {
    {"", "generateQR:(Resolve)resolve reject:(Reject)reject", false},
    {"", "getPairedVCRList:(Resolve)resolve reject:(Reject)reject", false},
    {"", "getUnpairVCR:(Text)sha1Cert resolve:(Resolve)resolve reject:(Reject)reject", false},
    {"", "isIpad:(Resolve)resolve reject:(Reject)reject", false},
    {"", "startNfc:(Text)waitMessage workMessage:(Text)workMessage resolve:(Resolve)resolve reject:(Reject)reject", false},
    {"", "stopNfc:(Text)message resolve:(Resolve)resolve reject:(Reject)reject", false},
};

// Every rejection carries this error: the empty domain and the code 200.
jshost::NativeError rejectionError() { return {"", 200, Value()}; }

// A missing or non-text argument becomes an empty string instead of an error, so startNfc called
// with one text runs with an empty work message.
std::string text(const std::vector<Value>& args, size_t i) {
  return i < args.size() && args[i].type() == Value::Type::Text ? args[i].asText() : std::string();
}

// The module of the process, made at its first call, on the host's main queue.
NFCReader& module() {
  // If the initialiser throws, the static stays unset and the next call tries again.
  static std::shared_ptr<NFCReader> instance = [] {
    jshost::MainQueue* queue = jshost::mainQueue();
    if (!queue) throw std::runtime_error("NFCReader: no main queue");
    return NFCReader::make(*queue);
  }();
  return *instance;
}

// The lambdas call module() only when they run, so registration opens no PC/SC context; the first
// script call does.
std::map<std::string, jshost::Handler> handlers() {
  return {
      {"generateQR", [](std::vector<Value>, Responder r) { module().generateQR(r); }},
      {"getPairedVCRList", [](std::vector<Value>, Responder r) { module().getPairedVCRList(r); }},
      {"getUnpairVCR",
       [](std::vector<Value> a, Responder r) { module().getUnpairVCR(text(a, 0), r); }},
      {"isIpad", [](std::vector<Value>, Responder r) { module().isIpad(r); }},
      {"startNfc",
       [](std::vector<Value> a, Responder r) { module().startNfc(text(a, 0), text(a, 1), r); }},
      {"stopNfc", [](std::vector<Value> a, Responder r) { module().stopNfc(text(a, 0), r); }},
  };
}

}  // namespace

void registerNFCReader() {
  jshost::moduleClasses().push_back(moduleClass("NFCReader", kDeclared, handlers()));
}

std::shared_ptr<NFCReader> NFCReader::make(jshost::MainQueue& mainQueue) {
  std::shared_ptr<NFCReader> m(new NFCReader());
  m->pcscWrapper = PcscWrapper::create();
  if (m->pcscWrapper) {
    // The module itself stores the subscription, so the callback holds only a weak pointer; a
    // delivery after the module has gone does nothing.
    std::weak_ptr<NFCReader> weak = m;
    m->cancellable.push_back(m->pcscWrapper->readersPublisher().subscribe(
        mainQueue, [weak](const std::vector<Reader>& list) {
          if (auto live = weak.lock()) {
            std::lock_guard<std::mutex> lock(live->readersMutex_);
            live->readers = list;
          }
        }));
  }
  return m;
}

std::vector<Reader> NFCReader::currentReaders() const {
  // The main queue may replace the list during a call, so callers get a copy taken under the lock.
  std::lock_guard<std::mutex> lock(readersMutex_);
  return readers;
}

std::optional<Reader> NFCReader::nfcReader() const {
  // List order decides, not kind: usb, vcr, nfc yields the vcr reader.
  for (const Reader& reader : currentReaders())
    if (reader.type == ReaderType::nfc || reader.type == ReaderType::vcr) return reader;
  return std::nullopt;
}

void NFCReader::reject(const Responder& r, const char* code, ReaderStatus status) {
  r.reject(code, describe(status), rejectionError());
}

void NFCReader::generateQR(const Responder& r) {
  std::optional<std::string> qr = rtpcsc::generatePairingQR();
  r.resolve(qr ? Value(*qr) : Value());
}

void NFCReader::getPairedVCRList(const Responder& r) {
  auto list = rtpcsc::listPairedVCR();
  // No list resolves to an empty Value, while a list without entries resolves to an empty array.
  if (!list) return r.resolve(Value());
  jshost::Array out;
  for (const rtpcsc::PairedVCR& e : *list)
    out.push_back(Value(jshost::Dictionary{{"name", Value(e.name)}, {"sha1Cert", Value(e.sha1Cert)}}));
  r.resolve(Value(std::move(out)));
}

void NFCReader::getUnpairVCR(const std::string& sha1Cert, const Responder& r) {
  // The characters are passed on as bytes without decoding: "AB" becomes 0x41 0x42. The outcome is
  // resolved, not rejected, so the script has to look at the value.
  r.resolve(Value(rtpcsc::unpairVCR(std::vector<uint8_t>(sha1Cert.begin(), sha1Cert.end()))));
}

void NFCReader::isIpad(const Responder& r) { r.resolve(Value(ui::deviceIdiom() == ui::Idiom::pad)); }

void NFCReader::startNfc(const std::string& waitMessage, const std::string& workMessage,
                         const Responder& r) {
  // The copied reader may be unplugged before the wrapper connects; the failed connection then
  // also ends as readerUnavailable.
  std::optional<Reader> reader = nfcReader();
  if (!pcscWrapper || !reader) return reject(r, "E_StartNFC", ReaderStatus::readerUnavailable);
  ReaderStatus status = pcscWrapper->startNfc(reader->name, waitMessage, workMessage);
  if (status == ReaderStatus::success) return r.resolve(Value(true));
  reject(r, "E_StartNFC", status);
}

void NFCReader::stopNfc(const std::string& message, const Responder& r) {
  std::optional<Reader> reader = nfcReader();
  if (!pcscWrapper || !reader) return reject(r, "E_StopNFC", ReaderStatus::readerUnavailable);
  ReaderStatus status = pcscWrapper->stopNfc(reader->name, message);
  if (status == ReaderStatus::success) return r.resolve(Value(true));
  reject(r, "E_StopNFC", status);
}
