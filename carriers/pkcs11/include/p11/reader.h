// The reader context of one PKCS #11 token reader and the handlers of the reader table.
#ifndef P11_READER_H
#define P11_READER_H

#include "p11/p11.h"

namespace p11 {

struct Pkcs11SessionContext {
  uint32_t applet_id = 0;
  // Needed because a mask of 0 is also a valid answer and cannot mean that nothing was read yet.
  bool algorithms_loaded = false;
  uint32_t algorithms = 0;
};

// The state that the table's handlers share through their ctx argument: the selected applet and
// its session, the open file and the cached key. These depend on one another, so replacing a
// session or key affects whatever still points to it.
struct Pkcs11ReaderContext {
  Pkcs11ReaderContext(std::string n, std::shared_ptr<BaseTokenHandler> h, bool rsa, bool unique)
      : name(std::move(n)), handler(std::move(h)), rsa_allowed(rsa), unique_read_optimization(unique) {}
  // Members are destroyed after the destructor's body, so handler is still usable there to close
  // the session. An open file borrows the session and possibly the key, so it has to go first.
  ~Pkcs11ReaderContext();

  std::string name;
  std::shared_ptr<BaseTokenHandler> handler;
  std::string container_name;
  TPkcs11TokenSession_* session = nullptr;
  TPkcs11TokenInfo token_info;
  std::vector<std::string> container_names;
  uint32_t login_state = 0;
  Pkcs11File* current_file = nullptr;
  // Position in applet_ids, the pair that open_session expects, and not an applet identifier.
  uint32_t applet_index = 0;
  std::vector<uint32_t> applet_ids;
  // Kept apart from slot_id because 0 is a legal slot number.
  bool slot_found = false;
  CK_SLOT_ID slot_id = 0;
  // When this points into session_contexts, adding or removing entries there can move them, so it
  // has to be set again afterwards.
  Pkcs11SessionContext* current_session_context = nullptr;
  std::vector<Pkcs11SessionContext> session_contexts;
  bool session_valid = false;
  bool rsa_allowed = false;
  bool unique_read_optimization = false;
  TRsaSupportInfo rsa_support;
  bool rsa_support_loaded = false;
  PubKey* cached_pubkey = nullptr;

  // The result is a raw pointer to a key that the context caches, so do not keep it past
  // free_pubkey.
  PubKey* get_pubkey(uint32_t& status, const std::string& cname, const TPubkeyInitParams* init = nullptr);
  void free_pubkey();
  uint32_t load_token_info();
  // The applet's algorithm mask, read once per applet.
  uint32_t algorithms(uint32_t& mask);
  // An unchecked cast that is correct only while handler holds a Pkcs11TokenHandler or a class
  // derived from it.
  Pkcs11TokenHandler* generic() const { return static_cast<Pkcs11TokenHandler*>(handler.get()); }
  // A session the library no longer knows makes the next selection open a new one.
  uint32_t seen(uint32_t status);
};

// Reader-table handlers of the connection, folders, files and operations.
uint32_t pkcs11_reader_connect_carrier(void* ctx, void* info);
// The handlers share one untyped signature to fit the table, so the compiler cannot catch an info
// structure meant for another operation.
uint32_t pkcs11_reader_disconnect_carrier(void* ctx, void* info);
uint32_t pkcs11_reader_lock(void* ctx, void* info);
uint32_t pkcs11_reader_unlock(void* ctx, void* info);
uint32_t pkcs11_reader_select_applet(void* ctx, void* info);
// An enumeration runs open, then next repeatedly, then close, with its state kept between the
// calls.
uint32_t pkcs11_reader_folder_enum_open(void* ctx, void* info);
uint32_t pkcs11_reader_folder_enum_next(void* ctx, void* info);
uint32_t pkcs11_reader_folder_enum_close(void* ctx, void* info);
uint32_t pkcs11_reader_folder_open(void* ctx, void* info);
uint32_t pkcs11_reader_folder_close(void* ctx, void* info);
uint32_t pkcs11_reader_folder_clear(void* ctx, void* info);
uint32_t pkcs11_reader_file_open(void* ctx, void* info);
uint32_t pkcs11_reader_file_close(void* ctx, void* info);
uint32_t pkcs11_reader_file_unlink(void* ctx, void* info);
uint32_t pkcs11_reader_file_read(void* ctx, void* info);
uint32_t pkcs11_reader_file_write(void* ctx, void* info);
uint32_t pkcs11_reader_file_chsize(void* ctx, void* info);
uint32_t pkcs11_reader_file_size(void* ctx, void* info);
uint32_t pkcs11_reader_login(void* ctx, void* info);
uint32_t pkcs11_reader_logout(void* ctx, void* info);
uint32_t pkcs11_reader_password_type(void* ctx, void* info);
uint32_t pkcs11_reader_get_auth_info(void* ctx, void* info);
uint32_t pkcs11_reader_change_pin(void* ctx, void* info);
uint32_t pkcs11_reader_clear_tries(void* ctx, void* info);
uint32_t pkcs11_reader_reset_default_pin(void* ctx, void* info);
uint32_t pkcs11_reader_signature(void* ctx, void* info);
uint32_t pkcs11_reader_dh(void* ctx, void* info);
uint32_t pkcs11_reader_new_key(void* ctx, void* info);
uint32_t pkcs11_reader_get_oid(void* ctx, void* info);
uint32_t pkcs11_reader_pubkey_params(void* ctx, void* info);
uint32_t pkcs11_reader_set_2001(void* ctx, void* info);
uint32_t pkcs11_reader_new_key_rsa(void* ctx, void* info);
uint32_t pkcs11_reader_exptmod_rsa(void* ctx, void* info);
uint32_t pkcs11_reader_get_pubkey_params_rsa(void* ctx, void* info);
uint32_t pkcs11_reader_get_available_length_rsa(void* ctx, void* info);
// The message arrives over several calls, while BaseTokenHandler::hash wants it whole, so the
// pieces must be gathered before the token can hash them.
uint32_t pkcs11_reader_hash_init(void* ctx, void* info);
uint32_t pkcs11_reader_hash_data(void* ctx, void* info);
uint32_t pkcs11_reader_hash_getval(void* ctx, void* info);
uint32_t pkcs11_reader_hash_destroy(void* ctx, void* info);

}  // namespace p11

#endif
