// Start-up before the entry point's main loop: the module classes have already put their tables
// in the host's list (their static registrars); this makes the rest, in its fixed order.
#pragma once

namespace startup {

// The worker objects in the order of their table, then the token-reader module's registration,
// then the two store lists (empty handles, released at normal exit). Touches no provider, store,
// file or carrier. Runs once; later calls do nothing.
void staticInit();

}  // namespace startup
