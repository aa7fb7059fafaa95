// The touch random source "BIO_GUI": asked for N bytes (at least 43), it shows the touch screen
// under the named mutex "rirur_bio_mutex" and gathers the bytes from the user's taps
// (kcar/bio_step.h). Every value of a gathering is wiped when it ends, and a failed gathering
// leaves the caller's buffer zeroed.
#pragma once

#include <cstdint>
#include <mutex>

#include "carriers/abi.h"
#include "kcar/bio_step.h"

// The module context (made at registration; a gathering only needs it to exist).
struct TBioContext_ {
  uint8_t* buffer = nullptr;
  uint8_t length = 4;
  uint64_t counter = 0;
  std::mutex lock;
};

extern "C" {
// The module's function table (10 entries sorted by code).
const TSupSysFunctionTable_* bio_gui_rndm_get_table(void);
}
