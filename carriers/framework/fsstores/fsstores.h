// The file-system key stores: the store context, the handlers they share, and the media script.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "azu/support/sync.h"
#include "carriers/abi.h"

namespace carriers::fs {

enum class Kind : uint32_t { Hdimage = 1, Hsm, Dir, Fat12, Removable, DirGroup, Fat12Group, RemovableGroup };

// One per registered connect and one per connection copy.
struct TFat12Context {
  char* root;          // ends in "/"; null until known
  FILE* file;
  uint32_t long_names;
  char* label;
  char* file_path;
  char* folder;
  char* device_key;
  uint32_t flags;      // bit 0: root fixed at registration, copied into every connection
  uint32_t local_machine;
  char nickname[256];
  char connect[256];
  uint32_t hsm;
  ubi_mutex_t mutex;
  uint32_t locked;
  char mutex_name[256];
  uint32_t check_mode;
  // Bookkeeping of this implementation.
  Kind kind;
  uint32_t copy;       // group contexts: 1 for a connection copy
  uint32_t writing;    // the open file was opened for writing
};

constexpr uint32_t kNoCarrier = 0x8010000Cu;
constexpr uint32_t kNoOpenFile = 0x80100010u;
constexpr uint32_t kReadOnly = 0x80100034u;
constexpr uint32_t kUnknownFs = 0x80100065u;
constexpr uint32_t kFolderExists = 0x8009000Fu;
constexpr uint32_t kFileAccess = 0x80090010u;
constexpr uint32_t kBadParamType = 0x80090029u;
constexpr uint32_t kInvalidList = 259u;
constexpr uint32_t kMutexNotTaken = 0x8010006Eu;

TFat12Context* context_new(Kind kind);
void context_delete(TFat12Context* c);
char* text_dup(const std::string& s);
void text_set(char*& field, const std::string& s);

uint32_t os_error(int err);
bool short_name_ok(const char* name, size_t len);
bool safe_element(const char* name, size_t len);

// Shared handlers
uint32_t fat12_info_folder_enum_open(void* ctx, void* info);
uint32_t fat12_info_folder_enum_next(void* ctx, void* info);
uint32_t fat12_info_folder_enum_close(void* ctx, void* info);
uint32_t fat12_info_locked_folder_enum_open(void* ctx, void* info);
uint32_t fat12_info_locked_folder_enum_next(void* ctx, void* info);
uint32_t fat12_info_locked_folder_enum_close(void* ctx, void* info);
uint32_t fat12_folder_open(void* ctx, void* info);
uint32_t fat12_folder_close(void* ctx, void* info);
uint32_t fat12_folder_clear(void* ctx, void* info);
uint32_t fat12_open(void* ctx, void* info);
uint32_t fat12_close(void* ctx, void* info);
uint32_t fat12_unlink(void* ctx, void* info);
uint32_t fat12_read(void* ctx, void* info);
uint32_t fat12_write(void* ctx, void* info);
uint32_t fat12_chsize(void* ctx, void* info);
uint32_t fat12_length(void* ctx, void* info);
uint32_t fat12_free_space(void* ctx, void* info);
uint32_t fat12_get_param(void* ctx, void* info);
uint32_t fat12_get_password_type(void* ctx, void* info);
uint32_t fat12_text_info(void* ctx, void* info);
uint32_t fat12_lock(void* ctx, void* info);
uint32_t fat12_unlock(void* ctx, void* info);
uint32_t fat12_context_free(void* ctx, void* info);

// The media script of a removable-media store: runs "<script> cmd arg" and gives its output lines.
uint32_t media_script(const std::string& device_key, const char* cmd, const char* arg, std::vector<std::string>& lines);

// The shared message catalogue.
uint64_t catalogue();
uint32_t catalogue_text(uint32_t id, std::string& out);

}  // namespace carriers::fs

namespace carriers::testing {
// Consulted before each file-system step of the stores ("open", "write", "chsize", "mkdir",
// "unlink", "rmdir", "close"); a non-zero answer fails the step with that errno.
using FsErrnoSeam = int (*)(const char* op, const char* path);
void set_fs_errno_seam(FsErrnoSeam seam);
}  // namespace carriers::testing
