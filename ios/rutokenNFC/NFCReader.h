// NFCReader: the token-reader script module (promise answers). It keeps the framework's reader
// list with its kinds, starts and ends NFC reading on the first nfc or vcr reader, tells whether
// the device is a tablet, and pairs and unpairs virtual readers.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ios/rutokenNFC/PcscWrapper.h"
#include "jshost/module.h"
#include "jshost/queue.h"

// Adds the module's class to the host's module list; start-up calls it once, after the workers.
void registerNFCReader();

class NFCReader : public std::enable_shared_from_this<NFCReader> {
 public:
  // The module with its wrapper (none without a PC/SC context); the reader lists arrive on
  // mainQueue, the first one shortly after.
  static std::shared_ptr<NFCReader> make(jshost::MainQueue& mainQueue);

  void generateQR(const jshost::Responder& r);
  void getPairedVCRList(const jshost::Responder& r);
  void getUnpairVCR(const std::string& sha1Cert, const jshost::Responder& r);
  void isIpad(const jshost::Responder& r);
  void startNfc(const std::string& waitMessage, const std::string& workMessage,
                const jshost::Responder& r);
  void stopNfc(const std::string& message, const jshost::Responder& r);

  // The latest list delivered on the main queue.
  std::vector<Reader> currentReaders() const;

 private:
  NFCReader() = default;
  // The first nfc or vcr reader of one copy of the list.
  std::optional<Reader> nfcReader() const;
  static void reject(const jshost::Responder& r, const char* code, ReaderStatus status);

  std::unique_ptr<PcscWrapper> pcscWrapper;
  mutable std::mutex readersMutex_;
  std::vector<Reader> readers;
  std::vector<std::shared_ptr<void>> cancellable;
};
