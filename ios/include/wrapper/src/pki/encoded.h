// The steps that certificates and CRLs take alike on their encoded form: reading the whole file,
// turning base64 text into DER and hashing the encoding through the provider.
//
// A step reports nothing itself: it answers "" when it succeeded, else the text of its failure,
// which the calling object raises as its own so the failure names the caller's unit and operation.
#pragma once

#include <string>
#include <vector>

#include "azu/capi/capi.h"

namespace encoded {

// The whole content of the file at path; refuses an empty file and one of 4 GiB or more.
std::string readFile(const std::string& path, std::vector<BYTE>* content);

// The bytes of the base64 text, decoded with the CryptStringToBinaryA flags given.
std::string fromBase64(const char* text, DWORD size, DWORD flags, std::vector<BYTE>* der);

// The hash value of data under the provider algorithm algId.
std::string hash(const BYTE* data, DWORD size, unsigned int algId, std::string* value);

// The provider's structure of an encoded value (CryptDecodeObjectEx in both encodings with flags),
// in a zero-filled buffer.
std::string decodeObject(LPCSTR structType, const BYTE* data, DWORD size, DWORD flags, std::vector<BYTE>* out);

// The algorithm of a hash name: "sha256"/"SHA256" and "md5"/"MD5"; SHA-1 for any other name.
unsigned int algIdOfName(const std::string& name);

}  // namespace encoded
