// Containers and files: the unique name and label, the container folders below the folder root
// and the container files in them. The card's current selection is trusted for one capture only.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

#include "libapdu/applet.h"
#include "libapdu/convert.h"
#include "libapdu/etoken/context.h"
#include "libapdu/etoken/guarded.h"
#include "libapdu/file_ops.h"

namespace etoken {

namespace at = libapdu::applet_type;

namespace {

// Keeps the container folders and files of a token and builds its unique name and label.
// folderPath and filePath hold what is open, while selectionKnown tells whether the card still
// stands there; when it does not, the reselect methods go back first. A folder has to be opened
// before a file, and a file before it is read, written or resized. Listing fills enumList, which
// is then handed out name by name. Card work runs inside guarded, which turns a thrown CAException
// into a status.
const Path kFolderRoot{0xE00E, 0x0B00};
// Joined to the file number to give the card's identifier: file 3 is F003.
constexpr uint16_t kFileBase = 0xF000;
constexpr uint32_t kCreateBit = 4;

struct ContainerFile {
  uint32_t number;
  bool isPrivate;
  uint16_t size;
};
// rzfi: the container files as the tokens keep them.
const ContainerFile rzfi[7] = {{1, true, 88},  {2, true, 80},  {3, false, 4096}, {4, true, 88},
                               {5, true, 80},  {6, false, 296}, {7, false, 8}};

std::string hex_upper(const Bytes& b) {
  std::string s;
  char buf[3];
  for (uint8_t c : b) {
    snprintf(buf, sizeof(buf), "%02X", c);
    s += buf;
  }
  return s;
}

const libapdu::CFileInfo kDirInfo{2, 0, 0, 0, 3};

// The Windows-1251 characters 80 to BF (98, unassigned, becomes 7F).
const uint16_t kCp1251High[64] = {
    0x0402, 0x0403, 0x201A, 0x0453, 0x201E, 0x2026, 0x2020, 0x2021, 0x20AC, 0x2030, 0x0409, 0x2039, 0x040A,
    0x040C, 0x040B, 0x040F, 0x0452, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014, 0x007F, 0x2122,
    0x0459, 0x203A, 0x045A, 0x045C, 0x045B, 0x045F, 0x00A0, 0x040E, 0x045E, 0x0408, 0x00A4, 0x0490, 0x00A6,
    0x00A7, 0x0401, 0x00A9, 0x0404, 0x00AB, 0x00AC, 0x00AD, 0x00AE, 0x0407, 0x00B0, 0x00B1, 0x0406, 0x0456,
    0x0491, 0x00B5, 0x00B6, 0x00B7, 0x0451, 0x2116, 0x0454, 0x00BB, 0x0458, 0x0405, 0x0455, 0x0457};

}  // namespace

Path TETokenContext::root() const { return kFolderRoot; }

// Works on a copy, so the candidates built at binding stay as they were. In crypto mode each
// identifier moves up by 16, CC00 becoming CC10. Storage on gost2 is cut to ten, ending at CC09,
// since a list of 36 would run to CC23 and meet the identifiers of crypto mode.
std::vector<uint16_t> TETokenContext::folder_ids() const {
  std::vector<uint16_t> ids = folderCandidates;
  if (isNzkMode()) {
    for (auto& id : ids) id = uint16_t(id + 16);
  } else if (selectedApplet == at::gost2 && ids.size() > gost2FolderLimit) {
    ids.resize(gost2FolderLimit);
  }
  return ids;
}

void TETokenContext::select_dir(const Path& path) {
  if (on_ziriziduz()) tok().fs().selectByName(path);
  else tok().fs().select(path);
}

// On ziriziduz a file is selected by its last identifier within the current folder, so the folder
// is selected first unless selectionKnown vouches for it. The flag is left alone here; callers set
// it once the selection has succeeded.
void TETokenContext::select_file(const Path& path) {
  if (on_ziriziduz()) {
    if (!selectionKnown) tok().fs().selectByName(Path(path.begin(), path.end() - 1));
    tok().fs().selectByFID(path.back());
  } else {
    tok().fs().select(path);
  }
}

void TETokenContext::reselect_folder() {
  if (selectionKnown) return;
  select_dir(folderPath);
  filePath.clear();
  selectionKnown = true;
}

void TETokenContext::reselect_file() {
  if (selectionKnown) return;
  if (filePath.empty()) throw libapdu::CAException(libapdu::status::security);
  select_file(filePath);
  selectionKnown = true;
}

uint8_t TETokenContext::user_pin_reference() { return libapdu::PinExtractAccess(tok().pin().pathUser()); }

libapdu::CFileInfo TETokenContext::container_file_info(uint32_t number, uint16_t size) {
  const uint8_t ref = user_pin_reference();
  // The range check keeps the table index within 0 to 6. Another number counts as public and gets
  // 0 where a private file gets the PIN reference.
  const bool isPrivate = number >= 1 && number <= 7 && rzfi[number - 1].isPrivate;
  return libapdu::CFileInfo{1, size, uint8_t(isPrivate ? ref : 0), ref, 3};
}

uint32_t TETokenContext::form_etok_id(std::string& out) {
  return guarded([&]() -> uint32_t {
    // The identifier is read once and kept until forget_card_state; the joiner is chosen on each
    // call because it follows applet and mode. Prefix ab with bytes 01 2F gives AB_012F in storage
    // mode.
    if (uniqueId.empty()) uniqueId = hex_upper(tok().info().id(2));
    std::string prefix = modelInfo->GetIDPrefix();
    for (auto& c : prefix) c = char(toupper(static_cast<unsigned char>(c)));
    const char* join = "_";
    if (isNzkMode()) join = selectedApplet == at::fkn ? "_fkc_" : "_Crypt_";
    out = prefix + join + uniqueId;
    return 0;
  });
}

// Stops before the first character that would not fit whole. The result is 1 even then, and no
// length or terminator is written, so the caller passes a zeroed buffer to find the end.
int TETokenContext::CP1251toUTF8(const uint8_t* in, size_t inLength, uint8_t* out, size_t outCapacity) {
  size_t o = 0;
  for (size_t i = 0; i < inLength; ++i) {
    const uint8_t b = in[i];
    // C0 to FF follow on from U+0410 and need no table: C0 becomes 0410, written as D0 90. Byte 88
    // goes through the table to 20AC and takes three bytes, E2 82 AC.
    const uint16_t ch = b < 0x80 ? b : b >= 0xC0 ? uint16_t(0x0410 + (b - 0xC0)) : kCp1251High[b - 0x80];
    uint8_t enc[3];
    size_t n = 0;
    if (ch < 0x80) {
      enc[n++] = uint8_t(ch);
    } else if (ch < 0x800) {
      enc[n++] = uint8_t(0xC0 | ch >> 6);
      enc[n++] = uint8_t(0x80 | (ch & 0x3F));
    } else {
      enc[n++] = uint8_t(0xE0 | ch >> 12);
      enc[n++] = uint8_t(0x80 | (ch >> 6 & 0x3F));
      enc[n++] = uint8_t(0x80 | (ch & 0x3F));
    }
    if (o + n > outCapacity) break;
    memcpy(out + o, enc, n);
    o += n;
  }
  return 1;
}

uint32_t TETokenContext::get_etok_name(std::string& out) {
  return guarded([&]() -> uint32_t {
    if (tokenName.empty()) {
      libapdu::IAppLabel& label = tok().label();
      selectionKnown = false;  // a file label moves the card's current file
      const Bytes raw = label.read();
      if (label.encoding() == 2) {
        Bytes utf8(raw.size() * 2 + 1, 0);
        CP1251toUTF8(raw.data(), raw.size(), utf8.data(), raw.size() * 2);
        tokenName = libapdu::IConvert::bytes_to_string(utf8, 3);
      } else {
        tokenName = libapdu::IConvert::bytes_to_string(raw, 3);
      }
      // Cuts the name at its first zero byte, dropping the padding. An empty name is read from the
      // card again next time.
      tokenName = tokenName.c_str();
    }
    out = tokenName;
    return 0;
  });
}

// Takes exactly four hex digits in either case, shifting each in at the low end: cc0A passes
// through C, CC and CC0 to CC0A. Other names throw 6A82, which callers see as not found.
uint16_t TETokenContext::Str2DirName(const std::string& name) {
  if (name.size() != 4) throw libapdu::CAException(0x6A82);
  uint16_t id = 0;
  for (char c : name) {
    if (!isxdigit(static_cast<unsigned char>(c))) throw libapdu::CAException(0x6A82);
    id = uint16_t(id << 4 | (isdigit(static_cast<unsigned char>(c)) ? c - '0' : (tolower(c) - 'a' + 10)));
  }
  return id;
}

// For a new name the list gets at most one entry, the first free candidate. When none is free the
// call still returns 0, and enum_folder_next then answers not found.
uint32_t TETokenContext::enum_folder_begin(uint32_t enumMode) {
  return guarded([&]() -> uint32_t {
    enumList.clear();
    enumCount = 0;
    const std::vector<uint16_t> ids = folder_ids();
    if (enumMode == RDR_ENUM_NEW_NAME) {
      for (uint16_t id : ids) {
        Path p = kFolderRoot;
        p.push_back(id);
        bool isFree = false;
        selectionKnown = false;
        try {
          select_dir(p);
          // A folder that exists without files counts as free, like one the card reports missing.
          isFree = tok().fs().list(1).empty();
        } catch (const libapdu::CAException& e) {
          if ((e.code & 0xFFFF) != 0x6A82) throw;
          isFree = true;
        }
        if (isFree) {
          enumList.push_back(id);
          break;
        }
      }
    } else {
      // On ziriziduz the root is listed once, and open_folder and delete_folder keep knownFolders
      // in step afterwards. A successful listing leaves the root as the open folder.
      if (!(on_ziriziduz() && rootListed)) {
        selectionKnown = false;
        filePath.clear();
        folderPath.clear();
        knownFolders.clear();
        try {
          select_dir(kFolderRoot);
          folderPath = kFolderRoot;
          knownFolders = tok().fs().list(2);
          selectionKnown = true;
        } catch (const libapdu::CAException& e) {
          // A token that never held a container has no folder root: it lists nothing.
          if ((e.code & 0xFFFF) != 0x6A82) throw;
        }
        if (on_ziriziduz()) rootListed = true;
      }
      for (uint16_t id : ids)
        if (std::find(knownFolders.begin(), knownFolders.end(), id) != knownFolders.end()) enumList.push_back(id);
    }
    enumCount = enumList.size();
    return 0;
  });
}

// Hands the list out from its end, so CC03 comes before CC00. With a missing or short buffer the
// needed length is set and the entry stays for the next call. The length leaves out the
// terminator, which is copied too: cc03 reports 4 and writes five bytes.
uint32_t TETokenContext::enum_folder_next(TReaderInfoFolderEnum* rec) {
  if (enumCount == 0) return SUPSYS_ERR_NOT_FOUND;
  char name[8];
  const int n = snprintf(name, sizeof(name), "%x", enumList[enumCount - 1]);
  if (rec->name == nullptr || rec->length < uint64_t(n)) {
    rec->length = uint64_t(n);
    return SUPSYS_ERR_MORE_DATA;
  }
  memcpy(rec->name, name, size_t(n) + 1);
  rec->length = uint64_t(n);
  --enumCount;
  return 0;
}

uint32_t TETokenContext::enum_folder_close() {
  enumList.clear();
  enumCount = 0;
  return 0;
}

// An empty name means the root itself. Creating needs authState 1 or 2, answers a pending PIN
// change first, and leaves the selection unknown, so opening the folder again selects it.
uint32_t TETokenContext::open_folder(const TReaderInfoFolderOpen* rec) {
  return guarded([&]() -> uint32_t {
    Path path = kFolderRoot;
    if (rec->name_len != 0 && rec->name != nullptr)
      path.push_back(Str2DirName(std::string(rec->name, strnlen(rec->name, rec->name_len))));
    if (rec->flags & kCreateBit) {
      if (defFknPassState & 1) return kChangeUserPin;
      if (defFknPassState & 2) return kChangeAdminPin;
      if (authState == 3) return kChangeUserPin;
      if (authState != 1 && authState != 2) return kUserLogin;
      filePath.clear();
      selectionKnown = false;
      if (selectedApplet == at::java || selectedApplet == at::zivud) (void)tok().pin().pathUser();
      libapdu::FileCreatePath(libapdu::TokenToAdapter(tok()), path, kDirInfo);
      folderPath = path;
      knownFolders.push_back(path.back());
      return 0;
    }
    if (path == folderPath) {
      reselect_folder();
      return 0;
    }
    // Cleared before the card is touched: if the selection fails, folderPath still names the
    // former folder and the next use goes back to it.
    filePath.clear();
    selectionKnown = false;
    if (selectedApplet == at::gost) libapdu::FileCreatePath(libapdu::TokenToAdapter(tok()), path, kDirInfo);
    select_dir(path);
    folderPath = path;
    selectionKnown = true;
    return 0;
  });
}

uint32_t TETokenContext::delete_folder() {
  return guarded([&]() -> uint32_t {
    if (authState != 1) return kUserLogin;
    // Only a container folder is deleted: after a listing the open folder is the root itself.
    const std::vector<uint16_t> ids = folder_ids();
    if (folderPath.size() != kFolderRoot.size() + 1 || !std::equal(kFolderRoot.begin(), kFolderRoot.end(), folderPath.begin()) ||
        std::find(ids.begin(), ids.end(), folderPath.back()) == ids.end())
      return SUPSYS_ERR_NOT_FOUND;
    libapdu::IAppFS& fs = tok().fs();
    // remove acts on the current selection, so with a file open the folder has to be selected
    // again.
    if (!selectionKnown || !filePath.empty()) {
      selectionKnown = false;
      select_dir(folderPath);
      selectionKnown = true;
    }
    filePath.clear();
    try {
      fs.remove();
    } catch (const libapdu::CAException& e) {
      if ((e.code & 0xFFFF) != 0x6900) throw;
      const uint16_t self = folderPath.back();
      for (uint16_t id : fs.list(1)) {
        Path p = folderPath;
        p.push_back(id);
        select_file(p);
        // The four-byte file named like its folder holds key numbers in its second and fourth
        // bytes, 0 meaning none. The keys go before the file, since their numbers could not be
        // read afterwards; a key already missing does not stop the deletion.
        if (isNzkMode() && id == self && fs.info().size == 4) {
          Bytes ref(4, 0);
          fs.read(ref, 0);
          for (uint8_t key : {ref[1], ref[3]}) {
            if (key == 0) continue;
            try {
              tok().crypto().removeKeyPair(key, 3);
            } catch (const libapdu::CAException& k) {
              if ((k.code & 0xFFFF) != 0x6A82) throw;
            }
          }
        }
        fs.remove();
        // The removed file was the current one; with the flag down, ziriziduz selects the folder
        // again before the next file.
        selectionKnown = false;
      }
      select_dir(folderPath);
      fs.remove();
    }
    const uint16_t gone = folderPath.back();
    knownFolders.erase(std::remove(knownFolders.begin(), knownFolders.end(), gone), knownFolders.end());
    folderPath.clear();
    filePath.clear();
    selectionKnown = false;
    return 0;
  });
}

uint32_t TETokenContext::open_file(const TReaderInfoOpen* rec) {
  return guarded([&]() -> uint32_t {
    if (folderPath.empty()) return SUPSYS_ERR_NOT_FOUND;
    const uint16_t id = uint16_t(kFileBase | rec->number);
    Path path = folderPath;
    path.push_back(id);
    if (path == filePath) {
      reselect_file();
      return 0;
    }
    try {
      select_file(path);
    } catch (const libapdu::CAException& e) {
      if ((e.code & 0xFFFF) != 0x6A82) throw;
      if (!(rec->flags & kCreateBit)) return SUPSYS_ERR_NOT_FOUND;
      selectionKnown = false;
      // The Java families read their PIN paths once, moving the card's selection: before ours.
      if (selectedApplet == at::java || selectedApplet == at::zivud) (void)tok().pin().pathUser();
      select_dir(folderPath);
      tok().fs().create(id, container_file_info(rec->number, rzfi[rec->number - 1].size), Bytes());
      // The folder selected above still counts as current, so ziriziduz can find the new file by
      // its identifier alone.
      selectionKnown = true;
      select_file(path);
    }
    filePath = path;
    selectionKnown = true;
    return 0;
  });
}

// Answers 0 or the status to return. A pending PIN change is reported even for a public file;
// after that, a file whose read access is 0 needs no login.
uint32_t TETokenContext::access_for_read() {
  if (defFknPassState & 1) return kChangeUserPin;
  if (defFknPassState & 2) return kChangeAdminPin;
  reselect_file();
  if (tok().fs().info().readAccess == 0) return 0;
  if (authState == 2 || authState == 3) return kChangeUserPin;
  return authState == 1 ? 0 : kUserLogin;
}

// Unlike reading, this makes no exception for public files, and authState 3 asks for a login where
// reading asks for a PIN change.
uint32_t TETokenContext::access_for_write() {
  if (defFknPassState & 1) return kChangeUserPin;
  if (defFknPassState & 2) return kChangeAdminPin;
  if (authState == 2) return kChangeUserPin;
  if (authState != 1) return kUserLogin;
  reselect_file();
  return 0;
}

uint32_t TETokenContext::read_file(TReaderInfoRead* rec) {
  return guarded([&]() -> uint32_t {
    if (uint32_t st = access_for_read()) return st;
    Bytes buf(size_t(rec->length), 0);
    tok().fs().read(buf, uint16_t(rec->offset));
    memcpy(rec->buf, buf.data(), buf.size());
    rec->length = 0;
    return 0;
  });
}

uint32_t TETokenContext::write_file(TReaderInfoWrite* rec) {
  return guarded([&]() -> uint32_t {
    if (uint32_t st = access_for_write()) return st;
    const auto* data = static_cast<const uint8_t*>(rec->data);
    tok().fs().write(Bytes(data, data + rec->length), uint16_t(rec->offset));
    rec->length = 0;
    return 0;
  });
}

uint32_t TETokenContext::get_fsize(uint64_t& size) {
  return guarded([&]() -> uint32_t {
    reselect_file();
    size = tok().fs().info().size;
    return 0;
  });
}

// Grows a file but does not shrink it: one of 88 bytes asked for 80 stays as it is and reports 88.
uint32_t TETokenContext::chng_fsize(uint64_t& size) {
  return guarded([&]() -> uint32_t {
    const uint16_t wanted = uint16_t(size);
    reselect_file();
    libapdu::IAppFS& fs = tok().fs();
    const uint16_t current = fs.info().size;
    size = current;
    if (current >= wanted) return 0;
    selectionKnown = false;  // the memory query may select another file
    // The new size must stay below the current size plus the free memory: with 88 and 100, 187
    // passes and 188 is refused.
    if (uint64_t(wanted) >= uint64_t(current) + tok().info().memoryFree()) return kNoRoom;
    reselect_file();
    try {
      fs.resize(wanted);
    } catch (const libapdu::CAException& e) {
      if (e.code != libapdu::status::not_offered) throw;
      // No resize on this family: the file is made again at the new size with its content.
      Bytes content(current, 0);
      // The content has to be saved now, because the removal below takes it off the card.
      if (current != 0) fs.read(content, 0);
      const uint16_t id = filePath.back();
      fs.remove();
      selectionKnown = false;
      select_dir(folderPath);
      // The low four bits give the file number back, F003 becoming 3, and with it the access
      // rights.
      fs.create(id, container_file_info(id & 0x0F, wanted), Bytes());
      selectionKnown = true;
      select_file(filePath);
      if (current != 0) fs.write(content, 0);
    }
    size = wanted;
    return 0;
  });
}

// The file need not be open: it is selected unless the card is known to stand on it. The folder
// stays open afterwards.
uint32_t TETokenContext::delete_file(const TReaderInfoUnlink* rec) {
  return guarded([&]() -> uint32_t {
    if (folderPath.empty()) return SUPSYS_ERR_NOT_FOUND;
    Path path = folderPath;
    path.push_back(uint16_t(kFileBase | rec->number));
    if (path != filePath || !selectionKnown) {
      select_file(path);
      filePath = path;
      selectionKnown = true;
    }
    tok().fs().remove();
    filePath.clear();
    selectionKnown = false;
    return 0;
  });
}

}  // namespace etoken
