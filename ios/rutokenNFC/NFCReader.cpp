// No method of the reader module is built yet: the table declares them all, none is offered to
// the script.
#include "ios/rutokenNFC/NFCReader.h"

#include "ios/src/ModuleTable.h"

namespace {

const jshost::MethodDescriptor kDeclared[] = {
    {"", "generateQR:(Resolve)resolve reject:(Reject)reject", false},
    {"", "getPairedVCRList:(Resolve)resolve reject:(Reject)reject", false},
    {"", "getUnpairVCR:(Text)sha1Cert resolve:(Resolve)resolve reject:(Reject)reject", false},
    {"", "isIpad:(Resolve)resolve reject:(Reject)reject", false},
    {"", "startNfc:(Text)waitMessage workMessage:(Text)workMessage resolve:(Resolve)resolve reject:(Reject)reject", false},
    {"", "stopNfc:(Text)message resolve:(Resolve)resolve reject:(Reject)reject", false},
};

}  // namespace

void registerNFCReader() { jshost::moduleClasses().push_back(moduleClass("NFCReader", kDeclared, {})); }
