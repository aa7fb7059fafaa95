// The kcartool commands of split containers: converting a container to split protection over part
// containers, and the split information of its header.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "kcar/auth.h"
#include "kcar/split.h"
#include "tool.h"

namespace kcartool {

uint32_t SplitParts::open(const char* name) {
  CONTAINER_HANDLE* h = nullptr;
  KCAR_CURRENT_PARAMS* cp = nullptr;
  uint32_t r = t.open(name, PROV_FLAG_NEWKEYSET, &h, &cp);
  if (r == AZU_NTE_EXISTS) r = t.open(name, 0, &h, &cp);
  if (r != 0) return r;
  h->carrier = cp;
  handles.push_back(h);
  contexts.push_back(cp);
  return 0;
}

uint32_t SplitParts::open_all(const std::vector<const char*>& names) {
  for (const char* p : names)
    if (uint32_t r = open(p)) return r;
  return 0;
}

SplitParts::~SplitParts() {
  for (size_t i = contexts.size(); i-- > 0;) kcar_close(t.c, handles[i], contexts[i]);
}

uint32_t hand_over_virtual_parts(Tool& t, CONTAINER_HANDLE* h, SplitParts& parts, const std::vector<const char*>& names) {
  if (names.empty()) return 0;
  uint32_t len = 0;
  if (!kcar_pin_info(t.c, h, &len, nullptr)) return rGetLastError(t.c);
  std::vector<uint8_t> info(len);
  if (!kcar_pin_info(t.c, h, &len, info.data())) return rGetLastError(t.c);
  if (len < 8 || info[0] != KCAR_SPLIT_VIRTUAL) return AZU_NTE_BAD_KEY_STATE;
  const uint32_t n = info[4] | (info[5] << 8), k = info[6] | (info[7] << 8);
  if (uint32_t r = parts.open_all(names)) return r;
  // The split record holds n handles; the slots of parts not given stay empty.
  std::vector<KCAR_CURRENT_PARAMS*> record(std::max<size_t>(n, parts.contexts.size()), nullptr);
  std::copy(parts.contexts.begin(), parts.contexts.end(), record.begin());
  if (!kcar_set_pin_nk(t.c, h, record.data(), static_cast<uint32_t>(record.size()), k, KCAR_SPLIT_VIRTUAL))
    return rGetLastError(t.c);
  return 0;
}

namespace {

// Opens the container and its parts (made anew when absent), runs fn on them and closes them.
template <class Fn>
int with_parts(const char* name, const std::vector<const char*>& part_names, Fn fn) {
  Tool t;
  if (uint32_t r = t.start()) return failed(r);
  CONTAINER_HANDLE* h = nullptr;
  KCAR_CURRENT_PARAMS* cp = nullptr;
  if (uint32_t r = t.open(name, 0, &h, &cp)) return failed(r);
  h->carrier = cp;
  uint32_t r = 0;
  {
    SplitParts parts(t);
    r = parts.open_all(part_names);
    if (r == 0) r = fn(t, h, parts);
  }
  kcar_close(t.c, h, cp);
  return r == 0 ? 0 : failed(r);
}

}  // namespace

int cmd_nk_sync(const char* name, const char* part, uint32_t index) {
  return with_parts(name, {part}, [&](Tool& t, CONTAINER_HANDLE* h, SplitParts& parts) {
    return kcar_nk_sync(t.c, h, parts.contexts[0], kVirtualIndexFlag | (index << 16)) ? 0u : rGetLastError(t.c);
  });
}

int cmd_split(const char* name, uint32_t k, const std::vector<const char*>& part_names) {
  return with_parts(name, part_names, [&](Tool& t, CONTAINER_HANDLE* h, SplitParts& parts) {
    return kcar_change_pin_nk(t.c, h, parts.contexts.data(), static_cast<uint32_t>(parts.contexts.size()), k,
                              KCAR_SPLIT_PARTS)
               ? 0u
               : rGetLastError(t.c);
  });
}

int cmd_pininfo(const char* name) {
  Tool t;
  if (uint32_t r = t.start()) return failed(r);
  CONTAINER_HANDLE* h = nullptr;
  KCAR_CURRENT_PARAMS* cp = nullptr;
  if (uint32_t r = t.open(name, 0, &h, &cp)) return failed(r);
  h->carrier = cp;
  uint32_t len = 0;
  std::vector<uint8_t> buf;
  uint32_t r = kcar_pin_info(t.c, h, &len, nullptr) ? 0 : rGetLastError(t.c);
  if (r == 0) {
    buf.resize(len);
    if (!kcar_pin_info(t.c, h, &len, buf.data())) r = rGetLastError(t.c);
  }
  kcar_close(t.c, h, cp);
  if (r != 0) return failed(r);
  const uint32_t type = buf[0];
  if (len < 15 || (type != KCAR_SPLIT_PARTS && type != KCAR_SPLIT_VIRTUAL && type != KCAR_SPLIT_VIRTUAL_NAMED)) {
    std::printf("type=%u\n", type);
    return 0;
  }
  const uint32_t n = buf[4] | (buf[5] << 8), k = buf[6] | (buf[7] << 8);
  const bool with_id = type != KCAR_SPLIT_PARTS;
  const size_t names_end = len - 7 - (with_id ? 8 : 0);
  std::string names;
  for (size_t at = 8; at < names_end;) {
    const std::string s(reinterpret_cast<const char*>(buf.data() + at));
    if (at > 8) names += ',';
    names += s;
    at += s.size() + 1;
  }
  std::string id = "-";
  if (with_id) {
    id.clear();
    char hex[3];
    for (size_t i = names_end; i < names_end + 8; ++i) {
      std::snprintf(hex, sizeof hex, "%02x", buf[i]);
      id += hex;
    }
  }
  std::printf("type=%u n=%u k=%u names=%s id=%s\n", type, n, k, names.c_str(), id.c_str());
  return 0;
}

}  // namespace kcartool
