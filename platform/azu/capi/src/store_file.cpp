// The file of a persistent certificate store: its DER form, its name under the app home and the
// locked change (read, change, write a temporary, sync, rename).
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "azu/support/home.h"
#include "store.h"

namespace azu::capi::store {
namespace {

using asn1::Reader;
using asn1::Writer;

DWORD errno_status(int e) {
  switch (e) {
    case EACCES: case EPERM: case EROFS: return AZU_E_ACCESSDENIED;
    case ENOSPC: return AZU_ERROR_DISK_FULL;
    case ENOMEM: return AZU_NTE_NO_MEMORY;
    default: return AZU_NTE_FAIL;
  }
}

int put_uint(Writer& w, uint64_t v) { return asn1::put_int64(w, static_cast<int64_t>(v)); }

int get_uint32(Reader& r, DWORD& out) {
  int64_t v = 0;
  AZU_ASN1_TRY(asn1::get_int64(r, v));
  if (v < 0 || v > 0xFFFFFFFFll) return r.fail(ASN1_E_BAD_VALUE);
  out = static_cast<DWORD>(v);
  return ASN1_OK;
}

int decode_entries(Reader& r, std::vector<Entry>& out) {
  Reader file, list;
  AZU_ASN1_TRY(r.enter(ASN1_TAG_SEQUENCE, file));
  DWORD version = 0;
  AZU_ASN1_TRY(get_uint32(file, version));
  if (version != 1) return file.fail(ASN1_E_BAD_VALUE);
  AZU_ASN1_TRY(file.enter(ASN1_TAG_SEQUENCE, list));
  while (!list.at_end()) {
    Reader e, props;
    AZU_ASN1_TRY(list.enter(ASN1_TAG_SEQUENCE, e));
    Entry en;
    DWORD kind = 0;
    AZU_ASN1_TRY(get_uint32(e, kind));
    if (kind != kCert && kind != kCrl) return e.fail(ASN1_E_BAD_VALUE);
    en.kind = static_cast<int>(kind);
    const uint8_t* p;
    size_t n;
    AZU_ASN1_TRY(e.primitive(ASN1_TAG_OCTET_STRING, p, n));
    en.der.assign(p, p + n);
    AZU_ASN1_TRY(e.enter(ASN1_TAG_SEQUENCE, props));
    while (!props.at_end()) {
      Reader one;
      AZU_ASN1_TRY(props.enter(ASN1_TAG_SEQUENCE, one));
      DWORD id = 0;
      AZU_ASN1_TRY(get_uint32(one, id));
      AZU_ASN1_TRY(one.primitive(ASN1_TAG_OCTET_STRING, p, n));
      en.props[id].assign(p, p + n);
      AZU_ASN1_TRY(props.leave(one));
    }
    AZU_ASN1_TRY(e.leave(props));
    AZU_ASN1_TRY(list.leave(e));
    out.push_back(std::move(en));
  }
  AZU_ASN1_TRY(file.leave(list));
  AZU_ASN1_TRY(r.leave(file));
  return r.finish();
}

void close_keep_errno(int fd) {
  int e = errno;
  ::close(fd);
  errno = e;
}

bool write_all(int fd, const uint8_t* p, size_t n) {
  while (n) {
    ssize_t k = ::write(fd, p, n);
    if (k < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += k;
    n -= static_cast<size_t>(k);
  }
  return true;
}

}  // namespace

int encode_file(const std::vector<Entry>& entries, Bytes& out) {
  Writer w;
  int st = asn1::put_wrapped(w, ASN1_TAG_SEQUENCE, [&]() -> int {
    size_t mark = w.size();
    AZU_ASN1_TRY(asn1::put_wrapped(w, ASN1_TAG_SEQUENCE, [&]() -> int {
      size_t m = w.size();
      for (size_t i = entries.size(); i-- > 0;) {
        const Entry& e = entries[i];
        AZU_ASN1_TRY(asn1::put_wrapped(w, ASN1_TAG_SEQUENCE, [&]() -> int {
          size_t me = w.size();
          AZU_ASN1_TRY(asn1::put_wrapped(w, ASN1_TAG_SEQUENCE, [&]() -> int {
            size_t mp = w.size();
            for (auto it = e.props.rbegin(); it != e.props.rend(); ++it) {
              AZU_ASN1_TRY(asn1::put_wrapped(w, ASN1_TAG_SEQUENCE, [&]() -> int {
                size_t m1 = w.size();
                AZU_ASN1_TRY(asn1::put_octets(w, it->second.data(), it->second.size()));
                AZU_ASN1_TRY(put_uint(w, it->first));
                return static_cast<int>(w.size() - m1);
              }));
            }
            return static_cast<int>(w.size() - mp);
          }));
          AZU_ASN1_TRY(asn1::put_octets(w, e.der.data(), e.der.size()));
          AZU_ASN1_TRY(put_uint(w, static_cast<uint64_t>(e.kind)));
          return static_cast<int>(w.size() - me);
        }));
      }
      return static_cast<int>(w.size() - m);
    }));
    AZU_ASN1_TRY(put_uint(w, 1));
    return static_cast<int>(w.size() - mark);
  });
  if (st < 0) return st;
  out = w.bytes();
  return ASN1_OK;
}

DWORD decode_file(const uint8_t* p, size_t n, std::vector<Entry>& out) {
  out.clear();
  if (n == 0) return 0;
  Input in(p, n);
  int st = decode_entries(in.r, out);
  if (st) {
    out.clear();
    return asn1_status(st);
  }
  return 0;
}

std::string escape_name(const std::string& name) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : name) {
    if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string store_path(const std::string& upper_utf8) {
  std::string home = support_home_dir();
  return home + "/stores/" + escape_name(upper_utf8);
}

DWORD read_file(const std::string& path, std::vector<Entry>& out) {
  out.clear();
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? 0 : errno_status(errno);
  Bytes data;
  uint8_t buf[65536];
  for (;;) {
    ssize_t k = ::read(fd, buf, sizeof buf);
    if (k < 0) {
      if (errno == EINTR) continue;
      close_keep_errno(fd);
      return errno_status(errno);
    }
    if (k == 0) break;
    data.insert(data.end(), buf, buf + k);
  }
  ::close(fd);
  return decode_file(data.data(), data.size(), out);
}

DWORD change_file_impl(const std::string& path, DWORD (*fn)(void*, std::vector<Entry>&), void* arg) {
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::path(path).parent_path();
  std::filesystem::create_directories(dir, ec);
  if (ec) return errno_status(ec.value());
  std::string lock = path + ".lock";
  std::string tmp = path + ".tmp";
  int lfd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lfd < 0) return errno_status(errno);
  while (::flock(lfd, LOCK_EX) != 0) {
    if (errno != EINTR) {
      DWORD st = errno_status(errno);
      ::close(lfd);
      return st;
    }
  }
  DWORD st = 0;
  try {
    std::vector<Entry> entries;
    st = read_file(path, entries);
    if (!st) st = fn(arg, entries);
    Bytes der;
    if (!st && encode_file(entries, der) != ASN1_OK) st = AZU_NTE_FAIL;
    if (!st) {
      int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (fd < 0) {
        st = errno_status(errno);
      } else {
        bool ok = write_all(fd, der.data(), der.size()) && ::fsync(fd) == 0;
        if (!ok) st = errno_status(errno);
        if (::close(fd) != 0 && !st) st = errno_status(errno);
        if (!st && ::rename(tmp.c_str(), path.c_str()) != 0) st = errno_status(errno);
        if (st) ::unlink(tmp.c_str());
      }
      if (!st) {
        int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dfd >= 0) {
          ::fsync(dfd);
          ::close(dfd);
        }
      }
    }
  } catch (const std::bad_alloc&) {
    st = AZU_NTE_NO_MEMORY;
  }
  ::flock(lfd, LOCK_UN);
  ::close(lfd);
  return st;
}

DWORD encode_key_prov_info(const CRYPT_KEY_PROV_INFO& info, Bytes& out) {
  if (!info.pwszContainerName) return AZU_E_INVALIDARG;
  std::string container = utf8_of(info.pwszContainerName);
  std::optional<std::string> provider;
  if (info.pwszProvName) provider = utf8_of(info.pwszProvName);
  Writer w;
  int st = asn1::put_wrapped(w, ASN1_TAG_SEQUENCE, [&]() -> int {
    size_t m = w.size();
    AZU_ASN1_TRY(put_uint(w, info.dwKeySpec));
    AZU_ASN1_TRY(put_uint(w, info.dwFlags));
    AZU_ASN1_TRY(put_uint(w, info.dwProvType));
    if (provider)
      AZU_ASN1_TRY(asn1::put_octets(w, reinterpret_cast<const uint8_t*>(provider->data()), provider->size(),
                                    ASN1_TAG_UTF8_STRING));
    AZU_ASN1_TRY(asn1::put_octets(w, reinterpret_cast<const uint8_t*>(container.data()), container.size(),
                                  ASN1_TAG_UTF8_STRING));
    return static_cast<int>(w.size() - m);
  });
  if (st < 0) return AZU_NTE_FAIL;
  out = w.bytes();
  return 0;
}

DWORD decode_key_prov_info(const Bytes& v, KeyProvInfo& out) {
  Input in(v.data(), v.size());
  auto body = [&]() -> int {
    Reader s;
    AZU_ASN1_TRY(in.r.enter(ASN1_TAG_SEQUENCE, s));
    const uint8_t* p;
    size_t n;
    AZU_ASN1_TRY(s.primitive(ASN1_TAG_UTF8_STRING, p, n));
    out.container = wide_of_utf8(std::string(reinterpret_cast<const char*>(p), n));
    if (s.next_is(ASN1_TAG_UTF8_STRING)) {
      AZU_ASN1_TRY(s.primitive(ASN1_TAG_UTF8_STRING, p, n));
      out.provider = wide_of_utf8(std::string(reinterpret_cast<const char*>(p), n));
    }
    AZU_ASN1_TRY(get_uint32(s, out.prov_type));
    AZU_ASN1_TRY(get_uint32(s, out.flags));
    AZU_ASN1_TRY(get_uint32(s, out.key_spec));
    AZU_ASN1_TRY(in.r.leave(s));
    return in.r.finish();
  };
  int st = body();
  return st ? asn1_status(st) : 0;
}

}  // namespace azu::capi::store
