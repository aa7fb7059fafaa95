// Paired virtual readers: $VELMORAGOST_HOME/pcsc/paired-vcr.json, an array of
// {"name": text, "sha1Cert": 40 lower-case hex digits}, mode 0600. Changes are made under an
// exclusive flock of "paired-vcr.json.lock" and land through a temporary file and a rename.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <json/json.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "azu/support/home.h"
#include "azu/support/trace.h"
#include "pcsc/rtpcsc.h"

namespace rtpcsc {
namespace {

constexpr uint32_t kInvalidParameter = 87;
constexpr uint32_t kInvalidData = 13;

// Without a home directory the path is relative to the working directory.
std::string folder() {
  const char* home = support_home_dir();
  return std::string(home ? home : ".") + "/pcsc";
}
std::string listPath() { return folder() + "/paired-vcr.json"; }

// Upper-case digits fail, so input from outside goes through lower first. The stored form is thus
// unique and can be compared as text.
bool isFingerprint(const std::string& s) {
  return s.size() == 40 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

std::string lower(std::string s) {
  // Other characters stay as they are, so a wrong one such as 'G' is still caught by
  // isFingerprint.
  for (char& c : s)
    if (c >= 'A' && c <= 'F') c = char(c - 'A' + 'a');
  return s;
}

// The file's entries; an empty list when it does not exist, none when it cannot be read or is
// not the array of entries it should be.
std::optional<std::vector<PairedVCR>> readList() {
  std::ifstream f(listPath(), std::ios::binary);
  if (!f) {
    if (errno == ENOENT) return std::vector<PairedVCR>{};
    return std::nullopt;
  }
  std::stringstream text;
  text << f.rdbuf();
  Json::CharReaderBuilder builder;
  builder["collectComments"] = false;
  // Text after the array, or a key given twice in an entry, makes the whole file unreadable
  // instead of being ignored.
  builder["failIfExtra"] = true;
  builder["rejectDupKeys"] = true;
  Json::Value root;
  std::string errors;
  std::istringstream in(text.str());
  if (!Json::parseFromStream(builder, in, &root, &errors) || !root.isArray()) return std::nullopt;
  std::vector<PairedVCR> out;
  for (const Json::Value& e : root) {
    // One bad entry rejects the whole list. Skipping it would make the next change write the file
    // back without it. A missing key reads as null and fails here too.
    if (!e.isObject() || !e["name"].isString() || !e["sha1Cert"].isString()) return std::nullopt;
    PairedVCR entry{e["name"].asString(), e["sha1Cert"].asString()};
    if (!isFingerprint(entry.sha1Cert)) return std::nullopt;
    out.push_back(std::move(entry));
  }
  return out;
}

// Returns 0 or an errno value. The caller must hold ListLock, because the temporary file has a
// fixed name that two writers would share.
uint32_t writeList(const std::vector<PairedVCR>& entries) {
  Json::Value root(Json::arrayValue);
  for (const PairedVCR& e : entries) {
    Json::Value v(Json::objectValue);
    v["name"] = e.name;
    v["sha1Cert"] = e.sha1Cert;
    root.append(v);
  }
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "  ";
  builder["emitUTF8"] = true;
  std::string text = Json::writeString(builder, root) + "\n";

  std::string tmp = listPath() + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return uint32_t(errno);
  ::fchmod(fd, 0600);
  size_t done = 0;
  // write may take just a part of the text or be interrupted, so it goes on from what is done.
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += size_t(n);
  }
  // The data must be on disk before the rename; otherwise a crash could leave the new name on an
  // incomplete file.
  bool ok = done == text.size() && ::fsync(fd) == 0;
  // Saved now, since close may change errno.
  int err = errno;
  ok = ::close(fd) == 0 && ok;
  if (!ok || ::rename(tmp.c_str(), listPath().c_str()) != 0) {
    // ok still set means that the rename was what failed, so its errno counts.
    if (ok) err = errno;
    ::unlink(tmp.c_str());
    SUPPORT_TRACE(SUPPORT_TRACE_ERROR, "paired-vcr.json not written: %s", strerror(err));
    return err ? uint32_t(err) : uint32_t(EIO);
  }
  return 0;
}

// Holds the exclusive lock of the list for one change.
class ListLock {
 public:
  // The lock is on a file of its own because the rename puts a new file in the list's place: a
  // lock on the list would stay with the old one, and a second writer could lock the new one.
  ListLock() {
    ::mkdir(folder().c_str(), 0700);
    fd_ = ::open((listPath() + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ >= 0)
      while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
      }
  }
  ~ListLock() {
    // Closing the descriptor releases the flock.
    if (fd_ >= 0) ::close(fd_);
  }
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

}  // namespace

// Gives the 9-character prefix and 16 random bytes as 32 upper-case hex digits, 41 characters in
// all. The byte 0xA7 becomes "A7". Without random bytes there is no text.
std::optional<std::string> generatePairingQR() {
  unsigned char random[16];
  size_t got = 0;
  while (got < sizeof random) {
    // May return fewer bytes than asked for, hence the offset and the loop.
    ssize_t n = ::getrandom(random + got, sizeof random - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    got += size_t(n);
  }
  static const char digits[] = "0123456789ABCDEF";
  std::string qr = "VCRPAIR1:";
  for (unsigned char b : random) {
    qr += digits[b >> 4];
    qr += digits[b & 15];
  }
  return qr;
}

// Needs no lock: the rename swaps whole files, so a reader gets either the old list or the new
// one.
std::optional<std::vector<PairedVCR>> listPairedVCR() { return readList(); }

bool unpairVCR(const std::vector<uint8_t>& sha1Cert) {
  std::string wanted(sha1Cert.begin(), sha1Cert.end());
  ListLock lock;
  if (!lock.held()) return false;
  auto list = readList();
  if (!list) return false;
  size_t before = list->size();
  list->erase(std::remove_if(list->begin(), list->end(),
                             [&](const PairedVCR& e) { return e.sha1Cert == wanted; }),
              list->end());
  // Nothing matched, so the file is left untouched and the caller gets false.
  if (list->size() == before) return false;
  return writeList(*list) == 0;
}

uint32_t pairVCR(const std::string& name, const std::string& sha1Cert) {
  std::string fingerprint = lower(sha1Cert);
  if (!isFingerprint(fingerprint)) return kInvalidParameter;
  // Taken before the list is read and held until it is written, so that a change by another
  // process in between is not lost.
  ListLock lock;
  if (!lock.held()) return uint32_t(errno ? errno : EIO);
  auto list = readList();
  if (!list) return kInvalidData;
  // The fingerprint is the key: pairing a known one again changes its name in place and adds no
  // second entry.
  auto it = std::find_if(list->begin(), list->end(),
                         [&](const PairedVCR& e) { return e.sha1Cert == fingerprint; });
  if (it != list->end())
    it->name = name;
  else
    list->push_back({name, fingerprint});
  return writeList(*list);
}

}  // namespace rtpcsc
