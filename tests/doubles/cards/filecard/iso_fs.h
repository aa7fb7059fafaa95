// The ISO 7816-4 file-system cards of the file-card models: a master file with dedicated files
// (folders) and elementary files of fixed sizes, each EF standing for one container file (its
// number sets the access rule), SELECT answers in the template the model chooses, READ and UPDATE
// BINARY of the current EF with an optional word unit, PIN blocks in ASCII or packed digits.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "cards/filecard/store.h"

namespace vcard::filecard {

class IsoFsCard : public FileCardStore {
 public:
  // The answer a SELECT with FCP gives for an EF:
  //   kFcp62: 62 L 80 02 size 82 01 01 83 02 id
  //   kFci6F: 6F L 80 02 size 82 01 01 83 02 id
  //   kTag85: 85 10 and 16 bytes: 00 00 id-hi id-lo 00 00 size-hi size-lo 00 ...
  enum class Template { kFcp62, kFci6F, kTag85 };

  IsoFsCard(Bytes atr, const std::map<std::string, std::string>& args, Template t) : FileCardStore(std::move(atr), args), template_(t) {}

 protected:
  struct Ef {
    File file;
    uint16_t df = 0;      // the folder it lives in (0x3F00 the master file)
    unsigned number = 0;  // the container file it holds, for the access rules (0 none)
  };

  // An EF of fixed size, zero-filled.
  void add_ef(uint16_t id, uint16_t df, unsigned number, std::size_t size);
  Ef* ef(uint16_t id);
  // Makes an EF current and answers the template (or only 9000 when no answer is asked).
  Bytes select_ef(uint16_t id, bool with_answer);
  // The template of a folder's SELECT by name (kTag85: its identifier in bytes 3 and 4).
  Bytes df_answer(uint16_t df) const;
  // READ or UPDATE BINARY of the current EF, P1-P2 counted in words of unit bytes. Reading a
  // secret file that holds something, and every write, need the user PIN (else missing_login).
  Bytes binary(const Command& c, uint16_t missing_login, uint16_t past_end);
  // The user's PIN as the card compares it: 8 bytes padded with pad, or 4 bytes of packed digits
  // (the low four bits of each character of the padded block).
  static Bytes ascii_block(const std::string& pin, uint8_t pad);
  static Bytes packed_block(const std::string& pin, uint8_t pad);

  void session_ended() override { current_.reset(); }

  std::map<uint16_t, Ef> efs_;
  std::optional<uint16_t> current_;
  unsigned unit_ = 1;

 private:
  Template template_;
};

}  // namespace vcard::filecard
