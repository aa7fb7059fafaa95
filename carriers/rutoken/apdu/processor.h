// The APDU processors: the carrier's needs turned into commands of the Rutoken applet, sent
// through the reader's simple send function, with the applet's status words mapped.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "carriers/rutoken/context.h"

namespace carriers::rutoken {

namespace micron {
class MicronFuncs;
}

// The values start at 1, so a zeroed kind matches none of these names. The type is fixed at one
// byte, and callers pass the enumerator itself, not a file identifier.
enum ruCryptoFileType : uint8_t { kPubKeys = 1, kPrivKeys = 2, kKind3 = 3, kKind4 = 4, kKind5 = 5, kSecEnv = 6 };

// The 10-byte token information record.
struct SRutokenInfo {
  // Raw bytes with no fields cut out of them, so the record has no padding or alignment needs and
  // its size is exactly 10.
  uint8_t b[10];
};

// The Rutoken applet's status-word mapping for the transport (tries: a 32-bit count or null).
uint32_t get_rutoken_error(uint16_t sw, void* tries);
// Sends one command through the reader's simple send function with a status-word mapping; a
// wrong-PIN answer leaves its tries in the context (unknown when the card gave none).
uint32_t send_command(TRuTokenContext_* ctx, TStatusWordMap map, const uint8_t header[4], const uint8_t* data,
                      size_t data_len, uint8_t* resp, uint64_t* resp_len);
// The mapping of the PIN-pad's own transactions.
uint32_t GetRutokenError(uint8_t sw1, uint8_t sw2);

// One-byte-tag, one-byte-length elements laid end to end; the element lies wholly inside length.
const uint8_t* FindTlVElement(uint8_t tag, const uint8_t* buf, size_t length);
// The length is the single byte after the tag, so it runs from 0 to 255 and longer length
// encodings are not understood. For the element 80 02 01 F4 this gives 2. The pointer must not be
// null and must have at least two readable bytes, as nothing is checked here.
inline uint8_t GetLenFieldOfTlV(const uint8_t* e) { return e[1]; }
// Skips the tag and the length byte: for 80 02 01 F4 the result points at 01. With a length of 0
// it points just past the element, so look at the length before reading through it.
inline const uint8_t* GetPtr2ValueFieldOfTlV(const uint8_t* e) { return e + 2; }
// The value of tag inside an FCP template 62 of fcp_len bytes, or null (the template's own length
// must lie inside fcp_len).
const uint8_t* fcp_element(uint8_t tag, const uint8_t* fcp, size_t fcp_len);

// The interface through which the context drives a token of whatever model. Reads, writes and
// deletions such as ReadBinary and DeleteEF name no file, so they act on the current selection,
// and the order of calls matters: user_defined_name selects the folder, then the file, and only
// then reads. Methods return a status, 0 for success, and hand their results back through pointers
// or references.
class ApduProcesserBase {
 public:
  // The processor keeps this pointer without owning it, so the context must outlive the processor.
  // Explicit, so that a context pointer does not turn into a processor by accident.
  explicit ApduProcesserBase(TRuTokenContext_* ctx) : ctx_(ctx) {}
  // Virtual because processors are held and destroyed through a unique_ptr to this base, which
  // must reach the derived part as well.
  virtual ~ApduProcesserBase() = default;
  // Makes a new processor bound to another context. A duplicated context needs this because a
  // processor holds a raw pointer to its context: sharing one would tie the copy to the state and
  // lifetime of the source. The caller owns the result.
  virtual std::unique_ptr<ApduProcesserBase> CreateCopyWithContext(TRuTokenContext_* ctx) const = 0;

  // The status matters as much as the count: auth_state ignores tries and works from the status
  // alone, taking 0 as no login needed, kWrongPin as a login still due and kPinBlocked as a
  // blocked PIN.
  virtual uint32_t getRetryCounter(uint8_t* tries, bool flag, uint8_t ref) = 0;
  virtual uint32_t selectApplet() = 0;
  virtual uint32_t SelectFileByPath(const uint16_t* path, size_t count, uint16_t* size, uint8_t* access) = 0;
  // The shorter forms pass null for the outputs the caller does not want, so an override of the
  // four-argument form has to accept null for both size and access. An override in a derived class
  // also hides these forms, which is why the derived classes bring them back with using
  // declarations.
  uint32_t SelectFileByPath(const uint16_t* path, size_t count, uint16_t* size) {
    return SelectFileByPath(path, count, size, nullptr);
  }
  uint32_t SelectFileByPath(const uint16_t* path, size_t count) {
    return SelectFileByPath(path, count, nullptr, nullptr);
  }
  virtual uint32_t SelectFile(uint16_t id, uint16_t* size, uint8_t* access) = 0;
  uint32_t SelectFile(uint16_t id, uint16_t* size) { return SelectFile(id, size, nullptr); }
  uint32_t SelectFile(uint16_t id) { return SelectFile(id, nullptr, nullptr); }
  virtual uint32_t SelectKeyAndGetParams(uint16_t id, int* letter, uint8_t* agree, uint8_t* confirm,
                                         uint8_t* pin_entry) = 0;
  virtual uint32_t SelectParentDF() = 0;
  virtual uint32_t WriteBinary(const uint8_t* data, uint16_t length, uint16_t offset) = 0;
  // The offset is 16 bits wide, so it can address only the first 65536 bytes of a file. Splitting
  // a long read is left to the caller here: read_whole asks for at most 256 bytes at a time and
  // moves the offset on itself.
  virtual uint32_t ReadBinary(uint16_t length, uint8_t* buf, uint16_t offset) = 0;
  virtual uint32_t CreateEF(uint16_t id, uint16_t size, bool protect) = 0;
  virtual uint32_t CreateDF(uint16_t id) = 0;
  virtual uint32_t DeleteEF() = 0;
  virtual uint32_t DeleteEFByPath(uint16_t id) = 0;
  virtual uint32_t DeleteDF() = 0;
  virtual uint32_t DelPrivKey(uint8_t id) = 0;
  virtual uint32_t DelPubKey(uint8_t id) = 0;
  virtual uint32_t Authenticate(const char* pin, size_t pin_len, bool flag, uint8_t ref) = 0;
  virtual uint32_t ClearTries(const char* pin, size_t len) = 0;
  virtual uint32_t ChangePIN(const char* old_pin, size_t old_len, const char* new_pin, size_t new_len,
                             uint8_t auth_ref, bool utf8, uint8_t target_ref, bool no_ref) = 0;
  // Unlike its neighbours this has a default, which does nothing and reports success, so a
  // processor without such rights need not override it. The cast only silences the
  // unused-parameter warning.
  virtual uint32_t ResetAccessRights(uint8_t role) { (void)role; return 0; }
  virtual uint32_t GetID(uint8_t* out, size_t* len) = 0;
  // a: the user PIN is no longer the factory one is false (bit 3 clear); b: bit 0; c: bit 1.
  uint32_t CardAuthFlags(bool* a, bool* b, bool* c);
  uint32_t CardAuthFlags(bool* a) { return CardAuthFlags(a, nullptr, nullptr); }
  // The number of arguments changes the meaning of the first one: with a single pointer it
  // receives a, the factory PIN flag, but with two pointers the first receives b and the second c.
  // Adding an argument to an existing call therefore also changes what its first variable holds.
  uint32_t CardAuthFlags(bool* b, bool* c) { return CardAuthFlags(nullptr, b, c); }
  // The default reports the record as unsupported and leaves out untouched, so a caller must check
  // the status before using the bytes.
  virtual uint32_t GetInfo(SRutokenInfo* out) { (void)out; return SUPSYS_ERR_NOT_SUPPORTED; }
  virtual uint32_t GetPinInfo(uint8_t ref, bool* utf8, uint16_t* min, uint16_t* max) = 0;
  virtual uint32_t GetCurrentFolder(uint8_t* buf, size_t* len) = 0;
  virtual uint32_t SelectCryptoObjectOrDir(ruCryptoFileType kind, bool folder, uint8_t id, uint8_t* fcp,
                                           uint16_t* fcp_len) = 0;
  // The length here is a single byte, so it can report at most 255 bytes of template, while
  // SelectCryptoObjectOrDir uses a 16-bit length. The two length variables are not
  // interchangeable.
  virtual uint32_t SelectEnumFileOrDF(bool first, uint16_t previous, uint8_t* fcp, uint8_t* fcp_len) = 0;
  virtual uint32_t GetPath2CryptoDir(ruCryptoFileType kind, uint8_t* path, uint8_t* len) = 0;
  virtual uint32_t SelectAndGetFCP(uint16_t id, std::vector<uint8_t>& fcp) = 0;
  virtual uint32_t ChangeReferenceData(const uint8_t* value, uint8_t length) = 0;
  virtual uint32_t VKO_DH(uint8_t id, const uint8_t* ukm, const uint8_t* peer, size_t peer_len, uint8_t* out32) = 0;
  virtual uint32_t GenGost3410KeyPairOnToken(int slot, int letter, bool agree, bool pin_entry, bool confirm,
                                             const uint8_t* priv, const uint8_t* pub, uint8_t* x, uint8_t* y,
                                             uint8_t flags) = 0;
  virtual uint32_t CreateSE_RSF(uint8_t id) = 0;
  virtual uint32_t GetGost3410KeyPairPubKey(uint8_t id, uint8_t size, uint8_t* x, uint8_t* y) = 0;
  virtual uint32_t SignOnToken(uint8_t id, const uint8_t* hash, uint8_t* sig, uint8_t hash_len) = 0;

  // Sends one command: header, data, the answer buffer and in/out length (in: expected, 0 = 256).
  uint32_t processAPDU(const uint8_t header[4], const uint8_t* data, size_t data_len, uint8_t* resp,
                       uint64_t* resp_len);
  // Callers run this before they read what the context holds about the token: rt_select_applet
  // before crypt_unusable, get_param before gost2012. Both ignore its status and go on with
  // whatever the context then contains.
  uint32_t InitTokenProperties();
  uint32_t GetTokenFreeSpace(bool big_endian, uint64_t* out);
  uint32_t HashGostOnToken(const uint8_t* data, size_t len, int letter, uint32_t bits, uint8_t* out);

  TRuTokenContext_* context() const { return ctx_; }

 protected:
  TRuTokenContext_* ctx_;
};

// The standard processor and also the base of the S and Micron kinds, so a change to one of its
// methods reaches those kinds wherever they do not override it. It adds no state of its own, and
// its constructor is the inherited one.
class RutokenApduProcesser : public ApduProcesserBase {
 public:
  using ApduProcesserBase::ApduProcesserBase;
  using ApduProcesserBase::SelectFile;
  using ApduProcesserBase::SelectFileByPath;
  using ApduProcesserBase::CardAuthFlags;
  std::unique_ptr<ApduProcesserBase> CreateCopyWithContext(TRuTokenContext_* ctx) const override;
  uint32_t getRetryCounter(uint8_t* tries, bool flag, uint8_t ref) override;
  uint32_t selectApplet() override;
  uint32_t SelectFileByPath(const uint16_t* path, size_t count, uint16_t* size, uint8_t* access) override;
  uint32_t SelectFile(uint16_t id, uint16_t* size, uint8_t* access) override;
  uint32_t SelectKeyAndGetParams(uint16_t id, int* letter, uint8_t* agree, uint8_t* confirm,
                                 uint8_t* pin_entry) override;
  uint32_t SelectParentDF() override;
  uint32_t WriteBinary(const uint8_t* data, uint16_t length, uint16_t offset) override;
  uint32_t ReadBinary(uint16_t length, uint8_t* buf, uint16_t offset) override;
  uint32_t CreateEF(uint16_t id, uint16_t size, bool protect) override;
  uint32_t CreateDF(uint16_t id) override;
  uint32_t DeleteEF() override;
  uint32_t DeleteEFByPath(uint16_t id) override;
  uint32_t DeleteDF() override;
  uint32_t DelPrivKey(uint8_t id) override;
  uint32_t DelPubKey(uint8_t id) override;
  uint32_t Authenticate(const char* pin, size_t pin_len, bool flag, uint8_t ref) override;
  uint32_t ClearTries(const char* pin, size_t len) override;
  uint32_t ChangePIN(const char* old_pin, size_t old_len, const char* new_pin, size_t new_len, uint8_t auth_ref,
                     bool utf8, uint8_t target_ref, bool no_ref) override;
  uint32_t ResetAccessRights(uint8_t role) override;
  uint32_t GetID(uint8_t* out, size_t* len) override;
  uint32_t GetInfo(SRutokenInfo* out) override;
  uint32_t GetPinInfo(uint8_t ref, bool* utf8, uint16_t* min, uint16_t* max) override;
  uint32_t GetCurrentFolder(uint8_t* buf, size_t* len) override;
  uint32_t SelectCryptoObjectOrDir(ruCryptoFileType kind, bool folder, uint8_t id, uint8_t* fcp,
                                   uint16_t* fcp_len) override;
  uint32_t SelectEnumFileOrDF(bool first, uint16_t previous, uint8_t* fcp, uint8_t* fcp_len) override;
  uint32_t GetPath2CryptoDir(ruCryptoFileType kind, uint8_t* path, uint8_t* len) override;
  uint32_t SelectAndGetFCP(uint16_t id, std::vector<uint8_t>& fcp) override;
  uint32_t ChangeReferenceData(const uint8_t* value, uint8_t length) override;
  uint32_t VKO_DH(uint8_t id, const uint8_t* ukm, const uint8_t* peer, size_t peer_len, uint8_t* out32) override;
  uint32_t GenGost3410KeyPairOnToken(int slot, int letter, bool agree, bool pin_entry, bool confirm,
                                     const uint8_t* priv, const uint8_t* pub, uint8_t* x, uint8_t* y,
                                     uint8_t flags) override;
  uint32_t CreateSE_RSF(uint8_t id) override;
  uint32_t GetGost3410KeyPairPubKey(uint8_t id, uint8_t size, uint8_t* x, uint8_t* y) override;
  uint32_t SignOnToken(uint8_t id, const uint8_t* hash, uint8_t* sig, uint8_t hash_len) override;

 protected:
  // The byte-order-parameterised forms behind the selections.
  uint32_t selectFile(uint16_t id, bool big_endian, uint16_t* size, uint8_t* access);
  // The byte order is a parameter so that one body can serve processors whose cards differ in it.
  // The identifier 0x1000 is sent as 10 00 in big-endian order and as 00 10 in little-endian
  // order.
  uint32_t selectFileByPath(const uint16_t* path, size_t count, bool big_endian, uint16_t* size, uint8_t* access);
  uint32_t read_fcp_answer(const uint8_t* fcp, size_t len, bool big_endian, uint16_t* size, uint8_t* access);
  uint32_t create(const uint8_t* tmpl, size_t len);
};

// Replaces applet selection, file selection, creation of files and folders, the PIN change and the
// identifier. The rest, reading, writing, deletion and login among it, runs the inherited standard
// code.
class RutokenSApduProcesser : public RutokenApduProcesser {
 public:
  using RutokenApduProcesser::RutokenApduProcesser;
  using ApduProcesserBase::SelectFile;
  using ApduProcesserBase::SelectFileByPath;
  std::unique_ptr<ApduProcesserBase> CreateCopyWithContext(TRuTokenContext_* ctx) const override;
  uint32_t selectApplet() override;
  uint32_t SelectFileByPath(const uint16_t* path, size_t count, uint16_t* size, uint8_t* access) override;
  uint32_t SelectFile(uint16_t id, uint16_t* size, uint8_t* access) override;
  uint32_t CreateEF(uint16_t id, uint16_t size, bool protect) override;
  uint32_t CreateDF(uint16_t id) override;
  uint32_t ChangePIN(const char* old_pin, size_t old_len, const char* new_pin, size_t new_len, uint8_t auth_ref,
                     bool utf8, uint8_t target_ref, bool no_ref) override;
  uint32_t GetID(uint8_t* out, size_t* len) override;
};

// The 2151 processor: files, folders and the Rutoken PINs in the Rutoken applet, keys, signatures
// and the Micron PINs in the Micron applet, each Micron operation one wrapper long.
class RutokenMicronApduProcesser : public RutokenApduProcesser {
 public:
  using ApduProcesserBase::SelectFile;
  using ApduProcesserBase::SelectFileByPath;
  using ApduProcesserBase::CardAuthFlags;
  // The constructor and destructor are only declared here because MicronFuncs is an incomplete
  // type in this header. A unique_ptr needs the full type to destroy its object, so both must be
  // defined where that type is known.
  explicit RutokenMicronApduProcesser(TRuTokenContext_* ctx);
  ~RutokenMicronApduProcesser() override;
  std::unique_ptr<ApduProcesserBase> CreateCopyWithContext(TRuTokenContext_* ctx) const override;
  uint32_t SelectKeyAndGetParams(uint16_t id, int* letter, uint8_t* agree, uint8_t* confirm,
                                 uint8_t* pin_entry) override;
  uint32_t DelPrivKey(uint8_t id) override;
  uint32_t DelPubKey(uint8_t id) override;
  uint32_t Authenticate(const char* pin, size_t pin_len, bool flag, uint8_t ref) override;
  uint32_t ClearTries(const char* pin, size_t len) override;
  uint32_t ChangePIN(const char* old_pin, size_t old_len, const char* new_pin, size_t new_len, uint8_t auth_ref,
                     bool utf8, uint8_t target_ref, bool no_ref) override;
  uint32_t VKO_DH(uint8_t id, const uint8_t* ukm, const uint8_t* peer, size_t peer_len, uint8_t* out32) override;
  uint32_t GenGost3410KeyPairOnToken(int slot, int letter, bool agree, bool pin_entry, bool confirm,
                                     const uint8_t* priv, const uint8_t* pub, uint8_t* x, uint8_t* y,
                                     uint8_t flags) override;
  uint32_t GetGost3410KeyPairPubKey(uint8_t id, uint8_t size, uint8_t* x, uint8_t* y) override;
  uint32_t SignOnToken(uint8_t id, const uint8_t* hash, uint8_t* sig, uint8_t hash_len) override;

 private:
  // Sole ownership makes this class impossible to copy by its copy constructor, so a duplicate has
  // to come from CreateCopyWithContext, which must give the new processor its own object.
  std::unique_ptr<micron::MicronFuncs> funcs_;
};

// The processor of a model type: the S kind for 0, the Micron kind for the 2151 pair, the
// standard kind otherwise.
std::unique_ptr<ApduProcesserBase> make_processor(int32_t type, TRuTokenContext_* ctx);

// Template code and private-key size of a parameter-set letter (0 when refused).
uint8_t ConvParamSet2RSFTempl(int letter);
// Since 0 stands for a refused letter, test the result before using it as a length.
uint8_t ConvParamSet2PriKeySize(int letter);

}  // namespace carriers::rutoken
