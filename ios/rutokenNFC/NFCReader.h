// NFCReader: the token-reader script module (promise answers).
#pragma once

// Adds the module's class to the host's module list; start-up calls it once, after the workers.
void registerNFCReader();
