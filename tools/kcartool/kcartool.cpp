// kcartool: key carrier core commands over the harness provider.
//   kcartool crc NAME                               the four-character unique-name suffix of a name
//   kcartool create NAME                            a new container without keys
//   kcartool open NAME [--print name|unique|fqcn]   opens a container (and prints one of its names)
//   kcartool list READER                            name, unique name and FQCN of each container
//   kcartool delete NAME                            deletes a container
//   kcartool create NAME --alg ALG_ID [--paramset OID]   a new container with a new key (keys.cpp)
//   kcartool create NAME --alg 0xA400|0x2400 --bits N   a new container with an RSA key made on its card
//   kcartool pubkey NAME FILE                       the signature key's SubjectPublicKeyInfo (PEM)
//   kcartool sign-hash NAME HASHFILE SIGFILE [--repeat N]  GOST R 34.10 signature of a digest (s || r)
//   kcartool sign-data NAME FILE SIGFILE [--alg ALG] [--repeat N]  FILE hashed on the carrier when it
//                                                   hashes, else in software, then signed (s || r)
//   kcartool sign-file NAME FILE SIGFILE            a card key's signature of a file, as openssl dgst -verify reads it
//   kcartool passwd NAME                            changes the container password (windows)
//   kcartool login READER                           authenticates the carrier's main position and
//                                                   prints "sm type N on" under secure messaging
//   kcartool set-cert NAME CERTFILE                 keeps the key's certificate (PEM or DER)
//   kcartool card-pin NAME [--role 0x10|0x20|0x30] [--by 0x10|0x20]   changes a carrier PIN (windows)
//   kcartool guid NAME                              the carrier's GUID, memory form in lower-case hex
//   kcartool enum-readers [--flags F]               one reader record per line: its texts and its
//                                                   flags byte in hex, tab-separated
//   kcartool enum [--flags F]                       one container record per line: its texts and,
//                                                   with 0x400, the two information bytes in hex
//   kcartool ext-set NAME OID HEX, ext-del NAME OID adds or replaces, removes a container extension
//   kcartool ext-list NAME                          per extension: the OID, a tab, the value in hex
//   kcartool certstore NAME OUT [--root] [--print]  the carrier's user (or root) store, serialised;
//                                                   --print: thumbprint, container, provider per line
//   kcartool set-roots NAME CERT...                 keeps authority certificates in the container
//   kcartool card-hash NAME FILE PIECE              the carrier's Streebog-256 hash of the file, fed
//                                                   in pieces of PIECE bytes (hex)
//   kcartool readers-wnd                            the reader selection list: nickname, applet count,
//                                                   the applets' statuses (0x%08X, comma-separated)
//   kcartool create NAME --alg ALG_ID --split K --part P...   a new K-of-n split container whose key
//                                                   goes into the part containers P
//   kcartool split NAME --k K --part P...           converts the container to K-of-n split protection
//                                                   over the part containers P (made when absent)
//   kcartool create NAME ... --virtual               the split container is a virtual one (type 9): every
//                                                   part is synchronised in order, index i in bits 16-19
//   kcartool nk-sync NAME PART [--index I]          writes one part of a split container
//   kcartool pubkey|sign-hash ... --part P...       a virtual split container's parts handed over first
//   kcartool pininfo NAME                           a split container's split information:
//                                                   type=T n=N k=K names=A,B,... id=HEX|-
//   kcartool random N                               N bytes of the touch random source, in hex
//   --type N                                        the provider type the tool runs as (80)
//   --silent                                        containers are opened silently (flag 0x40)
// Each command runs on a worker thread; the main thread serves the windows (the UI thread).
// Failures print "error 0x%08X" and exit 1.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <chrono>
#include <string>
#include <thread>

#include "azu/status.h"
#include "azu/support/home.h"
#include "carriers/supsys.h"
#include "carriers/rdr.h"
#include "harness.h"
#include "kcar/carrier.h"
#include "kcar/carrier_names.h"
#include "kcar/certstore.h"
#include "kcar/choice.h"
#include "kcar/enum_containers.h"
#include "kcar/files.h"
#include "kcar/lifecycle.h"
#include "kcar/manager.h"
#include "kcar/names.h"
#include "kcar/services.h"
#include "tool.h"
#include "ui/thread.h"

namespace {

using kcartool::Tool;
using kcartool::failed;

int usage() {
  std::fprintf(stderr,
               "usage: kcartool crc NAME | create NAME [--alg ALG_ID [--paramset OID | --bits N]] | "
               "open NAME [--print name|unique|fqcn] | list READER | delete NAME | pubkey NAME FILE | "
               "sign-hash NAME HASHFILE SIGFILE [--repeat N] | sign-data NAME FILE SIGFILE [--alg ALG] [--repeat N] | "
               "sign-file NAME FILE SIGFILE | passwd NAME | login READER | set-cert NAME CERTFILE | "
               "card-pin NAME [--role 0x10|0x20|0x30] [--by 0x10|0x20] | guid NAME | enum-readers [--flags F] | "
               "dh NAME PEER_PEM UKM_HEX OUT | rng-check NAME | "
               "enum [--flags F] | ext-set NAME OID HEX | ext-del NAME OID | ext-list NAME | "
               "certstore NAME OUT [--root] [--print] | set-roots NAME CERT... | readers-wnd | card-hash NAME FILE PIECE | "
               "create NAME --alg ALG_ID --split K --part P... [--virtual] | nk-sync NAME PART [--index I] | split NAME --k K --part P... | pininfo NAME | random N [--type N] [--silent]\n");
  return 2;
}

int cmd_create(const char* name) {
  Tool t;
  if (uint32_t r = t.start()) return failed(r);
  CONTAINER_HANDLE* h = nullptr;
  KCAR_CURRENT_PARAMS* cp = nullptr;
  if (uint32_t r = t.open(name, 0x08, &h, &cp)) return failed(r);
  kcar_op_lock(cp);
  uint32_t r = SetContainer(t.c, h->prov, cp);
  kcar_release_context(cp);
  kcar_close(t.c, h, cp);
  return r == 0 ? 0 : failed(r);
}

int cmd_open(const char* name, const char* form) {
  Tool t;
  if (uint32_t r = t.start()) return failed(r);
  CONTAINER_HANDLE* h = nullptr;
  KCAR_CURRENT_PARAMS* cp = nullptr;
  if (uint32_t r = t.open(name, 0, &h, &cp)) return failed(r);
  uint32_t r = 0;
  if (form != nullptr) {
    std::string text;
    if ((r = t.name_of(h, cp, form, text)) == 0) std::printf("%s\n", text.c_str());
  }
  kcar_close(t.c, h, cp);
  return r == 0 ? 0 : failed(r);
}

int cmd_delete(const char* name) {
  Tool t;
  if (uint32_t r = t.start()) return failed(r);
  CONTAINER_HANDLE* h = nullptr;
  KCAR_CURRENT_PARAMS* cp = nullptr;
  if (uint32_t r = t.open(name, 0x10, &h, &cp)) return failed(r);
  if (cp != nullptr) kcar_close(t.c, h, cp);
  return 0;
}

int cmd_guid(const char* name) {
  Tool t;
  if (uint32_t r = t.start()) return failed(r);
  CONTAINER_HANDLE* h = nullptr;
  KCAR_CURRENT_PARAMS* cp = nullptr;
  if (uint32_t r = t.open(name, 0, &h, &cp)) return failed(r);
  h->carrier = cp;
  uint8_t guid[16];
  uint32_t len = sizeof guid;
  const bool ok = kcar_get_smartcard_guid(t.c, h, guid, &len) != 0;
  const uint32_t r = ok ? 0 : rGetLastError(t.c);
  kcar_close(t.c, h, cp);
  if (!ok) return failed(r);
  for (uint8_t b : guid) std::printf("%02x", b);
  std::printf("\n");
  return 0;
}

int cmd_enum_readers(uint32_t flags) {
  Tool t;
  if (uint32_t r = t.start()) return failed(r);
  KCAR_RDR_SLOT* slot = nullptr;
  if (uint32_t r = kcar_open_rdr_list(t.c, nullptr, nullptr, &slot)) return failed(r);
  KCAR_ENUM_READERS* e = nullptr;
  uint32_t len = 0;
  if (uint32_t r = kcar_enum_readers_open(t.c, t.p.handle(0), slot, &e, flags, &len)) return failed(r);
  const int texts = (flags & KCAR_ENUM_APPLETS) ? 3 : 2;
  std::string buf(len, '\0');
  uint32_t r = 0;
  for (;;) {
    uint32_t n = static_cast<uint32_t>(buf.size());
    r = kcar_enum_readers_next(t.c, e, buf.data(), &n);
    if (r == AZU_ERROR_MORE_DATA) {
      buf.assign(n, '\0');
      continue;
    }
    if (r != 0) break;
    size_t at = 0;
    for (int i = 0; i < texts; ++i) {
      std::printf("%s\t", buf.c_str() + at);
      at += std::strlen(buf.c_str() + at) + 1;
    }
    std::printf("%02X\n", static_cast<uint8_t>(buf[at]));
  }
  kcar_enum_readers_close(t.c, e);
  return r == AZU_ERROR_NO_MORE_ITEMS ? 0 : failed(r);
}

// card-pin NAME [--role R] [--by B]: the role defaults to the user's, the authenticating role to
// the role itself.
int card_pin(int argc, char** argv) {
  uint32_t role = 0x20, by = 0;
  for (int i = 3; i < argc; i += 2) {
    if (i + 1 >= argc) return usage();
    const std::string opt = argv[i];
    const unsigned long v = std::strtoul(argv[i + 1], nullptr, 0);
    if (opt == "--role" && (v == 0x10 || v == 0x20 || v == 0x30)) role = static_cast<uint32_t>(v);
    else if (opt == "--by" && (v == 0x10 || v == 0x20)) by = static_cast<uint32_t>(v);
    else return usage();
  }
  return kcartool::cmd_card_pin(argv[2], role, by != 0 ? by : role);
}

// "--part P" pairs from argv[from] on (and "--virtual" where allowed): false on anything else.
bool take_parts(int argc, char** argv, int from, std::vector<const char*>& parts, bool* virtual_split) {
  for (int i = from; i < argc; ++i) {
    if (virtual_split != nullptr && std::strcmp(argv[i], "--virtual") == 0) {
      *virtual_split = true;
    } else if (std::strcmp(argv[i], "--part") == 0 && i + 1 < argc) {
      parts.push_back(argv[++i]);
    } else {
      return false;
    }
  }
  return true;
}

int run_command(int argc, char** argv) {
  // A home gets the sections of the carrier modules linked in here that it lacks.
  support_load_library();
  supsys_install_module_sections();
  if (argc >= 2 && std::strcmp(argv[1], "enum-readers") == 0) {
    if (argc == 2) return cmd_enum_readers(0);
    if (argc == 4 && std::strcmp(argv[2], "--flags") == 0) return cmd_enum_readers(std::strtoul(argv[3], nullptr, 0));
    return usage();
  }
  if (argc == 2 && std::strcmp(argv[1], "enum") == 0) return kcartool::cmd_enum(0);
  if (argc == 2 && std::strcmp(argv[1], "readers-wnd") == 0) return kcartool::cmd_readers_wnd();
  if (argc < 3) return usage();
  const std::string cmd = argv[1];
  if (cmd == "crc" && argc == 3) {
    uint16_t crc = 0;
    CRC16l(&crc, argv[2]);
    char suffix[5];
    kcar_crc_suffix(crc, suffix);
    std::printf("%s\n", suffix);
    return 0;
  }
  if (cmd == "create" && argc == 3) return cmd_create(argv[2]);
  if (cmd == "open" && argc == 3) return cmd_open(argv[2], nullptr);
  if (cmd == "open" && argc == 5 && std::strcmp(argv[3], "--print") == 0) {
    const std::string f = argv[4];
    if (f != "name" && f != "unique" && f != "fqcn") return usage();
    return cmd_open(argv[2], argv[4]);
  }
  if (cmd == "list" && argc == 3) return kcartool::cmd_list(argv[2]);
  if (cmd == "enum" && argc == 4 && std::strcmp(argv[2], "--flags") == 0)
    return kcartool::cmd_enum(std::strtoul(argv[3], nullptr, 0));
  if (cmd == "ext-set" && argc == 5) return kcartool::cmd_ext_set(argv[2], argv[3], argv[4]);
  if (cmd == "ext-del" && argc == 4) return kcartool::cmd_ext_set(argv[2], argv[3], nullptr);
  if (cmd == "ext-list" && argc == 3) return kcartool::cmd_ext_list(argv[2]);
  if (cmd == "delete" && argc == 3) return cmd_delete(argv[2]);
  if (cmd == "create" && argc >= 9 && std::strcmp(argv[3], "--alg") == 0 && std::strcmp(argv[5], "--split") == 0) {
    std::vector<const char*> parts;
    bool virtual_split = false;
    if (!take_parts(argc, argv, 7, parts, &virtual_split)) return usage();
    return kcartool::cmd_create_key(argv[2], argv[4], nullptr, parts, static_cast<uint32_t>(std::strtoul(argv[6], nullptr, 0)),
                                    virtual_split);
  }
  if (cmd == "create" && argc == 7 && std::strcmp(argv[3], "--alg") == 0 && std::strcmp(argv[5], "--bits") == 0)
    return kcartool::cmd_create_rsa_key(argv[2], argv[4], argv[6]);
  if (cmd == "create" && (argc == 5 || argc == 7) && std::strcmp(argv[3], "--alg") == 0)
    return kcartool::cmd_create_key(argv[2], argv[4], argc == 7 && std::strcmp(argv[5], "--paramset") == 0 ? argv[6] : nullptr);
  if (cmd == "pubkey" && argc >= 4) {
    std::vector<const char*> parts;
    if (!take_parts(argc, argv, 4, parts, nullptr)) return usage();
    return kcartool::cmd_pubkey(argv[2], argv[3], parts);
  }
  if (cmd == "sign-hash" && (argc == 5 || (argc > 6 && std::strcmp(argv[5], "--part") == 0))) {
    std::vector<const char*> parts;
    if (!take_parts(argc, argv, 5, parts, nullptr)) return usage();
    return kcartool::cmd_sign_hash(argv[2], argv[3], argv[4], 1, parts);
  }
  if (cmd == "nk-sync" && (argc == 4 || (argc == 6 && std::strcmp(argv[4], "--index") == 0)))
    return kcartool::cmd_nk_sync(argv[2], argv[3], argc == 6 ? static_cast<uint32_t>(std::strtoul(argv[5], nullptr, 0)) : 0);
  if (cmd == "sign-hash" && argc == 7 && std::strcmp(argv[5], "--repeat") == 0 && std::atoi(argv[6]) >= 1)
    return kcartool::cmd_sign_hash(argv[2], argv[3], argv[4], std::atoi(argv[6]));
  if (cmd == "sign-data" && argc >= 5) {
    const char* alg = nullptr;
    int repeat = 1;
    for (int i = 5; i + 1 < argc + 1; i += 2) {
      if (i + 1 >= argc) return usage();
      if (std::strcmp(argv[i], "--alg") == 0) alg = argv[i + 1];
      else if (std::strcmp(argv[i], "--repeat") == 0) repeat = std::atoi(argv[i + 1]);
      else return usage();
    }
    if (repeat < 1) return usage();
    return kcartool::cmd_sign_data(argv[2], argv[3], argv[4], alg, repeat);
  }
  if (cmd == "sign-file" && argc == 5) return kcartool::cmd_sign_file(argv[2], argv[3], argv[4]);
  if (cmd == "passwd" && argc == 3) return kcartool::cmd_passwd(argv[2]);
  if (cmd == "login" && argc == 3) return kcartool::cmd_login(argv[2]);
  if (cmd == "set-cert" && argc == 4) return kcartool::cmd_set_cert(argv[2], argv[3]);
  if (cmd == "guid" && argc == 3) return cmd_guid(argv[2]);
  if (cmd == "card-pin") return card_pin(argc, argv);
  if (cmd == "dh" && argc == 6) return kcartool::cmd_dh(argv[2], argv[3], argv[4], argv[5]);
  if (cmd == "rng-check" && argc == 3) return kcartool::cmd_rng_check(argv[2]);
  if (cmd == "card-hash" && argc == 5) return kcartool::cmd_card_hash(argv[2], argv[3], std::strtoul(argv[4], nullptr, 0));
  if (cmd == "certstore" && argc >= 4) {
    bool root = false, print = false;
    for (int i = 4; i < argc; ++i) {
      if (std::strcmp(argv[i], "--root") == 0) root = true;
      else if (std::strcmp(argv[i], "--print") == 0) print = true;
      else return usage();
    }
    return kcartool::cmd_certstore(argv[2], argv[3], root, print);
  }
  if (cmd == "split" && argc >= 7 && std::strcmp(argv[3], "--k") == 0) {
    std::vector<const char*> parts;
    if (!take_parts(argc, argv, 5, parts, nullptr)) return usage();
    return kcartool::cmd_split(argv[2], static_cast<uint32_t>(std::strtoul(argv[4], nullptr, 0)), parts);
  }
  if (cmd == "pininfo" && argc == 3) return kcartool::cmd_pininfo(argv[2]);
  if (cmd == "random" && argc == 3) return kcartool::cmd_random(std::strtoull(argv[2], nullptr, 10));
  if (cmd == "set-roots" && argc >= 4) return kcartool::cmd_set_roots(argv[2], argv + 3, argc - 3);
  return usage();
}

// Takes "--type N" (the provider type the tool runs as) out of the arguments; false when N is
// missing.
bool take_type_option(int& argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--type") != 0) continue;
    if (i + 1 >= argc) return false;
    kcartool::provider_type() = static_cast<uint32_t>(std::strtoul(argv[i + 1], nullptr, 0));
    for (int k = i; k + 2 <= argc; ++k) argv[k] = argv[k + 2];
    argc -= 2;
    return true;
  }
  return true;
}

// Takes the global "--silent" out of the arguments.
void take_silent_option(int& argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--silent") != 0) continue;
    kcartool::open_flags() |= PROV_FLAG_SILENT;
    for (int k = i; k + 1 <= argc; ++k) argv[k] = argv[k + 1];
    --argc;
    return;
  }
}

}  // namespace

// The command runs on a worker; the main thread is the UI thread until the command ends.
int main(int argc, char** argv) {
  if (!take_type_option(argc, argv)) return usage();
  take_silent_option(argc, argv);
  ui::UiThread& ui = ui::UiThread::instance();
  int status = 2;
  std::thread worker([&] {
    while (!ui.running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    status = run_command(argc, argv);
    ui.stop();
  });
  ui.runHere();
  worker.join();
  return status;
}
