#include "pki/pkcs12.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/excep.h"
#include "utils/file_writer.h"

static const char* const kUnitPath = "ios/include/wrapper/src/pki/pkcs12";

namespace {

const char kClass[] = "PKCS12";

struct FileCloser {
  FILE* f = nullptr;
  ~FileCloser() {
    if (f) std::fclose(f);
  }
};

// The whole file in a malloc'ed block (*size bytes); throws the reading texts.
BYTE* readWhole(const std::string& path, DWORD* size) {
  FileCloser file;
  file.f = std::fopen(path.c_str(), "rb");
  if (!file.f) KORVANE_THROW(kClass, "fopen. Error: 0x%08x", CSP_GetLastError());
  if (std::fseek(file.f, 0, SEEK_END) != 0) KORVANE_THROW(kClass, "Error fseek");
  const long length = std::ftell(file.f);
  if (length < 0) KORVANE_THROW(kClass, "Error fseek");
  if (length == 0) KORVANE_THROW(kClass, "Empty file");
  if (static_cast<unsigned long>(length) > 0xFFFFFFFFul) KORVANE_THROW(kClass, "File is too large");
  BYTE* data = static_cast<BYTE*>(std::malloc(static_cast<size_t>(length)));
  if (!data) KORVANE_THROW(kClass, "Memory allocation failed");
  std::rewind(file.f);
  if (std::fread(data, 1, static_cast<size_t>(length), file.f) != static_cast<size_t>(length)) {
    std::free(data);
    KORVANE_THROW(kClass, "Error fread");
  }
  *size = static_cast<DWORD>(length);
  return data;
}

}  // namespace

PKCS12::PKCS12() { LoggerFunction scope(Logger::GetLogger(), "PKCS12"); }

PKCS12::PKCS12(const _CRYPTOAPI_BLOB& blob) {
  LoggerFunction scope(Logger::GetLogger(), "PKCS12");
  if (!blob.pbData || blob.cbData == 0) return;
  m_data = static_cast<BYTE*>(std::malloc(blob.cbData));
  if (!m_data) KORVANE_THROW(kClass, "Memory allocation failed");
  std::memcpy(m_data, blob.pbData, blob.cbData);
  m_size = blob.cbData;
}

PKCS12::~PKCS12() { clear(); }

void PKCS12::clear() {
  std::free(m_data);
  m_data = nullptr;
  m_size = 0;
}

void PKCS12::read(KorvaneHandle<std::string> path) {
  LoggerFunction scope(Logger::GetLogger(), "read");
  clear();
  try {
    DWORD size = 0;
    BYTE* data = readWhole(*path, &size);
    m_data = data;
    m_size = size;
  } catch (KorvaneHandle<Exception>& e) {
    KORVANE_WRAP(kClass, e, "Error read PKCS12");
  }
}

void PKCS12::write(KorvaneHandle<std::string> path) {
  LoggerFunction scope(Logger::GetLogger(), "write");
  if (!m_data || m_size == 0) KORVANE_THROW(kClass, "PKCS12 context is empty");
  FileWriter out;
  if (!out.open(*path)) KORVANE_THROW(kClass, "fopen. Error: 0x%08x", CSP_GetLastError());
  if (!out.write(m_data, m_size) || !out.commit()) KORVANE_THROW(kClass, "Error fwrite");
}

_CRYPTOAPI_BLOB PKCS12::getPkcs12Context() {
  _CRYPTOAPI_BLOB blob;
  blob.cbData = m_size;
  blob.pbData = m_data;
  return blob;
}
