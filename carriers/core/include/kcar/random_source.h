// Bytes from the random sources configured under \CONFIG\Random\ (the touch source "BIO_GUI" on a
// fresh home). Asked on the caller's thread, which must not be the UI thread: the source shows its
// screen there and waits for it.
#pragma once

#include <cstdint>

// Fills length bytes from the first registered random source whose kind has bit 0 clear: 0, the
// source's status (0x8010006E when the user cancelled; the buffer is then not to be used), or
// 0x80090020 when no such source is registered.
uint32_t kcar_random_from_source(uint8_t* buffer, uint64_t length);
