// The thread-local last error of the Win32-style kit functions.
#include "azu/support/lasterror.h"

namespace {
thread_local uint32_t t_last_error = 0;
}

extern "C" uint32_t GetLastError(void) { return t_last_error; }

extern "C" void SetLastError(uint32_t err) { t_last_error = err; }
