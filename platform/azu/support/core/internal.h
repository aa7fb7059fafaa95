// Shared inner state of the base support services.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace support::detail {

// The app home (cached until reset).
std::string home();
// Creates the layout of the current home once; 0 or 0x80090013.
uint32_t ensure_layout();
// The calling user's uid text (the testing override when set).
std::string user_id();
// The folder name of the calling user under keys/local: the login name when it is a safe path
// element, else the uid.
std::string user_folder();
// Creates the folder and its missing parents with the mode; true when it exists afterwards.
bool make_dirs(const std::string& path, unsigned mode);
// Answers a text into a caller's buffer: null asks for the length; short gives short_status.
uint32_t answer_text(const std::string& text, char* buf, size_t* len, uint32_t short_status);
// Adds to the wiped-bytes counter.
void count_wiped(std::size_t n);

// Gives a block of the secure arena back, wiped, without counting it as wiped bytes.
void secure_free_uncounted(void* p);

// Cache drops of the parts, called by support::testing::reset().
void registry_reset();
void trace_reset();

}  // namespace support::detail
