// Test hooks of the support services.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace support::testing {

// Drops every cached state (home path, layout done, loaded registry files, protect key, user id
// override, trace settings read from the environment) so that a test can switch VELMORAGOST_HOME.
// Hooks added with add_reset_hook run too.
void reset();

// Makes the support services answer uid as the calling user's id (null: the real one again).
void set_user_id(const char* uid);

// Bytes wiped so far by rFreeMemory (classes 4, 5) and support_secure_wipe, process-wide.
std::size_t wiped_bytes();

// True when p lies inside a mapping of the secure arena (support_secure_alloc, SecureBytes).
bool in_secure_arena(const void* p);

// Makes the wall clock (support_gettimeofday) answer a fixed time in seconds since the epoch;
// a negative value gives the real clock back.
void set_wall_clock(long long seconds);

// Registers a function that reset() calls (other support parts drop their caches there).
void add_reset_hook(void (*fn)());

// The registry's INI reader and writer, for the fuzz target: the text read and written back, and
// each value of its sections as the writer formats it ("name = type:value"), in file order.
std::string registry_rewritten(const std::string& text);
std::vector<std::string> registry_values(const std::string& text);

}  // namespace support::testing
