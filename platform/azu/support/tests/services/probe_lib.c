/* A shared library for the loader suite: its probe_fn answers 2, the test program's answers 1. */
__attribute__((visibility("default"))) int probe_fn(void) { return 2; }
