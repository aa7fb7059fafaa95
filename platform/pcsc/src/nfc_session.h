// NFC reading sessions of nfc and vcr readers: what the platform's NFC sheet does, played here
// by a deadline. A session starts with control code 1 and ends by a card, at its deadline, by
// control code 2 or by the test seam; control code 4 tells the last end reason.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "pcsc/rtpcsc.h"

namespace rtpcsc::detail {

using Clock = std::chrono::steady_clock;

// Control codes 1, 2 and 4 on a reader of kind nfc or vcr.
LONG nfcControl(const std::string& reader, DWORD code, const void* in, DWORD inLength, void* out,
                DWORD outLength, DWORD* returned);

// A status wait over the backend, bounded by the sessions of the readers it names. states and
// count are the caller's, in the backend's widths.
LONG waitBoundedBySessions(Backend& backend, SCARDCONTEXT context, DWORD timeoutMs,
                           BackendReaderState* states, uint64_t count);

// Ends the reader's session with the reason (no session: nothing).
void endNfcSession(const std::string& reader, BYTE reason);
// Forgets every session and end reason.
void resetNfcSessions();

}  // namespace rtpcsc::detail
