// The store modules: tables, flags and ids, DIR items, FAT12 drives, removable media and the
// media script, locks across processes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstring>
#include <set>
#include <thread>

#include "azu/support/loader.h"
#include "helpers.h"

extern "C" {
const TSupSysFunctionTable_* hdimage_reader_get_table(void);
const TSupSysFunctionTable_* hsm_reader_get_table(void);
const TSupSysFunctionTable_* dir_reader_get_table(void);
const TSupSysFunctionTable_* fat12_reader_get_table(void);
const TSupSysFunctionTable_* default_reader_get_table(void);
const TSupSysFunctionTable_* dir_reader_get_group_table(void);
const TSupSysFunctionTable_* fat12_reader_get_group_table(void);
const TSupSysFunctionTable_* default_reader_get_group_table(void);
}

using fstest::Carrier;

namespace {

TSupSysContext_ over(const TSupSysFunctionTable_* t, void* module_ctx = nullptr) {
  TSupSysContext_ c{};
  c.table = t;
  c.module_ctx = module_ctx;
  return c;
}

// A module context made by the module's REGISTER for a connect path and an instance.
void* registered(const TSupSysFunctionTable_* t, const char* path, const char* instance, uint32_t* status) {
  TSupSysContext_ c = over(t);
  TSupSysInfoRegister rec{nullptr, instance != nullptr ? strlen(instance) : 0, instance, strlen(path), path, 0};
  *status = supsys_call(&c, SUPSYS_FUN_REGISTER, &rec);
  return rec.module_ctx;
}

void release(const TSupSysFunctionTable_* t, void* module_ctx) {
  TSupSysContext_ c = over(t, module_ctx);
  TSupSysInfoUnregister u{1};
  supsys_call(&c, SUPSYS_FUN_UNREGISTER, &u);
}

TEST(Modules, TablesFlagsAndIds) {
  struct Case {
    const char* name;
    const TSupSysFunctionTable_* table;
    uint64_t count;
    std::vector<uint32_t> has, lacks;
    int set1_pnp;
    uint8_t reader_flags;
    int32_t ids_first;  // 0: no INFO_IDS
  } cases[] = {
      {"HDIMAGE", hdimage_reader_get_table(), 26, {READER_FUN_LOCAL_MACHINE, READER_FUN_FREE_SPACE},
       {SUPSYS_FUN_NICKNAME, READER_FUN_LOCK, READER_FUN_UNIQUE}, 0, 0x00, 0x2000},
      {"HSM", hsm_reader_get_table(), 25, {READER_FUN_LOCAL_MACHINE}, {READER_FUN_FREE_SPACE, READER_FUN_LOCK}, 0, 0x20,
       0x3000},
      {"DIR", dir_reader_get_table(), 31, {READER_FUN_LOCK, READER_FUN_UNIQUE, READER_FUN_FREE_SPACE},
       {SUPSYS_FUN_INFO_IDS, SUPSYS_FUN_CONNECT}, 0, 0xC0, 0},
      {"FAT12", fat12_reader_get_table(), 32, {SUPSYS_FUN_CONNECT, READER_FUN_LOCK, READER_FUN_TEXT_INFO},
       {SUPSYS_FUN_INFO_IDS, READER_FUN_UNIQUE}, 0, 0xC0, 0},
      {"removable", default_reader_get_table(), 32, {SUPSYS_FUN_INFO_IDS, READER_FUN_UNIQUE, READER_FUN_CONNECT_CARRIER},
       {READER_FUN_TEXT_INFO, READER_FUN_FREE_SPACE}, 0, 0xC0, 0x4000},
      {"DIR group", dir_reader_get_group_table(), 9, {SUPSYS_FUN_GROUP_NICKNAME, SUPSYS_FUN_GROUP_ENUM_OPEN},
       {SUPSYS_FUN_REGISTER}, 1, 0xC0, 0},
      {"FAT12 group", fat12_reader_get_group_table(), 6, {SUPSYS_FUN_GROUP_ENUM_NEXT}, {SUPSYS_FUN_NICKNAME}, 1, 0xC0, 0},
      {"removable group", default_reader_get_group_table(), 10, {SUPSYS_FUN_REGISTER, SUPSYS_FUN_CONTEXT_DUP},
       {SUPSYS_FUN_NAME}, 1, 0xC0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NE(c.table, nullptr);
    EXPECT_EQ(c.table->count, c.count);
    for (uint64_t i = 1; i < c.table->count; ++i) EXPECT_LT(c.table->entries[i - 1].code, c.table->entries[i].code);
    TSupSysContext_ ctx = over(c.table);
    for (uint32_t code : c.has) EXPECT_EQ(supsys_fun(&ctx, code), 0u) << std::hex << code;
    for (uint32_t code : c.lacks) EXPECT_EQ(supsys_fun(&ctx, code), 50u) << std::hex << code;
    for (uint32_t bit = 0; bit < 4; ++bit) {
      int flag = -1;
      EXPECT_EQ(supsys_flag(&ctx, SUPSYS_FLAGS_READER, bit, &flag), 0u);
      EXPECT_EQ(flag, (c.reader_flags >> (7 - bit)) & 1) << bit;
    }
    int pnp = -1;
    EXPECT_EQ(supsys_flag(&ctx, SUPSYS_FLAGS_SYSTEM, 5, &pnp), 0u);
    EXPECT_EQ(pnp, c.set1_pnp);
    EXPECT_EQ(supsys_flag(&ctx, 7, 0, &pnp), 87u);
    TSupSysInfoIds ids{};
    uint32_t st = supsys_call(&ctx, SUPSYS_FUN_INFO_IDS, &ids);
    if (c.ids_first == 0) {
      EXPECT_EQ(st, 50u);
      continue;
    }
    ASSERT_EQ(st, 0u);
    ASSERT_EQ(ids.count, 3u);
    EXPECT_EQ(ids.entries[0].row, 0u);
    EXPECT_EQ(ids.entries[0].first, c.ids_first);
    EXPECT_EQ(ids.entries[0].count, 6u);
    EXPECT_EQ(ids.entries[1].row, 2u);
    EXPECT_EQ(ids.entries[1].count, 1u);
    EXPECT_EQ(ids.entries[2].row, 0x400u);
    EXPECT_EQ(ids.entries[2].first, c.ids_first + 0x300);
    EXPECT_EQ(ids.entries[2].count, 3u);
  }
}

struct Home : ::testing::Test {
  azu::test::TempHome home;
  std::string tmp() const { return home.path(); }
};

std::string dir_config(const std::string& items, int check_mode = 0) {
  return "[CONFIG\\KeyDevices\\DIR]\nDLL = string:\"librdrfat12.so\"\nGroup = long:1\n"
         "[CONFIG\\KeyDevices\\DIR\\PNP DIR\\Default]\nItems = multi:" + items +
         "\nCheckMode = long:" + std::to_string(check_mode) + "\n";
}

TEST_F(Home, DirItems) {
  std::string work = tmp() + "/work";
  ::mkdir(work.c_str(), 0700);
  fstest::write_config(dir_config("\"Work (office) = " + work + "/\",\"Home(attic)=/nowhere\""));
  {
    Carrier c("Work");
    ASSERT_EQ(c.status, 0u);
    EXPECT_EQ(c.root(), work + "/");
    EXPECT_STREQ(c.store()->label, "office");
    char unique[64];
    size_t len = sizeof(unique) - 1;
    EXPECT_EQ(rdr_unique_get(c.ctx, &len, unique), 0u);
    EXPECT_STREQ(unique, "office");
    len = 3;
    EXPECT_EQ(rdr_unique_get(c.ctx, &len, unique), 234u);
    EXPECT_EQ(len, 6u);
    char ctype[256];
    EXPECT_EQ(rdr_info_carrier_type(c.ctx, ctype), 0u);
    EXPECT_STREQ(ctype, "FAT12");
    size_t nlen = 63;
    char name[64];
    EXPECT_EQ(supsys_name(c.ctx, &nlen, name), 0u);
    EXPECT_STREQ(name, "Directory Work");
  }
  Carrier home("Home");
  EXPECT_EQ(home.status, 0u);
  // The item parser, directly.
  struct Case {
    const char* items;
    const char* connect;
    uint32_t status;
    const char* root;
    const char* label;
  } cases[] = {
      {"\"Work (office) = /var/keys/\"", "Work", 0, "/var/keys/", "office"},
      {"\"*Work ; ( office? )=\\n /var/keys\"", "Work", 0, "/var/keys/", "office"},
      {"\"Work(office)\"", "Work", 259, nullptr, nullptr},
      {"\"Work)office(=/x\"", "Work", 259, nullptr, nullptr},
      {"\"Work () = /x\"", "Work", 259, nullptr, nullptr},
      {"\"A (a) = /a\",\"B (b) = /b\"", "PNP DIR", 0, "/a/", "a"},
      {"\"A (a) = /a\",\"B (b) = /b\"", "C", 0x80100017, nullptr, nullptr},
      {"\"A (a) = /a\",\"bad\"", "A", 259, nullptr, nullptr},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.items);
    fstest::write_config(dir_config(k.items));
    uint32_t st = 0;
    void* m = registered(dir_reader_get_table(), "\\CONFIG\\KeyDevices\\DIR\\PNP DIR\\Default", k.connect, &st);
    EXPECT_EQ(st, k.status);
    if (st == 0) {
      auto* s = static_cast<carriers::fs::TFat12Context*>(m);
      EXPECT_STREQ(s->root, k.root);
      EXPECT_STREQ(s->label, k.label);
      release(dir_reader_get_table(), m);
    }
  }
  uint32_t st = 0;
  registered(dir_reader_get_table(), "\\CONFIG\\KeyDevices\\DIR\\PNP DIR\\Default", nullptr, &st);
  EXPECT_EQ(st, 87u);  // the connect name is required
}

TEST_F(Home, DirCheckModeAtEveryLock) {
  std::string work = tmp() + "/work";
  ::mkdir(work.c_str(), 0700);
  fstest::write_config(dir_config("\"Work (office) = " + work + "\"", 1));
  Carrier c("Work", false);
  ASSERT_EQ(c.status, 0u);
  CARRIER_PROVIDER_INFO info{};
  EXPECT_EQ(rdr_lock(c.ctx, &info), 0u);
  EXPECT_EQ(rdr_unlock(c.ctx), 0u);
  fstest::write_config(dir_config("\"Work (shelf) = " + work + "\"", 1));
  EXPECT_EQ(rdr_lock(c.ctx, &info), 0x8010000Cu);
  fstest::write_config(dir_config("\"Other (office) = " + work + "\"", 1));
  EXPECT_EQ(rdr_lock(c.ctx, &info), 0x8010000Cu);
}

TEST_F(Home, Fat12Drives) {
  uint32_t st = 0;
  void* m = registered(fat12_reader_get_table(), "\\CONFIG\\KeyDevices\\FAT12\\PNP FAT12\\Default", "FAT12_3", &st);
  ASSERT_EQ(st, 0u);
  TSupSysContext_ c = over(fat12_reader_get_table(), m);
  EXPECT_EQ(supsys_call(&c, SUPSYS_FUN_CONNECT, nullptr), 0u);
  auto* s = static_cast<carriers::fs::TFat12Context*>(m);
  EXPECT_EQ(std::string(s->root), std::string(support_home_dir()) + "/Documents/3/");
  EXPECT_EQ(supsys_call(&c, SUPSYS_FUN_CONNECT, nullptr), 87u);
  // FAT12 lists a snapshot taken when the listing opens.
  std::string root = s->root;
  ::mkdir((std::string(support_home_dir()) + "/Documents").c_str(), 0700);
  ::mkdir(root.c_str(), 0700);
  ::mkdir((root + "one.000").c_str(), 0700);
  azu::test::write_file(root + "one.000/header.key", "h");
  TRdrFolderEnum* e0 = nullptr;
  size_t longest = 0;
  ASSERT_EQ(rdr_folder_enum_open(&c, &e0, &longest, nullptr, 0), 0u);
  ::mkdir((root + "two.000").c_str(), 0700);
  azu::test::write_file(root + "two.000/name.key", "n");
  std::vector<std::string> seen;
  std::string nb(longest + 1, '\0');
  while (rdr_folder_enum_next(e0, nb.data()) == 0) seen.push_back(nb.c_str());
  EXPECT_EQ(rdr_folder_enum_close(e0), 0u);
  EXPECT_EQ(seen, std::vector<std::string>{"one.000"});
  EXPECT_EQ(supsys_call(&c, SUPSYS_FUN_DISCONNECT, nullptr), 0u);
  EXPECT_EQ(s->root, nullptr);
  release(fat12_reader_get_table(), m);
  for (const char* bad : {"FAT12_.", "FAT12_/", "FAT12"}) {
    m = registered(fat12_reader_get_table(), "\\CONFIG\\KeyDevices\\FAT12\\x", bad, &st);
    ASSERT_EQ(st, 0u);
    c = over(fat12_reader_get_table(), m);
    EXPECT_EQ(supsys_call(&c, SUPSYS_FUN_CONNECT, nullptr), 87u) << bad;
    release(fat12_reader_get_table(), m);
  }
  // The group lists the floppy nodes that exist.
  std::vector<std::string> want;
  for (int d = 0; d <= 7; ++d)
    if (fstest::exists("/dev/fd" + std::to_string(d))) want.push_back("FAT12_" + std::to_string(d));
  TSupSysContext_ g = over(fat12_reader_get_group_table());
  TSupSysInfoGroupEnum e{};
  e.crc = CRC16l;
  ASSERT_EQ(supsys_call(&g, SUPSYS_FUN_GROUP_ENUM_OPEN, &e), 0u);
  EXPECT_EQ(e.capacity, 14u);
  EXPECT_EQ(e.mark, 0u);
  std::vector<std::string> got;
  char name[15];
  for (;;) {
    e.name = name;
    e.capacity = 14;
    if (supsys_call(&g, SUPSYS_FUN_GROUP_ENUM_NEXT, &e) != 0) break;
    got.push_back(name);
  }
  supsys_call(&g, SUPSYS_FUN_GROUP_ENUM_CLOSE, &e);
  EXPECT_EQ(got, want);
}

TEST_F(Home, LockTwiceTakesTheMutexOnce) {
  uint32_t st = 0;
  void* m = registered(fat12_reader_get_table(), "\\CONFIG\\KeyDevices\\FAT12\\x", "FAT12_1", &st);
  ASSERT_EQ(st, 0u);
  TSupSysContext_ c = over(fat12_reader_get_table(), m);
  EXPECT_EQ(supsys_call(&c, READER_FUN_UNLOCK, nullptr), 0u);
  EXPECT_EQ(supsys_call(&c, READER_FUN_LOCK, nullptr), 0u);
  EXPECT_EQ(supsys_call(&c, READER_FUN_LOCK, nullptr), 0u);
  EXPECT_EQ(supsys_call(&c, READER_FUN_UNLOCK, nullptr), 0u);
  EXPECT_EQ(supsys_call(&c, READER_FUN_UNLOCK, nullptr), 0u);
  release(fat12_reader_get_table(), m);
}

TEST_F(Home, Fat12LockIsSharedAcrossProcesses) {
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    uint32_t st = 0;
    void* m = registered(fat12_reader_get_table(), "\\CONFIG\\KeyDevices\\FAT12\\x", "FAT12_1", &st);
    TSupSysContext_ c = over(fat12_reader_get_table(), m);
    if (st != 0 || supsys_call(&c, READER_FUN_LOCK, nullptr) != 0) _exit(2);
    char b = 1;
    if (write(ready[1], &b, 1) != 1) _exit(3);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    supsys_call(&c, READER_FUN_UNLOCK, nullptr);
    _exit(0);
  }
  close(ready[1]);
  uint32_t st = 0;
  void* m = registered(fat12_reader_get_table(), "\\CONFIG\\KeyDevices\\FAT12\\y", "FAT12_2", &st);
  ASSERT_EQ(st, 0u);
  TSupSysContext_ c = over(fat12_reader_get_table(), m);
  char b = 0;
  ASSERT_EQ(read(ready[0], &b, 1), 1);
  close(ready[0]);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(supsys_call(&c, READER_FUN_LOCK, nullptr), 0u);
  auto waited = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(waited, std::chrono::milliseconds(300));
  supsys_call(&c, READER_FUN_UNLOCK, nullptr);
  release(fat12_reader_get_table(), m);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// ---- removable media ----

struct Removable : Home {
  std::string script;
  std::string mount;
  void SetUp() override {
    script = tmp() + "/media.sh";
    mount = tmp() + "/mnt";
    ::mkdir(mount.c_str(), 0700);
  }
  void configure(const std::string& body) {
    fstest::write_script(script, body);
    fstest::write_config(
        "[CONFIG\\KeyDevices\\FLASH]\nDLL = string:\"librdrfat12.so\"\nGroup = long:1\nScript = string:\"media\"\n"
        "[CONFIG\\KeyDevices\\FLASH\\PNP FLASH\\Default]\n"
        "[CONFIG\\Apppath]\nmedia = string:\"" + script + "\"\n");
  }
  uint32_t run(const char* cmd, const char* arg, std::vector<std::string>& lines) {
    return carriers::fs::media_script("\\CONFIG\\KeyDevices\\FLASH", cmd, arg, lines);
  }
};

TEST_F(Removable, ListFindUniqueAndUnsafeLabels) {
  configure("case \"$1\" in\nlist) printf 'KEY-DISK-01\\nother\\na/b\\n..\\n\\nafter-blank\\n';;\n"
            "find) [ \"$2\" = KEY-DISK-01 ] && echo '" + mount + "';;\nesac\n");
  TSupSysList_* list = nullptr;
  ASSERT_EQ(rdr_register_start(&list), 0u);
  ASSERT_EQ(rdr_register_all(list), 0u);
  std::set<std::string> names;
  TSupSysFind_* s = nullptr;
  ASSERT_EQ(supsys_find_open(list, &s), 0u);
  TSupSysContext_* c = nullptr;
  while (supsys_find_next(s, &c) == 0) {
    char nick[256];
    supsys_nickname(c, nick);
    names.insert(nick);
    supsys_context_free(c);
  }
  supsys_find_close(s);
  supsys_unregister_all(list, 1);
  EXPECT_EQ(names, (std::set<std::string>{"KEY-DISK-01", "other"}));  // unsafe labels are refused

  Carrier k("KEY-DISK-01", false);
  ASSERT_EQ(k.status, 0u);
  EXPECT_EQ(k.root(), mount + "/");
  EXPECT_STREQ(k.store()->device_key, "\\CONFIG\\KeyDevices\\FLASH");
  char unique[64];
  size_t len = sizeof(unique) - 1;
  EXPECT_EQ(rdr_unique_get(k.ctx, &len, unique), 0u);
  EXPECT_STREQ(unique, "FLASH_KEYDISK01");
  char ctype[256];
  EXPECT_EQ(rdr_info_carrier_type(k.ctx, ctype), 0u);
  EXPECT_STREQ(ctype, "FLASH");
  ::rmdir(mount.c_str());
  EXPECT_EQ(rdr_unique_get(k.ctx, &len, unique), 2u);  // the medium is gone
  Carrier other("other", false);
  EXPECT_EQ(other.status, 0x80100017u);  // "find" printed nothing
}

TEST_F(Removable, ScriptOutcomes) {
  std::string env_out = tmp() + "/environ";
  struct Case {
    const char* name;
    std::string body;
    const char* cmd;
    uint32_t status;
    size_t lines;
  } cases[] = {
      {"silent", "exit 0\n", "find", 0, 0},
      {"exit 3", "echo " + mount + "\nexit 3\n", "find", 0x80100017, 0},
      {"killed by a signal", "kill -9 $$\n", "list", 0x80100017, 0},
      {"one label", "echo one\n", "list", 0, 1},
      {"environment of list", "tr '\\0' '\\n' < /proc/$$/environ > " + env_out + "\necho x\n", "list", 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    configure(c.body);
    std::vector<std::string> lines;
    EXPECT_EQ(run(c.cmd, "arg", lines), c.status);
    EXPECT_EQ(lines.size(), c.lines);
  }
  EXPECT_EQ(azu::test::read_file(env_out), "test\n");
  configure("tr '\\0' '\\n' < /proc/$$/environ > " + env_out + "\necho " + mount + "\n");
  std::vector<std::string> lines;
  EXPECT_EQ(run("find", "L", lines), 0u);
  EXPECT_EQ(azu::test::read_file(env_out), "emptyenv\n");
  // Output is capped at 1024 bytes.
  configure("i=0; while [ $i -lt 11 ]; do printf '%0100d\\n' $i; i=$((i+1)); done | head -c 1100\n");
  EXPECT_EQ(run("list", "", lines), 0u);
  size_t total = 0;
  for (const auto& l : lines) total += l.size() + 1;
  EXPECT_EQ(total, 1025u);  // 1024 bytes read: ten whole lines and 14 bytes of the eleventh
  EXPECT_EQ(lines.size(), 11u);
  // Descriptors of the provider that are not close-on-exec do not reach the script.
  std::string fds_out = tmp() + "/fds";
  int inherited = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(inherited, 0);
  ASSERT_EQ(::dup2(inherited, 57), 57);
  configure("ls /proc/$$/fd > " + fds_out + "\necho x\n");
  EXPECT_EQ(run("list", "", lines), 0u);
  std::string fds = azu::test::read_file(fds_out);
  ::close(57);
  ::close(inherited);
  EXPECT_EQ(("\n" + fds).find("\n57\n"), std::string::npos) << fds;
  EXPECT_NE(("\n" + fds).find("\n1\n"), std::string::npos) << fds;
  // A missing program or configuration fails the run.
  fstest::write_config("[CONFIG\\KeyDevices\\FLASH]\nScript = string:\"media\"\n[CONFIG\\Apppath]\nmedia = string:\"/no/such/program\"\n");
  EXPECT_EQ(run("list", "", lines), 0x80100017u);
  fstest::write_config("");
  EXPECT_EQ(run("list", "", lines), 0x80100017u);
}

TEST_F(Removable, ScriptLeavesNoDescriptorBehind) {
  std::string pidfile = tmp() + "/bg.pid";
  configure("sleep 30 >/dev/null 2>&1 &\necho $! > " + pidfile + "\necho " + mount + "\n");
  fstest::write_config(
      "[CONFIG\\KeyDevices\\FLASH]\nDLL = string:\"librdrfat12.so\"\nGroup = long:1\nScript = string:\"media\"\n"
      "[CONFIG\\KeyDevices\\FLASH\\PNP FLASH\\Default]\n[CONFIG\\Apppath]\nmedia = string:\"" + script + "\"\n");
  uint32_t st = 0;
  const char* path = "\\CONFIG\\KeyDevices\\FLASH\\PNP FLASH\\Default";
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    void* m = registered(default_reader_get_table(), path, "STICK", &st);
    TSupSysContext_ c = over(default_reader_get_table(), m);
    if (st != 0 || supsys_call(&c, READER_FUN_LOCK, nullptr) != 0) _exit(2);
    TReaderInfoConnectCarrier cc{};
    if (supsys_call(&c, READER_FUN_CONNECT_CARRIER, &cc) != 0) _exit(3);
    _exit(0);  // leaves holding the lock; the script's background process lives on
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  void* m = registered(default_reader_get_table(), path, "STICK", &st);
  ASSERT_EQ(st, 0u);
  TSupSysContext_ c = over(default_reader_get_table(), m);
  std::atomic<bool> got{false};
  std::thread locker([&] { got = supsys_call(&c, READER_FUN_LOCK, nullptr) == 0; });
  for (int i = 0; i < 100 && !got; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  bool in_time = got;
  std::string bg = fstest::exists(pidfile) ? azu::test::read_file(pidfile) : "";
  if (!bg.empty()) ::kill(static_cast<pid_t>(std::stol(bg)), SIGKILL);
  locker.join();
  EXPECT_TRUE(in_time) << "the lock was still held after the holder exited";
  EXPECT_FALSE(bg.empty());
  supsys_call(&c, READER_FUN_UNLOCK, nullptr);
  release(default_reader_get_table(), m);
}

}  // namespace
