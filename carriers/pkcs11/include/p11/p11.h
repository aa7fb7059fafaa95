// The PKCS #11-backed carrier: the bound libraries, the token handlers, the containers' public
// keys and files, and the reader context every handler of the reader table works on.
#ifndef P11_P11_H
#define P11_P11_H

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "carriers/abi.h"
#include "p11/vendor.h"

namespace p11 {

using Bytes = std::vector<uint8_t>;

// ---- statuses ----

constexpr uint32_t kOk = 0;
constexpr uint32_t kNotFound = 2;
// This value and kNoMemory both carry a no-memory name but differ (8 and 0x8009000E), so a test
// for one does not catch the other.
constexpr uint32_t kNoMemoryShort = 8;
constexpr uint32_t kNotSupported = 50;
constexpr uint32_t kBadParam = 87;
constexpr uint32_t kMoreData = 234;
constexpr uint32_t kExists = 5010;
constexpr uint32_t kBadKey = 0x80090003u;
constexpr uint32_t kNoKey = 0x8009000Du;
constexpr uint32_t kNoMemory = 0x8009000Eu;
constexpr uint32_t kAccessDenied = 0x80090010u;
constexpr uint32_t kInternal = 0x80090020u;
constexpr uint32_t kStorageFull = 0x80090023u;
constexpr uint32_t kNoSuchParam = 0x80090029u;
constexpr uint32_t kNoOids = 0x8010000Du;
constexpr uint32_t kNoToken = 0x80100016u;
constexpr uint32_t kUnavailable = 0x80100017u;
constexpr uint32_t kBadName = 0x8010001Cu;
constexpr uint32_t kUnsupported = 0x80100022u;
constexpr uint32_t kNotOneStep = 0x80100028u;
constexpr uint32_t kBadPinLength = 0x8010002Au;
constexpr uint32_t kCardRemoved = 0x80100069u;
constexpr uint32_t kWrongPin = 0x8010006Bu;
constexpr uint32_t kPinBlocked = 0x8010006Cu;
constexpr uint32_t kAdminLogin = 0x252D1210u;
constexpr uint32_t kUserLogin = 0x252D1220u;
constexpr uint32_t kAdminPinChange = 0x252D1410u;
constexpr uint32_t kUserPinChange = 0x252D1420u;
constexpr uint32_t kSelectAgain = RDR_STATUS_SELECT_AGAIN;

// The carrier status of a PKCS #11 return value.
uint32_t PKCS11_RV_TO_CSP_CODE(CK_RV rv);

// ---- tracing ----

bool call_trace_on();
// " (0x1, 0x2) " from the values, built only when call tracing is on.
std::string arglist(std::initializer_list<uint64_t> values);

// ---- bound libraries ----

struct TPkcs11ReaderDll {
  // The record has no destructor of its own, so deleting one does not unload the library behind
  // this handle.
  void* library = nullptr;
  std::string reader_key;
  std::string library_path;
  CK_FUNCTION_LIST* function_list = nullptr;
  // Recursive, so a thread that already holds it can take it again in a nested call. Being a
  // mutex, it also makes the record impossible to copy, which is why records are passed around by
  // pointer.
  std::recursive_mutex mutex;
  // Untyped, so the code that uses it must know which vendor's table it holds before casting it.
  void* extended_function_list = nullptr;
};

class BaseTokenHandler;

// The library path configured under a reader's configuration path ("" when none).
std::string dll_path_by_connect(const std::string& path);
// The value is the only result, so whatever comes back for an absent setting looks the same as a
// configured value.
uint32_t read_long_param(const std::string& path, const char* name);
bool IsRutoken(const std::string& path);
bool IsJaCarta(const std::string& path);
bool IsESMART(const std::string& path);

// Keeps the list of library records. The list stores pointers, so adding a record never moves an
// existing one, and a pointer handed out earlier stays usable while its record lives. Go through
// GetManagerInstance, because a second manager object would start with an empty list of its own.
class Pkcs11DllManager {
 public:
  static Pkcs11DllManager* GetManagerInstance();
  TPkcs11ReaderDll* mGetFunctionTable(const std::string& path);
  size_t size();

 private:
  // Not recursive, unlike the mutex in each record: code that holds it must not call another
  // method that takes it, or the thread deadlocks.
  std::mutex mutex_;
  std::vector<TPkcs11ReaderDll*> list_;
};

// 0 and a new record, or a status; every failure leaves one warning.
uint32_t standard_pkcs11_register_module(const std::string& path, TPkcs11ReaderDll** out);
// The result has the interface type, but Pkcs11ReaderContext::generic() casts it to
// Pkcs11TokenHandler without a check. Any handler returned for use in a reader context must
// therefore derive from Pkcs11TokenHandler, not just from BaseTokenHandler.
std::shared_ptr<BaseTokenHandler> create_token_handler(const std::string& path);
// The function of the library named by the handle alone.
void* library_symbol(const TPkcs11ReaderDll* dll, const char* name);

// ---- tokens, sessions, objects ----

struct TPkcs11TokenAddInfo_ {
  // The virtual destructor makes the type polymorphic, so a handler can keep a richer derived
  // record behind the same shared pointer and recover it with dynamic_cast.
  virtual ~TPkcs11TokenAddInfo_() = default;
  std::vector<CK_SLOT_ID> slot_ids;
};

// Zero is a legal slot number in PKCS #11, so slot_id alone cannot say that a token is there. The
// name buffer starts zeroed and holds at most 255 characters plus the terminator.
struct TPkcs11Token {
  int32_t present = 0;
  char name[256] = {0};
  CK_SLOT_ID slot_id = 0;
  std::shared_ptr<TPkcs11TokenAddInfo_> add_info;
};

struct TPkcs11TokenSession_ {
  CK_SLOT_ID slot_id = 0;
  CK_SESSION_HANDLE session = 0;
  // Per-session data of the handler that opened the session. The struct does not know its type and
  // frees nothing, so the code that attached it also has to release it.
  void* handler_data = nullptr;
};

struct TPkcs11TokenInfo {
  // The numbers and flags below start with defaults that look like real answers, such as zero PIN
  // lengths, so they mean something only once this is set.
  bool filled = false;
  std::string model, unique_model, serial, applet_term;
  uint64_t user_pin_min = 0, user_pin_max = 0, admin_pin_min = 0, admin_pin_max = 0;
  uint64_t free_memory = 0;
  bool admin_changes_admin_pin = true;
  bool user_changes_user_pin = true;
  bool admin_changes_user_pin = false;
  bool user_pin_unblockable = false;
  bool implicit_unblock = false;
  bool generic_pin_policy = true;
  bool user_pin_to_be_changed = false;
  std::string default_user_pin;
  // A declared destructor suppresses the implicit move operations, so std::move on this struct
  // copies it and the source keeps its own default_user_pin.
  ~TPkcs11TokenInfo();
};

// Zero is both the starting value and a genuine count of no tries left, so look at these only
// after get_retry_counters has returned kOk.
struct TPkcs11RetryCounters {
  uint64_t user_tries_left = 0;
  uint64_t admin_tries_left = 0;
};

struct TRsaSupportInfo {
  uint32_t min_key_size = 0;
  uint32_t max_key_size = 0;
  uint8_t flags = 0;  // bit 0 can_sign, bit 1 can_encrypt
};

// change_pin takes this type twice: who names the role that authenticates and whose names the PIN
// that changes. With kAuthAdmin and kAuthUser, the administrator sets the user's PIN.
enum Pkcs11ReaderAuthType : uint32_t { kAuthNone = 0, kAuthUser = 1, kAuthAdmin = 2 };

// Object kinds, search attributes and readable attributes of the handler's object operations.
enum TObjectType_ : uint32_t { kPublicKey = 1, kPrivateKey = 2, kCertificate = 3, kData = 4 };
// These numbers, like the object kinds above, are the carrier's own and not the standard's.
// kPublicKey is 1 here, while 1 in PKCS #11 is CKO_CERTIFICATE, so values must be mapped before
// they go into a search template.
enum TAttrType_ : uint32_t { kById = 1, kByLabel = 2 };
// These are not CKA_ constants either: kAttrValue is 0, which the standard gives to CKA_CLASS.
enum TObjectAttribute_ : uint32_t { kAttrValue = 0, kAttrDerive = 1, kAttrGostParams = 2, kAttrModulus = 3 };

// TCryptAlgorithms bits
namespace alg {
// kGost256Sign covers two bits, so a test with & succeeds when either is set, and only a
// comparison with 0x3 shows that both are. The groups do not overlap and together fill bits 0 to
// 16.
constexpr uint32_t kGost256Sign = 0x3, kGost512Sign = 0x4, kRsaSign = 0x8, kEcdsa = 0x10;
constexpr uint32_t kDerive2001 = 0x20, kDerive2012 = 0x40, kDerive512 = 0x80;
constexpr uint32_t kHash94 = 0x100, kHash256 = 0x200, kHash512 = 0x400, kSha1 = 0x800;
// Each generation flag is the matching signature flag shifted left by 12: 0x3 becomes 0x3000, 0x4
// becomes 0x4000, 0x8 becomes 0x8000 and 0x10 becomes 0x10000. A new pair should keep that
// distance.
constexpr uint32_t kGen256 = 0x3000, kGen512 = 0x4000, kGenRsa = 0x8000, kGenEc = 0x10000;
}  // namespace alg

// Provider algorithm identifiers
namespace algid {
// The top three bits give the class: masking with 0xE000 leaves 0x8000 for the hashes, 0x2000 for
// the signature keys and 0xA000 for the exchange keys. Some names also exist in namespace alg with
// other values, for example kEcdsa is 0x2203 here and 0x10 there, so keep the qualifier.
constexpr uint32_t kSha1 = 0x8004, kGr3411 = 0x801E, kGr3411_256 = 0x8021, kGr3411_512 = 0x8022;
// Numeric order does not follow key size: the 256 identifier 0x2E49 is larger than the 512
// identifier 0x2E3D. Compare these for equality, not by range.
constexpr uint32_t kSig2001 = 0x2E23, kSig256 = 0x2E49, kSig512 = 0x2E3D;
constexpr uint32_t kKx2001 = 0xAA24, kKx256 = 0xAA46, kKx512 = 0xAA42;
constexpr uint32_t kEcdsa = 0x2203, kEcdh = 0xAA05, kRsaSign = 0x2400, kRsaKx = 0xA400;
}  // namespace algid

bool is_gost(uint32_t id);
bool is_ec(uint32_t id);
bool is_rsa(uint32_t id);

// Parameter-set OIDs: dotted text and DER.
Bytes oid_text_to_der(const std::string& text);
// In DER the first two arcs share one byte and larger arcs are split into groups of seven bits.
// For 1.2.643 that gives 40*1+2 = 0x2A, and then 643 = 5*128+3 as 0x85 0x03.
std::string oid_der_to_text(const Bytes& der);

// What is known of one container's key once it has been found on the token. The byte fields are
// owned copies, while the handles are only references that the library resolves.
struct PubKey {
  // Zero is CK_INVALID_HANDLE in the standard, so it can stand for no object here and in
  // private_handle.
  CK_OBJECT_HANDLE handle = 0;
  CK_OBJECT_HANDLE private_handle = 0;  // the private key's, once an operation has looked it up
  uint32_t alg_id = 0;
  Bytes label;
  Bytes cka_id;
  uint32_t key_spec = 0;
  uint32_t permissions = 0;
  uint32_t param_set = 0;
  std::string param_oid;
  Bytes value;
  // Counted in bits, whereas the modulus buffer is counted in bytes: 2048 bits correspond to 256
  // bytes.
  uint32_t modulus_bits = 0;
  Bytes modulus;
  // Narrower than the int64_t that gen_rsa_key accepts. The usual 65537 fits, and the largest
  // exponent this field can hold is 2147483647.
  int32_t public_exponent = 0;
};

// Passed by pointer to load_pubkey and get_pubkey, where null means that the caller supplies no
// values. It carries the same two values that load_vada_key_data reads back from the token.
struct TPubkeyInitParams {
  uint32_t key_spec = 0;
  uint32_t permissions = 0;
};

// The 16-byte header of the stored key data, in front of the extensions.
struct StoredKeyParams {
  uint32_t permissions = 0;
  uint32_t key_spec = 0;
  // The encoded form of the two fields above. Assigning permissions or key_spec directly leaves
  // these bytes as they were, so change them through set.
  uint8_t bytes[16] = {0};
  // Tells a header that has been filled in from the zeroed starting state, whose bytes alone would
  // look like a header with zero fields.
  bool ready = false;
  void set(uint32_t perms, uint32_t spec);
  bool parse(const Bytes& value);
};

// The application name of the data objects this carrier writes.
extern const char kApplicationName[];  // "RurudaRuz AZU", 13 bytes

// Maps container names to CKA_ID values and builds names back from an object's CKA_ID and label.
// The two directions have to agree, or a name that was listed could not be opened again.
class Pkcs11ContNameConverter {
 public:
  explicit Pkcs11ContNameConverter(bool use_labels) : use_labels_(use_labels) {}
  virtual ~Pkcs11ContNameConverter() = default;
  // Ask this before ConvertToCkaID, which returns plain bytes and has no status to report an
  // unsuitable name.
  virtual bool ConvertableToCkaID(const std::string& name) const;
  virtual Bytes ConvertToCkaID(const std::string& name) const;
  virtual std::string ComposeName(const Bytes& cka_id, const Bytes& label) const;
  static constexpr const char* IDNAME_PREFIX = "ID_";
  // Not virtual, so the ID_ form of a name is built the same way for every converter.
  std::string id_name(const Bytes& cka_id) const;

 protected:
  bool use_labels_;
};

// Replaces all three conversions together, because a change to how names are composed has to be
// matched by how they are taken apart.
class RutokenContNameConverter : public Pkcs11ContNameConverter {
 public:
  using Pkcs11ContNameConverter::Pkcs11ContNameConverter;
  bool ConvertableToCkaID(const std::string& name) const override;
  Bytes ConvertToCkaID(const std::string& name) const override;
  std::string ComposeName(const Bytes& cka_id, const Bytes& label) const override;
  // The trailing space belongs to the prefix, so five characters have to be compared or stripped.
  static constexpr const char* CONTNAME_PREFIX = "VAda ";
  static constexpr const char* SPECIAL_LABEL_PREFIX = "Zudave Roz Public Key";
};

class Pkcs11File;

// The handler interface; the order of the operations is the interface.
class BaseTokenHandler {
 public:
  virtual ~BaseTokenHandler() = default;
  // The handler's constructor does not receive the naming choice, so it arrives here, before names
  // are converted.
  virtual uint32_t init(bool labels_as_names) = 0;
  virtual uint32_t list_tokens(std::vector<TPkcs11Token>& out) = 0;
  // The PIN travels as pointer and length, as C_Login takes it, so a string terminator must not be
  // counted in pin_len.
  virtual uint32_t pin_login(TPkcs11TokenSession_* s, const char* pin, size_t pin_len, bool admin) = 0;
  virtual uint32_t pin_unblock(TPkcs11TokenSession_* s) = 0;
  virtual uint32_t logout(TPkcs11TokenSession_* s) = 0;
  virtual uint32_t change_pin(TPkcs11TokenSession_* s, const char* old_pin, size_t old_len, const char* new_pin,
                              size_t new_len, Pkcs11ReaderAuthType who, Pkcs11ReaderAuthType whose) = 0;
  // Virtual because the user type given to C_Login can differ between vendors; the JaCarta handler
  // replaces it.
  virtual CK_USER_TYPE get_user_type(bool admin) = 0;
  virtual uint32_t list_applets(CK_SLOT_ID slot, const TPkcs11TokenAddInfo_* add, std::vector<uint32_t>& out) = 0;
  // index picks an entry of applets, the list that list_applets produces, so it must be below the
  // size of that list. The session comes back as a raw pointer and is ended with close_session of
  // the same handler, which may have attached data to it.
  virtual uint32_t open_session(CK_SLOT_ID slot, const std::vector<uint32_t>& applets, uint32_t index,
                                TPkcs11TokenSession_** out) = 0;
  virtual bool check_session(TPkcs11TokenSession_* s) = 0;
  // Nothing releases the lock automatically, so every return path after lock has to reach unlock.
  virtual void lock() = 0;
  virtual void unlock() = 0;
  virtual uint32_t close_session(TPkcs11TokenSession_* s) = 0;
  virtual uint32_t get_object_by_attr(TPkcs11TokenSession_* s, TObjectType_ kind, TAttrType_ by, const void* value,
                                      size_t len, CK_OBJECT_HANDLE* out) = 0;
  virtual uint32_t list_pubkey_names(TPkcs11TokenSession_* s, std::vector<std::string>& out) = 0;
  virtual uint32_t delete_associated_pubkey_objects(TPkcs11TokenSession_* s, const PubKey& key) = 0;
  virtual uint32_t read_object_attribute(TPkcs11TokenSession_* s, CK_OBJECT_HANDLE obj, TObjectAttribute_ a,
                                         Bytes& out) = 0;
  virtual uint32_t common_token_info(TPkcs11TokenSession_* s, CK_SLOT_ID slot, TPkcs11TokenInfo& out) = 0;
  virtual uint32_t get_supported_algorithms(TPkcs11TokenSession_* s, uint64_t unused, uint32_t& mask,
                                            bool rsa_allowed) = 0;
  virtual uint32_t get_retry_counters(TPkcs11TokenSession_* s, CK_SLOT_ID slot, TPkcs11RetryCounters& out) = 0;
  // Takes the whole message in one call and keeps no partial state, so data that arrives in pieces
  // has to be joined first.
  virtual uint32_t hash(TPkcs11TokenSession_* s, uint32_t alg, const Bytes& data, Bytes& out) = 0;
  virtual uint32_t signature(TPkcs11TokenSession_* s, CK_OBJECT_HANDLE key, uint32_t alg, const char* oid,
                             const Bytes& data, Bytes& out) = 0;
  // Returns the agreed value as bytes, unlike deriveKey, which leaves the caller with the handle
  // of a derived object.
  virtual uint32_t dh(TPkcs11TokenSession_* s, CK_OBJECT_HANDLE key, uint32_t alg, const Bytes& pub, const Bytes& ukm,
                      Bytes& out) = 0;
  virtual uint32_t gen_key(TPkcs11TokenSession_* s, const std::string& name, uint32_t alg, int derive,
                           const std::string& oid, CK_OBJECT_HANDLE* out) = 0;
  virtual uint32_t gen_ecdsa_key(TPkcs11TokenSession_* s, const std::string& name, const std::string& oid,
                                 CK_OBJECT_HANDLE* out) = 0;
  virtual uint32_t gen_rsa_key(TPkcs11TokenSession_* s, const std::string& name, int64_t exponent, uint64_t bytes,
                               CK_OBJECT_HANDLE* out) = 0;
  virtual uint32_t get_rsa_params(TPkcs11TokenSession_* s, uint64_t unused, TRsaSupportInfo& out) = 0;
  // Here and in load_pubkey the pointer is the return value and the status goes out through the
  // reference, the reverse of the other operations.
  virtual Pkcs11File* open_file(TPkcs11TokenSession_* s, TRdrFileNumber n, uint32_t& status) = 0;
  virtual PubKey* load_pubkey(TPkcs11TokenSession_* s, const std::string& name, const TPubkeyInitParams* init,
                              uint32_t& status) = 0;
  // Takes no session, so the comparison works on the key data already loaded.
  virtual bool is_same_name(const PubKey& key, const std::string& name) const = 0;
  virtual uint32_t delete_object(TPkcs11TokenSession_* s, CK_OBJECT_HANDLE obj) = 0;
  // CK_ATTRIBUTE holds only a pointer and a length, so the buffers behind the template must stay
  // alive and in place until the call returns.
  virtual uint32_t create_object(TPkcs11TokenSession_* s, std::vector<CK_ATTRIBUTE>& templ) = 0;
  virtual bool allowed_object(const Bytes& cka_id) = 0;
  // Completes the same structure that common_token_info fills, adding what only the vendor's own
  // interface can tell.
  virtual uint32_t specific_token_info(TPkcs11TokenSession_* s, CK_SLOT_ID slot, TPkcs11TokenInfo& info) = 0;
  virtual Bytes gen_cka_id(TPkcs11TokenSession_* s, const std::string& name) = 0;
};

// The generic handler: the PKCS #11 standard alone.
class Pkcs11TokenHandler : public BaseTokenHandler {
 public:
  // The record is held by raw pointer and is not owned, so it must outlive the handler.
  explicit Pkcs11TokenHandler(TPkcs11ReaderDll* dll);
  uint32_t init(bool labels_as_names) override;
  uint32_t list_tokens(std::vector<TPkcs11Token>& out) override;
  uint32_t pin_login(TPkcs11TokenSession_* s, const char* pin, size_t pin_len, bool admin) override;
  uint32_t pin_unblock(TPkcs11TokenSession_* s) override;
  uint32_t logout(TPkcs11TokenSession_* s) override;
  uint32_t change_pin(TPkcs11TokenSession_* s, const char* old_pin, size_t old_len, const char* new_pin,
                      size_t new_len, Pkcs11ReaderAuthType who, Pkcs11ReaderAuthType whose) override;
  CK_USER_TYPE get_user_type(bool admin) override;
  uint32_t list_applets(CK_SLOT_ID slot, const TPkcs11TokenAddInfo_* add, std::vector<uint32_t>& out) override;
  uint32_t open_session(CK_SLOT_ID slot, const std::vector<uint32_t>& applets, uint32_t index,
                        TPkcs11TokenSession_** out) override;
  bool check_session(TPkcs11TokenSession_* s) override;
  void lock() override;
  void unlock() override;
  uint32_t close_session(TPkcs11TokenSession_* s) override;
  uint32_t get_object_by_attr(TPkcs11TokenSession_* s, TObjectType_ kind, TAttrType_ by, const void* value, size_t len,
                              CK_OBJECT_HANDLE* out) override;
  uint32_t list_pubkey_names(TPkcs11TokenSession_* s, std::vector<std::string>& out) override;
  uint32_t delete_associated_pubkey_objects(TPkcs11TokenSession_* s, const PubKey& key) override;
  uint32_t read_object_attribute(TPkcs11TokenSession_* s, CK_OBJECT_HANDLE obj, TObjectAttribute_ a,
                                 Bytes& out) override;
  uint32_t common_token_info(TPkcs11TokenSession_* s, CK_SLOT_ID slot, TPkcs11TokenInfo& out) override;
  uint32_t get_supported_algorithms(TPkcs11TokenSession_* s, uint64_t unused, uint32_t& mask,
                                    bool rsa_allowed) override;
  uint32_t get_retry_counters(TPkcs11TokenSession_* s, CK_SLOT_ID slot, TPkcs11RetryCounters& out) override;
  uint32_t hash(TPkcs11TokenSession_* s, uint32_t alg, const Bytes& data, Bytes& out) override;
  uint32_t signature(TPkcs11TokenSession_* s, CK_OBJECT_HANDLE key, uint32_t alg, const char* oid, const Bytes& data,
                     Bytes& out) override;
  uint32_t dh(TPkcs11TokenSession_* s, CK_OBJECT_HANDLE key, uint32_t alg, const Bytes& pub, const Bytes& ukm,
              Bytes& out) override;
  uint32_t gen_key(TPkcs11TokenSession_* s, const std::string& name, uint32_t alg, int derive,
                   const std::string& oid, CK_OBJECT_HANDLE* out) override;
  uint32_t gen_ecdsa_key(TPkcs11TokenSession_* s, const std::string& name, const std::string& oid,
                         CK_OBJECT_HANDLE* out) override;
  uint32_t gen_rsa_key(TPkcs11TokenSession_* s, const std::string& name, int64_t exponent, uint64_t bytes,
                       CK_OBJECT_HANDLE* out) override;
  uint32_t get_rsa_params(TPkcs11TokenSession_* s, uint64_t unused, TRsaSupportInfo& out) override;
  Pkcs11File* open_file(TPkcs11TokenSession_* s, TRdrFileNumber n, uint32_t& status) override;
  PubKey* load_pubkey(TPkcs11TokenSession_* s, const std::string& name, const TPubkeyInitParams* init,
                      uint32_t& status) override;
  bool is_same_name(const PubKey& key, const std::string& name) const override;
  uint32_t delete_object(TPkcs11TokenSession_* s, CK_OBJECT_HANDLE obj) override;
  uint32_t create_object(TPkcs11TokenSession_* s, std::vector<CK_ATTRIBUTE>& templ) override;
  bool allowed_object(const Bytes& cka_id) override;
  uint32_t specific_token_info(TPkcs11TokenSession_* s, CK_SLOT_ID slot, TPkcs11TokenInfo& info) override;
  Bytes gen_cka_id(TPkcs11TokenSession_* s, const std::string& name) override;

  // Not in the interface
  uint32_t list_mechanisms(CK_SLOT_ID slot, std::vector<CK_MECHANISM_TYPE>& out);
  // The template and count have the form C_FindObjectsInit takes, where a count of 0 matches all
  // objects visible to the session.
  uint32_t list_objects(TPkcs11TokenSession_* s, CK_ATTRIBUTE* templ, CK_ULONG count, std::vector<CK_OBJECT_HANDLE>& out);
  // Returns a raw CK_RV and takes the bare session handle, unlike its neighbours. Pass the result
  // through PKCS11_RV_TO_CSP_CODE before mixing it with carrier statuses.
  CK_RV deriveKey(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE base, uint32_t alg, const Bytes& pub, const Bytes& ukm,
                  CK_OBJECT_HANDLE* derived);
  uint32_t init_pubkey(TPkcs11TokenSession_* s, CK_OBJECT_HANDLE h, const TPubkeyInitParams* init, PubKey& key);
  // The stored key data of a label: our data object (label and application), its value.
  uint32_t find_key_data(TPkcs11TokenSession_* s, const Bytes& label, CK_OBJECT_HANDLE* out);
  // Yields only the two header values; the extensions stored behind them are handled by
  // Pkcs11ExtFile.
  uint32_t load_vada_key_data(TPkcs11TokenSession_* s, const Bytes& label, uint32_t& permissions, uint32_t& key_spec);
  // Replaces the value of our data object of the key's label, or creates it.
  uint32_t write_key_data(TPkcs11TokenSession_* s, const PubKey& key, const Bytes& value);
  // C_GetAttributeValue of several attributes into owned buffers (0 or 2).
  uint32_t read_attributes(TPkcs11TokenSession_* s, CK_OBJECT_HANDLE obj, const std::vector<CK_ATTRIBUTE_TYPE>& types,
                           std::vector<Bytes>& values);
  TPkcs11ReaderDll* dll() const { return dll_; }
  // No null test is made, so function_list must be set in the record before the first library
  // call.
  CK_FUNCTION_LIST* f() const { return dll_->function_list; }
  const Pkcs11ContNameConverter& converter() const { return *converter_; }

 protected:
  TPkcs11ReaderDll* dll_;
  // converter() dereferences this without a check, so it must be set before any name is converted.
  std::shared_ptr<Pkcs11ContNameConverter> converter_;
};

// Replaces applet listing and the opening and closing of sessions as a group, since a session here
// also depends on the applet it was opened for. Operations not declared below run the generic
// code.
class RutokenPkcs11TokenHandler : public Pkcs11TokenHandler {
 public:
  using Pkcs11TokenHandler::Pkcs11TokenHandler;
  uint32_t init(bool labels_as_names) override;
  uint32_t pin_unblock(TPkcs11TokenSession_* s) override;
  uint32_t list_applets(CK_SLOT_ID slot, const TPkcs11TokenAddInfo_* add, std::vector<uint32_t>& out) override;
  uint32_t open_session(CK_SLOT_ID slot, const std::vector<uint32_t>& applets, uint32_t index,
                        TPkcs11TokenSession_** out) override;
  uint32_t close_session(TPkcs11TokenSession_* s) override;
  uint32_t get_retry_counters(TPkcs11TokenSession_* s, CK_SLOT_ID slot, TPkcs11RetryCounters& out) override;
  Pkcs11File* open_file(TPkcs11TokenSession_* s, TRdrFileNumber n, uint32_t& status) override;
  uint32_t specific_token_info(TPkcs11TokenSession_* s, CK_SLOT_ID slot, TPkcs11TokenInfo& info) override;
  Bytes gen_cka_id(TPkcs11TokenSession_* s, const std::string& name) override;
  // Static and based on the session alone, so code that holds no handler can ask as well.
  static bool on_selected_applet(const TPkcs11TokenSession_* s);

 private:
  // The parameter is a reference to an array, so a buffer of any size other than
  // P11_RT_TOKEN_INFO_SIZE does not compile.
  uint32_t token_info_extended(CK_SLOT_ID slot, uint8_t (&rec)[P11_RT_TOKEN_INFO_SIZE]);
};

// Besides the token details, it changes the login user type and the filter on CKA_ID; sessions,
// files and cryptographic operations come from the generic handler.
class JaCartaPkcs11TokenHandler : public Pkcs11TokenHandler {
 public:
  using Pkcs11TokenHandler::Pkcs11TokenHandler;
  CK_USER_TYPE get_user_type(bool admin) override;
  uint32_t get_retry_counters(TPkcs11TokenSession_* s, CK_SLOT_ID slot, TPkcs11RetryCounters& out) override;
  bool allowed_object(const Bytes& cka_id) override;
  uint32_t specific_token_info(TPkcs11TokenSession_* s, CK_SLOT_ID slot, TPkcs11TokenInfo& info) override;
};

class EsmartPkcs11TokenHandler : public Pkcs11TokenHandler {
 public:
  using Pkcs11TokenHandler::Pkcs11TokenHandler;
  uint32_t get_retry_counters(TPkcs11TokenSession_* s, CK_SLOT_ID slot, TPkcs11RetryCounters& out) override;
  uint32_t specific_token_info(TPkcs11TokenSession_* s, CK_SLOT_ID slot, TPkcs11TokenInfo& info) override;
};

// ---- container files ----

class Pkcs11File {
 public:
  virtual ~Pkcs11File() = default;
  virtual uint32_t write(const Bytes& data) = 0;
  virtual uint32_t read(Bytes& out) = 0;
  virtual uint32_t get_size(uint64_t& out) = 0;
  virtual uint32_t unlink() = 0;
  // Binds the file to a key. The constructors receive only the session and the handler, so this
  // has to succeed before the file is read or written.
  virtual uint32_t init(uint32_t mode, const PubKey& key) = 0;
  static Pkcs11File* open(TPkcs11TokenSession_* s, Pkcs11TokenHandler* h, uint32_t mode, const PubKey& key,
                          TRdrFileNumber n, uint32_t& status);
};

// Holds the reading side shared by the token files. It leaves write and init unimplemented and so
// remains abstract. The session and handler are borrowed and must outlive the file.
class Pkcs11PublicFile : public Pkcs11File {
 public:
  Pkcs11PublicFile(TPkcs11TokenSession_* s, Pkcs11TokenHandler* h) : session_(s), handler_(h) {}
  uint32_t read(Bytes& out) override;
  uint32_t get_size(uint64_t& out) override;
  uint32_t unlink() override;

 protected:
  // Virtual so that a subclass can change how the value is fetched while using the same fields;
  // Pkcs11ExtFile does so.
  virtual uint32_t load();
  TPkcs11TokenSession_* session_;
  Pkcs11TokenHandler* handler_;
  CK_OBJECT_HANDLE object_ = 0;
  Bytes value_;
  // Needed beside value_ because an empty value can also be the result of a completed load.
  bool loaded_ = false;
};

class Pkcs11CertFile : public Pkcs11PublicFile {
 public:
  using Pkcs11PublicFile::Pkcs11PublicFile;
  uint32_t write(const Bytes& data) override;
  uint32_t init(uint32_t mode, const PubKey& key) override;

 protected:
  // Protected so that a subclass can reuse the writing steps from its own write with its own
  // choice of tls.
  uint32_t write_with(const Bytes& data, bool tls);
  // Copies rather than a pointer to the key, so they stay valid after the PubKey is freed.
  Bytes label_, cka_id_;
};

class RutokenTLSPkcs11CertFile : public Pkcs11CertFile {
 public:
  using Pkcs11CertFile::Pkcs11CertFile;
  uint32_t write(const Bytes& data) override;
};

// The stored object starts with the 16-byte header, so its length is not the length of the
// extensions: an object of 100 bytes carries 84 bytes of them. This is why reading and sizing are
// replaced as well as writing.
class Pkcs11ExtFile : public Pkcs11PublicFile {
 public:
  using Pkcs11PublicFile::Pkcs11PublicFile;
  uint32_t write(const Bytes& data) override;
  uint32_t read(Bytes& out) override;
  uint32_t get_size(uint64_t& out) override;
  uint32_t unlink() override;
  uint32_t init(uint32_t mode, const PubKey& key) override;

 private:
  uint32_t load() override;
  // Borrowed, not copied: the key must stay allocated for as long as this file is open.
  const PubKey* key_ = nullptr;
  Bytes label_;
  // write_key_data replaces the whole value, so the header has to be kept and written again in
  // front of new extensions.
  StoredKeyParams key_params_;
};

// Certificate helpers over the kit
Bytes getSubjectFromCertInDER(const Bytes& der);
uint64_t getNotAfterTimeFromCertInDER(const Bytes& der);
// Expects the subject that getSubjectFromCertInDER extracts, not the certificate. Both are Bytes,
// so the compiler does not notice a mix-up.
bool is_hsm_gen_arm_certificate(const Bytes& subject);

// The factory user PIN setting of the first maker's tokens.
std::string rutoken_factory_user_pin();

}  // namespace p11

#endif
