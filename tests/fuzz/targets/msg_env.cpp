// Enveloped messages: the streamed decoder fed whole and in splits, the recipient parameters, and
// DECRYPT for recipient 0 and 1 with the test PKI's enc256 and enc512 keys (held by the recipient
// key double), asked as soon as the header is ready. Any split gives the same parameters, statuses
// and plaintext as the whole input.
#include <cstring>
#include <string>
#include <vector>

#include "azu/capi/capi_msg.h"
#include "fuzz.h"
#include "openssl_seeds.h"
#include "recipient_keys/recipient_keys.h"
#include "split.h"

namespace {

constexpr DWORD kEnc = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
using Bytes = std::vector<uint8_t>;

azu::testdoubles::RecipientKeys* keys = nullptr;
HCRYPTPROV key_handles[2] = {0, 0};

struct Sink {
  Bytes data;
  int finals = 0;
  static BOOL cb(const void* arg, BYTE* p, DWORD n, BOOL final) {
    auto* s = static_cast<Sink*>(const_cast<void*>(arg));
    s->data.insert(s->data.end(), p, p + n);
    if (final) ++s->finals;
    return TRUE;
  }
};

// The size and the status of a parameter, with the size query and the filled call agreeing.
std::string param_row(HCRYPTMSG h, DWORD id, DWORD index) {
  DWORD cb = 0;
  if (!CryptMsgGetParam(h, id, index, nullptr, &cb)) return std::to_string(id) + " err " + std::to_string(CSP_GetLastError());
  Bytes buf(cb);
  DWORD got = cb;
  FUZZ_CHECK(CryptMsgGetParam(h, id, index, buf.data(), &got));
  FUZZ_CHECK(got <= cb);
  if (id == CMSG_RECIPIENT_INFO_PARAM) {
    FUZZ_CHECK(got >= sizeof(CERT_INFO));
    const auto* ci = reinterpret_cast<const CERT_INFO*>(buf.data());
    std::string row = std::to_string(id) + " serial ";
    for (DWORD i = 0; i < ci->SerialNumber.cbData; ++i) row += std::to_string(ci->SerialNumber.pbData[i]) + ".";
    row += " issuer " + std::to_string(ci->Issuer.cbData);
    return row;
  }
  if (id == CMSG_ENVELOPE_ALGORITHM_PARAM) {
    const auto* a = reinterpret_cast<const CRYPT_ALGORITHM_IDENTIFIER*>(buf.data());
    return std::to_string(id) + " " + (a->pszObjId ? a->pszObjId : "-") + " " + std::to_string(a->Parameters.cbData);
  }
  return std::to_string(id) + " " + std::to_string(got);
}

// What a decode saw. A split run may reach the header, and so the parameters and the control, in
// a piece before the one that fails, where the whole run fails first: the parameters are compared
// when both runs asked, the plaintext when both succeeded.
struct Seen {
  DWORD status = 0;
  bool asked = false;
  std::vector<std::string> rows;
  Bytes plain;
  int finals = 0;
};

void check_same(const Seen& whole, const Seen& split) {
  if (whole.asked && split.asked) FUZZ_CHECK(whole.rows == split.rows);
  FUZZ_CHECK((whole.status == 0) == (split.status == 0));
  if (whole.status == 0) {
    FUZZ_CHECK(whole.plain == split.plain);
    FUZZ_CHECK(whole.finals == split.finals);
  }
}

Seen decode(const azufuzz::SplitInput& in, bool split, int key, DWORD index) {
  Seen s;
  Sink sink;
  CMSG_STREAM_INFO si{CMSG_INDEFINITE_LENGTH, &Sink::cb, &sink};
  HCRYPTMSG h = CryptMsgOpenToDecode(kEnc, 0, 0, 0, nullptr, &si);
  FUZZ_CHECK(h != nullptr);
  bool asked = false;
  auto decrypt = [&] {
    asked = s.asked = true;
    for (DWORD id : {DWORD(CMSG_TYPE_PARAM), DWORD(CMSG_ENVELOPE_ALGORITHM_PARAM), DWORD(CMSG_RECIPIENT_COUNT_PARAM),
                     DWORD(CMSG_CMS_RECIPIENT_COUNT_PARAM)})
      s.rows.push_back(param_row(h, id, 0));
    for (DWORD i = 0; i < 3; ++i) s.rows.push_back(param_row(h, CMSG_RECIPIENT_INFO_PARAM, i));
    CMSG_CTRL_DECRYPT_PARA para{sizeof para, key_handles[key], 1, index};
    if (!CryptMsgControl(h, 0, CMSG_CTRL_DECRYPT, &para)) s.status = CSP_GetLastError();
    return s.status == 0;
  };
  auto update = [&](const uint8_t* p, size_t n, bool final) {
    if (!CryptMsgUpdate(h, p, DWORD(n), final)) {
      s.status = CSP_GetLastError();
      return false;
    }
    DWORD cb = 0;
    if (!asked && CryptMsgGetParam(h, CMSG_ENVELOPE_ALGORITHM_PARAM, 0, nullptr, &cb)) return decrypt();
    return true;
  };
  if (split) {
    size_t fed = 0;
    azufuzz::feed_in_splits(in, [&](const uint8_t* p, size_t n) {
      fed += n;
      return update(p, n, fed == in.size);
    });
    if (in.size == 0) update(nullptr, 0, true);
  } else {
    update(in.data, in.size, true);
  }
  CryptMsgClose(h);
  s.plain = sink.data;
  s.finals = sink.finals;
  FUZZ_CHECK(s.finals <= 1);
  return s;
}

}  // namespace

extern "C" void azu_fuzz_setup() {
  keys = new azu::testdoubles::RecipientKeys();
  const std::string pki = azufuzz::pki_dir();
  key_handles[0] = keys->add(pki + "/enc256.key");
  key_handles[1] = keys->add(pki + "/enc512.key");
}

extern "C" void azu_fuzz_write_seeds(const char* dir) {
  // Each seed: the split seed (4 bytes), then the message.
  azufuzz::openssl_seeds(dir,
                         "head -c 5000 /dev/zero | tr \"\\000\" x >$OUT/.p; "
                         "for c in gost89 magma-ctr-acpkm-omac kuznyechik-ctr-acpkm kuznyechik-ctr-acpkm-omac; do "
                         "openssl cms -encrypt -binary -$c -outform DER -in $OUT/.p -out $OUT/.m enc256.crt enc512.crt && "
                         "{ printf \"\\001\\002\\003\\004\"; cat $OUT/.m; } >$OUT/$c; done; "
                         "openssl cms -encrypt -binary -kuznyechik-ctr-acpkm -keyid -outform DER -in $OUT/.p -out $OUT/.m enc256.crt && "
                         "{ printf \"\\007\\002\\003\\004\"; cat $OUT/.m; } >$OUT/keyid; "
                         "rm -f $OUT/.p $OUT/.m");
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const azufuzz::SplitInput in = azufuzz::split_input(data, size);
  for (int key = 0; key < 2; ++key) {
    const DWORD index = DWORD(in.seed >> 8 & 1) ^ DWORD(key);
    check_same(decode(in, false, key, index), decode(in, true, key, index));
  }
  return 0;
}
