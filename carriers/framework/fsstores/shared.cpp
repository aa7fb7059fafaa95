// The handlers every file-system key store shares: container listing, folders, files, locks and
// parameters.
#include <cctype>
#include <cerrno>
#include <new>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "azu/support/folders.h"
#include "carriers/framework/fsstores/fsstores.h"

namespace carriers::testing {
static FsErrnoSeam g_seam = nullptr;
void set_fs_errno_seam(FsErrnoSeam seam) { g_seam = seam; }
}  // namespace carriers::testing

namespace carriers::fs {
namespace {

const char kText[] = "Use HDD file system as key storage.";

int seam(const char* op, const std::string& path) {
  return carriers::testing::g_seam != nullptr ? carriers::testing::g_seam(op, path.c_str()) : 0;
}

// Runs the file-system steps under the calling user's identity.
class Uids {
 public:
  Uids() : status_(support_thread_actualize_uids()) {}
  ~Uids() {
    if (status_ == 0) support_thread_deactualize_uids();
  }
  uint32_t status() const { return status_; }

 private:
  uint32_t status_;
};

TFat12Context* as(void* ctx) { return static_cast<TFat12Context*>(ctx); }

std::string folder_path(const TFat12Context* c, const std::string& name) { return std::string(c->root) + name; }

std::string file_path(const TFat12Context* c, const std::string& name) {
  std::string p = c->root;
  if (c->folder != nullptr) p += std::string(c->folder) + "/";
  return p + name;
}

bool readable(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

bool is_container(const TFat12Context* c, const std::string& name) {
  if (name.empty() || name[0] == '.') return false;
  if (!c->long_names && !short_name_ok(name.c_str(), name.size())) return false;
  std::string dir = folder_path(c, name);
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  return readable(dir + "/header.key") || readable(dir + "/name.key");
}

void sync_folder(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

// State of one listing or name generator, kept in the record's first module field.
struct EnumState {
  bool generator = false;
  bool snapshot = false;
  support_dir* dir = nullptr;
  std::string base;         // generator: the cleaned name and "."
  bool produced = false;
  std::vector<std::string> names;
  size_t next = 0;
};

uint32_t put_name(TReaderInfoFolderEnum* rec, const std::string& name) {
  if (rec->name == nullptr) return SUPSYS_ERR_INVALID_PARAMETER;
  if (name.size() > rec->length) {
    rec->length = name.size();
    return SUPSYS_ERR_MORE_DATA;
  }
  memcpy(rec->name, name.data(), name.size());
  rec->name[name.size()] = 0;
  rec->length = name.size();
  return 0;
}

uint32_t live_next(TFat12Context* c, EnumState* s, std::string& out) {
  std::vector<char> name(1100);
  for (;;) {
    size_t len = name.size();
    int kind = 0;
    uint32_t st = support_nextent(s->dir, name.data(), &len, &kind);
    if (st == SUPSYS_ERR_MORE_DATA) {
      name.resize(len + 1);
      continue;
    }
    if (st != 0) return SUPSYS_ERR_NOT_FOUND;
    if (kind != SUPPORT_DIRENT_FOLDER) continue;
    std::string n(name.data());
    if (is_container(c, n)) {
      out = n;
      return 0;
    }
  }
}

uint32_t generate(TFat12Context* c, EnumState* s, std::string& out) {
  if (s->produced) return SUPSYS_ERR_NOT_FOUND;
  s->produced = true;
  for (unsigned counter = 0; counter < 0xfff; ++counter) {
    char suffix[8];
    snprintf(suffix, sizeof(suffix), "%03x", counter);
    std::string name = s->base + suffix;
    struct stat st;
    if (::lstat(folder_path(c, name).c_str(), &st) != 0 && errno == ENOENT) {
      out = name;
      return 0;
    }
  }
  return SUPSYS_ERR_NOT_FOUND;
}

uint32_t enum_open(TFat12Context* c, TReaderInfoFolderEnum* rec, bool snapshot) {
  if (c == nullptr || rec == nullptr || c->root == nullptr) return SUPSYS_ERR_INVALID_PARAMETER;
  Uids uids;
  if (uids.status() != 0) return uids.status();
  auto* s = new (std::nothrow) EnumState();
  if (s == nullptr) return SUPSYS_ERR_NO_MEMORY;
  if (!c->long_names && (rec->mode & RDR_ENUM_NEW_NAME)) {
    s->generator = true;
    std::string given = rec->filter != nullptr ? std::string(rec->filter, strnlen(rec->filter, rec->filter_len)) : "";
    for (size_t i = 0; i < given.size() && i < 8; ++i) {
      unsigned char b = static_cast<unsigned char>(given[i]);
      bool keep = (b < 0x80 && isalnum(b)) || b == '-';
      s->base += keep ? static_cast<char>(b) : static_cast<char>('a' + b % 26);
    }
    s->base += ".";
    rec->length = 12;
    rec->module_a = reinterpret_cast<uint64_t>(s);
    return 0;
  }
  size_t max_len = 0;
  uint32_t st = support_opendir(c->root, &s->dir, &max_len);
  if (st != 0) {
    delete s;
    return st;
  }
  rec->length = max_len;
  if (snapshot) {
    s->snapshot = true;
    std::string n;
    while (live_next(c, s, n) == 0) s->names.push_back(n);
    support_closedir(s->dir);
    s->dir = nullptr;
  }
  rec->module_a = reinterpret_cast<uint64_t>(s);
  return 0;
}

uint32_t enum_next(TFat12Context* c, TReaderInfoFolderEnum* rec) {
  if (c == nullptr || rec == nullptr) return SUPSYS_ERR_INVALID_PARAMETER;
  auto* s = reinterpret_cast<EnumState*>(rec->module_a);
  if (s == nullptr) return SUPSYS_ERR_INVALID_PARAMETER;
  Uids uids;
  if (uids.status() != 0) return uids.status();
  std::string n;
  uint32_t st;
  if (s->generator) {
    st = generate(c, s, n);
  } else if (s->snapshot) {
    st = s->next < s->names.size() ? (n = s->names[s->next++], 0u) : SUPSYS_ERR_NOT_FOUND;
  } else {
    st = live_next(c, s, n);
  }
  if (st != 0) return st;
  return put_name(rec, n);
}

uint32_t enum_close(TReaderInfoFolderEnum* rec) {
  if (rec == nullptr) return SUPSYS_ERR_INVALID_PARAMETER;
  auto* s = reinterpret_cast<EnumState*>(rec->module_a);
  if (s != nullptr) {
    if (s->dir != nullptr) support_closedir(s->dir);
    delete s;
    rec->module_a = 0;
  }
  return 0;
}

}  // namespace

uint32_t os_error(int err) {
  switch (err) {
    case 0: return 0;
    case ENOENT: case EACCES: case ENOTDIR: case EISDIR: return SUPSYS_ERR_NOT_FOUND;
    case ENOMEM: return SUPSYS_ERR_NO_MEMORY;
    case EMFILE: case ENFILE: case ENOSPC: return SUPSYS_ERR_NO_MORE_ITEMS;
    case EROFS: return kReadOnly;
    default: return kUnknownFs;
  }
}

bool short_name_ok(const char* name, size_t len) {
  if (len == 0 || len > 12) return false;
  size_t dots = 0;
  size_t after = 0;
  for (size_t i = 0; i < len; ++i) {
    unsigned char ch = static_cast<unsigned char>(name[i]);
    if (ch == '.') {
      if (++dots > 1) return false;
      continue;
    }
    if (!((ch < 0x80 && isalnum(ch)) || ch == '-')) return false;
    if (dots == 1) ++after;
  }
  return after <= 3;
}

// A folder or file name stays one element inside the store root.
bool safe_element(const char* name, size_t len) {
  if (name == nullptr || len == 0 || strnlen(name, len) != len) return false;
  if (name[0] == '.') return false;
  return memchr(name, '/', len) == nullptr;
}

uint32_t fat12_info_folder_enum_open(void* ctx, void* info) {
  return enum_open(as(ctx), static_cast<TReaderInfoFolderEnum*>(info), false);
}
uint32_t fat12_info_folder_enum_next(void* ctx, void* info) {
  return enum_next(as(ctx), static_cast<TReaderInfoFolderEnum*>(info));
}
uint32_t fat12_info_folder_enum_close(void*, void* info) { return enum_close(static_cast<TReaderInfoFolderEnum*>(info)); }
uint32_t fat12_info_locked_folder_enum_open(void* ctx, void* info) {
  return enum_open(as(ctx), static_cast<TReaderInfoFolderEnum*>(info), true);
}
uint32_t fat12_info_locked_folder_enum_next(void* ctx, void* info) {
  return enum_next(as(ctx), static_cast<TReaderInfoFolderEnum*>(info));
}
uint32_t fat12_info_locked_folder_enum_close(void*, void* info) {
  return enum_close(static_cast<TReaderInfoFolderEnum*>(info));
}

uint32_t fat12_folder_open(void* ctx, void* info) {
  TFat12Context* c = as(ctx);
  auto* rec = static_cast<TReaderInfoFolderOpen*>(info);
  if (c == nullptr || rec == nullptr) return SUPSYS_ERR_INVALID_PARAMETER;
  if (rec->name == nullptr || rec->name_len == 0) {
    text_set(c->folder, std::string());
    return 0;
  }
  if (c->folder != nullptr && strlen(c->folder) == rec->name_len && memcmp(c->folder, rec->name, rec->name_len) == 0)
    return 0;
  text_set(c->folder, std::string());
  const size_t len = static_cast<size_t>(rec->name_len);
  if (c->root == nullptr || !safe_element(rec->name, len)) return SUPSYS_ERR_INVALID_PARAMETER;
  if (!c->long_names) {
    if (len > 12) return SUPSYS_ERR_INVALID_PARAMETER;
    if (!short_name_ok(rec->name, len)) return SUPSYS_ERR_NO_MEMORY;
  }
  Uids uids;
  if (uids.status() != 0) return uids.status();
  std::string name(rec->name, len);
  std::string path = folder_path(c, name);
  const bool create = (rec->flags & RDR_OPEN_CREATE) != 0;
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (create) return kFolderExists;
    if (!S_ISDIR(st.st_mode)) return SUPSYS_ERR_NOT_FOUND;
  } else {
    int err = errno;
    if (err != ENOENT) return os_error(err);
    if (!create) return SUPSYS_ERR_NOT_FOUND;
    mode_t mode = c->local_machine ? 0770 : 0700;
    int injected = seam("mkdir", path);
    if (injected != 0) return os_error(injected);
    if (::mkdir(path.c_str(), mode) != 0) return errno == EEXIST ? kFolderExists : os_error(errno);
    ::chmod(path.c_str(), mode);
    sync_folder(c->root);
  }
  text_set(c->folder, name);
  return c->folder != nullptr ? 0 : SUPSYS_ERR_NO_MEMORY;
}

uint32_t fat12_folder_close(void* ctx, void*) {
  TFat12Context* c = as(ctx);
  if (c == nullptr) return SUPSYS_ERR_INVALID_PARAMETER;
  text_set(c->folder, std::string());
  return 0;
}

uint32_t fat12_folder_clear(void* ctx, void*) {
  TFat12Context* c = as(ctx);
  if (c == nullptr) return SUPSYS_ERR_INVALID_PARAMETER;
  if (c->folder == nullptr || c->root == nullptr) return 0;
  Uids uids;
  if (uids.status() != 0) return uids.status();
  std::string path = folder_path(c, c->folder);
  text_set(c->folder, std::string());
  int injected = seam("rmdir", path);
  if (injected != 0) return os_error(injected);
  uint32_t st = ::rmdir(path.c_str()) == 0 ? 0 : os_error(errno);
  sync_folder(c->root);
  return st;
}

uint32_t fat12_open(void* ctx, void* info) {
  TFat12Context* c = as(ctx);
  auto* rec = static_cast<TReaderInfoOpen*>(info);
  if (c == nullptr || rec == nullptr) return SUPSYS_ERR_INVALID_PARAMETER;
  if (c->file != nullptr || rec->size < 8 || rec->name == nullptr || rec->name_len == 0 || c->root == nullptr)
    return SUPSYS_ERR_INVALID_PARAMETER;
  const size_t len = static_cast<size_t>(rec->name_len);
  if (!safe_element(rec->name, len)) return SUPSYS_ERR_INVALID_PARAMETER;
  Uids uids;
  if (uids.status() != 0) return uids.status();
  std::string path = file_path(c, std::string(rec->name, len));
  const bool rd = rec->flags & RDR_OPEN_READ;
  const bool wr = rec->flags & RDR_OPEN_WRITE;
  const bool cr = rec->flags & RDR_OPEN_CREATE;
  int oflags = O_CLOEXEC;
  const char* mode;
  if (cr && wr) {
    oflags |= (rd ? O_RDWR : O_WRONLY) | O_CREAT | O_TRUNC;
    mode = rd ? "w+" : "w";
  } else {
    oflags |= wr ? O_RDWR : O_RDONLY;
    mode = wr ? "r+" : "r";
  }
  mode_t perm = c->local_machine ? 0660 : 0600;
  int injected = seam("open", path);
  int fd = injected != 0 ? -1 : ::open(path.c_str(), oflags, perm);
  if (fd < 0) {
    int err = injected != 0 ? injected : errno;
    if (err == ENOENT) return SUPSYS_ERR_NOT_FOUND;
    if (err == EACCES) return kFileAccess;
    return os_error(err);
  }
  if (cr) {
    if (::fchmod(fd, perm) != 0 && errno != EPERM && errno != EACCES) {
      int err = errno;
      ::close(fd);
      return os_error(err);
    }
  }
  FILE* f = ::fdopen(fd, mode);
  if (f == nullptr) {
    int err = errno;
    ::close(fd);
    return os_error(err);
  }
  c->file = f;
  c->writing = wr ? 1 : 0;
  text_set(c->file_path, path);
  return 0;
}

uint32_t fat12_close(void* ctx, void*) {
  TFat12Context* c = as(ctx);
  if (c == nullptr) return SUPSYS_ERR_INVALID_PARAMETER;
  if (c->file == nullptr) return 0;
  int err = 0;
  if (c->writing) {
    if (fflush(c->file) != 0 || ::fsync(fileno(c->file)) != 0) err = errno;
  }
  int injected = seam("close", c->file_path != nullptr ? c->file_path : "");
  if (fclose(c->file) != 0 && err == 0) err = errno;
  if (injected != 0 && err == 0) err = injected;
  c->file = nullptr;
  c->writing = 0;
  text_set(c->file_path, std::string());
  if (err == 0) return 0;
  uint32_t st = os_error(err);
  return st != 0 ? st : kUnknownFs;
}

uint32_t fat12_read(void* ctx, void* info) {
  TFat12Context* c = as(ctx);
  auto* rec = static_cast<TReaderInfoRead*>(info);
  if (c == nullptr || rec == nullptr) return SUPSYS_ERR_INVALID_PARAMETER;
  if (rec->offset < 0 || rec->length < 0 || (rec->buf == nullptr && rec->length > 0)) return SUPSYS_ERR_INVALID_PARAMETER;
  if (c->file == nullptr) return kNoOpenFile;
  if (fseeko(c->file, rec->offset, SEEK_SET) != 0) return os_error(errno);
  size_t got = fread(rec->buf, 1, static_cast<size_t>(rec->length), c->file);
  if (got < static_cast<size_t>(rec->length) && ferror(c->file)) {
    int err = errno;
    clearerr(c->file);
    return os_error(err);
  }
  rec->length -= static_cast<int64_t>(got);
  return 0;
}

uint32_t fat12_write(void* ctx, void* info) {
  TFat12Context* c = as(ctx);
  auto* rec = static_cast<TReaderInfoWrite*>(info);
  if (c == nullptr || rec == nullptr) return SUPSYS_ERR_INVALID_PARAMETER;
  if (rec->offset < 0 || rec->length < 0 || rec->data == nullptr) return SUPSYS_ERR_INVALID_PARAMETER;
  if (c->file == nullptr) return kNoOpenFile;
  int injected = seam("write", c->file_path != nullptr ? c->file_path : "");
  if (injected != 0) return os_error(injected);
  if (fseeko(c->file, rec->offset, SEEK_SET) != 0) return os_error(errno);
  size_t put = fwrite(rec->data, 1, static_cast<size_t>(rec->length), c->file);
  if (put < static_cast<size_t>(rec->length) || fflush(c->file) != 0) {
    int err = errno;
    clearerr(c->file);
    uint32_t st = os_error(err);
    return st != 0 ? st : kUnknownFs;
  }
  rec->length = 0;
  return 0;
}

uint32_t fat12_chsize(void* ctx, void* info) {
  TFat12Context* c = as(ctx);
  auto* rec = static_cast<TReaderInfoValue64*>(info);
  if (c == nullptr || rec == nullptr) return SUPSYS_ERR_INVALID_PARAMETER;
  if (c->file == nullptr) return kNoOpenFile;
  if (fflush(c->file) != 0) return os_error(errno);
  int injected = seam("chsize", c->file_path != nullptr ? c->file_path : "");
  int rc = injected != 0 ? -1 : ::ftruncate(fileno(c->file), static_cast<off_t>(rec->value));
  if (rc != 0) {
    // A refused truncation is reported: the file keeps its old size.
    uint32_t st = os_error(injected != 0 ? injected : errno);
    return st != 0 ? st : kUnknownFs;
  }
  return 0;
}

uint32_t fat12_length(void* ctx, void* info) {
  TFat12Context* c = as(ctx);
  auto* rec = static_cast<TReaderInfoValue64*>(info);
  if (c == nullptr || rec == nullptr) return SUPSYS_ERR_INVALID_PARAMETER;
  if (c->file == nullptr) return kNoOpenFile;
  fflush(c->file);
  struct stat st;
  if (::fstat(fileno(c->file), &st) != 0) return os_error(errno);
  rec->value = static_cast<uint64_t>(st.st_size);
  return 0;
}

uint32_t fat12_unlink(void* ctx, void* info) {
  TFat12Context* c = as(ctx);
  auto* rec = static_cast<TReaderInfoUnlink*>(info);
  if (c == nullptr || rec == nullptr) return SUPSYS_ERR_INVALID_PARAMETER;
  if (c->file != nullptr || c->root == nullptr) return SUPSYS_ERR_INVALID_PARAMETER;
  const size_t len = static_cast<size_t>(rec->name_len);
  if (!safe_element(rec->name, len)) return SUPSYS_ERR_INVALID_PARAMETER;
  Uids uids;
  if (uids.status() != 0) return uids.status();
  std::string path = file_path(c, std::string(rec->name, len));
  int injected = seam("unlink", path);
  if (injected != 0) return os_error(injected);
  return ::unlink(path.c_str()) == 0 ? 0 : os_error(errno);
}

uint32_t fat12_free_space(void* ctx, void* info) {
  if (ctx == nullptr || info == nullptr) return SUPSYS_ERR_INVALID_PARAMETER;
  static_cast<TReaderInfoValue64*>(info)->value = ~0ull;
  return 0;
}

uint32_t fat12_get_param(void* ctx, void* info) {
  TFat12Context* c = as(ctx);
  auto* rec = static_cast<TReaderInfoGetParam*>(info);
  if (c == nullptr || rec == nullptr) return SUPSYS_ERR_INVALID_PARAMETER;
  if (rec->type == RDR_PARAM_UNIVERSAL_FLAGS) {
    rec->u.value = (rec->u.value & ~0x1Fu) | 0x01u | 0x04u | (c->long_names ? 0x02u : 0u);
    return 0;
  }
  if (rec->type == RDR_PARAM_PASSWORD_FLAGS) {
    rec->u.value = 4;
    return 0;
  }
  return kBadParamType;
}

uint32_t fat12_get_password_type(void* ctx, void* info) {
  auto* rec = static_cast<TReaderInfoValue32*>(info);
  if (ctx == nullptr || rec == nullptr) return SUPSYS_ERR_INVALID_PARAMETER;
  if ((rec->value & 0xF0u) != 0x30u) return SUPSYS_ERR_INVALID_PARAMETER;
  rec->value = 0x30;
  return 0;
}

uint32_t fat12_text_info(void* ctx, void* info) {
  auto* rec = static_cast<TSupSysInfoText*>(info);
  if (ctx == nullptr || rec == nullptr) return SUPSYS_ERR_INVALID_PARAMETER;
  // The text convention: the capacity counts characters, the buffer holds one byte more.
  const uint64_t need = sizeof(kText) - 1;
  uint32_t st = 0;
  if (rec->text != nullptr) {
    if (rec->length < need) {
      st = SUPSYS_ERR_MORE_DATA;
    } else {
      memcpy(rec->text, kText, sizeof(kText));
    }
  }
  rec->length = need;
  return st;
}

uint32_t fat12_lock(void* ctx, void*) {
  TFat12Context* c = as(ctx);
  if (c == nullptr) return SUPSYS_ERR_INVALID_PARAMETER;
  if (c->locked) return 0;
  if (c->mutex == nullptr || ubi_mutex_lock(c->mutex) != 0) return kMutexNotTaken;
  c->locked = 1;
  return 0;
}

uint32_t fat12_unlock(void* ctx, void*) {
  TFat12Context* c = as(ctx);
  if (c == nullptr) return SUPSYS_ERR_INVALID_PARAMETER;
  if (c->locked && c->mutex != nullptr) ubi_mutex_unlock(c->mutex);
  c->locked = 0;
  return 0;
}

uint32_t fat12_context_free(void* ctx, void*) {
  context_delete(as(ctx));
  return 0;
}

}  // namespace carriers::fs
