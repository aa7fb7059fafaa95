/*
 * Models a card applet as a tree of folders and files that is driven by command bytes. The
 * answer() method dispatches on the instruction; most handlers work on the current folder and
 * file, which select_node() moves, and ask check() whether the file's access rules allow the
 * operation. A right PIN adds a sanction that those rules refer to. A new file becomes current and
 * stays inactive until the activate command, so its key is filled in right after creation. Signing
 * and verifying use the key pointers that mse() stored earlier.
 */
#include "cards/rutoken/micron_applet.h"

#include <istream>
#include <ostream>
#include <stdexcept>

#include "cards/rutoken/gost_keys.h"
#include "cards/rutoken/status.h"

namespace vcard::rutoken {

const Bytes kMicronAid = {0xA0, 0x00, 0x00, 0x01, 0x51, 0x00, 0x00, 0x00};

namespace {

// Elements of one-byte tags and lengths; the element lies wholly inside len.
const uint8_t* tlv(uint8_t tag, const uint8_t* p, size_t len) {
  size_t i = 0;
  while (i + 2 <= len) {
    size_t end = i + 2 + p[i + 1];
    // An element that runs past the end stops the whole search, even if the wanted tag might
    // follow. In 82 01 38 83 02 10 00, a search for 83 skips to offset 3, and that element ends at
    // 7, exactly the length.
    if (end > len) return nullptr;
    if (p[i] == tag) return p + i;
    i = end;
  }
  return nullptr;
}

// The copy includes tag and length, so a two-byte value gives four bytes. An absent element gives
// an empty result.
Bytes element(uint8_t tag, const Bytes& in) {
  const uint8_t* e = tlv(tag, in.data(), in.size());
  return e == nullptr ? Bytes() : Bytes(e, e + 2 + e[1]);
}

// A proprietary byte value of a file's A5 element, or -1.
int proprietary(const Node& n, uint8_t tag) {
  if (n.security.size() < 2) return -1;
  // The stored A5 element keeps its own two-byte header, which is skipped here. The caller gets
  // just the first byte of the value.
  const uint8_t* v = tlv(tag, n.security.data() + 2, n.security.size() - 2);
  return v != nullptr && v[1] >= 1 ? v[2] : -1;
}

// Yields only letters with 32-byte keys, hence the fixed sizes 32 and 64 in the key commands
// below. Other codes, including -1 for an absent tag, give 0.
char letter_of_paramset(int code) { return code == 2 ? 'A' : code == 3 ? 'B' : code == 4 ? 'C' : 0; }

// The caller must make sure that at + 1 lies inside d. The bytes 3F 00 give 0x3F00.
uint16_t id_of(const Bytes& d, size_t at) { return static_cast<uint16_t>(d[at] << 8 | d[at + 1]); }

std::unique_ptr<Node> make(uint16_t id, bool df, uint8_t descriptor, const std::string& a0, const std::string& a5) {
  auto n = std::make_unique<Node>();
  n->id = id;
  n->df = df;
  n->descriptor = descriptor;
  n->attributes = from_hex(a0);
  n->security = from_hex(a5);
  return n;
}

Node* attach(Node* parent, std::unique_ptr<Node> n) { return add_child(parent, std::move(n)); }

// The access rules of the formatted applet (as its formatting writes them).
const char kRootRules[] = "A026AB0580015090 00AB0F800106A00AA4038301 0BA4038301 09AB0580010897 00AB0580018897 00";
// The spaces carry no meaning and are taken out by packed(). Each element's length byte steers the
// walk in check(), so an edit that changes a rule's length must change that byte and the outer one
// too.
const char kFsRules[] = "A029AB0580011090 00AB0580010897 00AB0580018897 00AB08800140A4038301 0BAB08800106A4038301 09";
const char kKeyFolderRules[] = "A01FAB0580011090 00AB0580014897 00AB0580018897 00AB08800106A4038301 09";
const char kUserPinRules[] =
    "A030AB0F800102A00AA40383010BA4038301 09AB0580011490 00AB0580018890 00AB0580014897 00AB08800190A4038301 0B";
const char kAdminPinRules[] =
    "A026AB08800102A40383010BAB0580011490 00AB0580018890 00AB0580014897 00AB0580019097 00";
const char kUserPinTags[] = "A51B850100870109890 10A86020800AB0C800100810100820100830100";
const char kAdminPinTags[] = "A51B85010087010B890 10A86020800AB0C800100810100820100830100";

std::string packed(const char* s) {
  std::string out;
  for (const char* p = s; *p; ++p)
    if (*p != ' ') out += *p;
  return out;
}

}  // namespace

MicronApplet::MicronApplet(const std::string& user_pin, const std::string& admin_pin, unsigned tries, bool formatted)
    : max_tries_(tries) {
  mf_ = make(0x3F00, true, 0x38, "", "");
  Node* applets = attach(mf_.get(), make(0x3F02, true, 0x38, "", ""));
  if (formatted) {
    Node* root = attach(applets, make(0x3F01, true, 0x38, packed(kRootRules), ""));
    // The file id must be 0xF000 plus the sanction number, as pin_object() computes it: F00B here,
    // F009 for the user. In a PIN file, data holds the PIN and size the tries left.
    Node* admin = attach(root, make(0xF00B, false, 0x11, packed(kAdminPinRules), packed(kAdminPinTags)));
    admin->data.assign(admin_pin.begin(), admin_pin.end());
    admin->size = static_cast<uint16_t>(tries);
    Node* user = attach(root, make(0xF009, false, 0x11, packed(kUserPinRules), packed(kUserPinTags)));
    user->data.assign(user_pin.begin(), user_pin.end());
    user->size = static_cast<uint16_t>(tries);
    Node* fs = attach(root, make(0x0001, true, 0x38, packed(kFsRules), ""));
    Node* keys = attach(fs, make(0x1000, true, 0x38, packed(kKeyFolderRules), ""));
    attach(keys, make(0x6001, true, 0x38, packed(kKeyFolderRules), ""));
    attach(keys, make(0x6002, true, 0x38, packed(kKeyFolderRules), ""));
  }
  // Without formatting, just 3F00 and 3F02 exist, so pin_object() finds nothing and the PIN
  // commands answer kNotFound.
  current_df_ = mf_.get();
}

// Ends the session state but leaves the tree alone: PIN values, tries left and keys survive.
void MicronApplet::drop_rights() {
  sanctions_.clear();
  current_df_ = mf_.get();
  current_ef_ = nullptr;
  sign_key_ = verify_key_ = nullptr;
  next_ = 0;
}

Node* MicronApplet::find(const std::vector<uint16_t>& path) const {
  return find_path(mf_.get(), path);
}

Node* MicronApplet::pin_object(uint8_t sanction) const {
  return find({0x3F02, 0x3F01, static_cast<uint16_t>(0xF000 + sanction)});
}

// An empty string can mean either an empty PIN or no PIN object.
std::string MicronApplet::pin(uint8_t sanction) const {
  Node* p = pin_object(sanction);
  return p == nullptr ? std::string() : std::string(p->data.begin(), p->data.end());
}

// Leaves the tries left and any present login as they are; a missing PIN object is ignored.
void MicronApplet::set_pin(uint8_t sanction, const std::string& value) {
  if (Node* p = pin_object(sanction)) p->data.assign(value.begin(), value.end());
}

unsigned MicronApplet::tries(uint8_t sanction) const {
  Node* p = pin_object(sanction);
  return p == nullptr ? 0 : p->size;
}

// Returns 0 when the operation is allowed, otherwise the status word to send. An inactive file, a
// file without rules and a mode that no rule names all give 0. The first AB element for the mode
// decides. Example: AB 08 80 01 06 A4 03 83 01 09 governs mode 06 and allows it once sanction 09
// is logged in.
uint16_t MicronApplet::check(const Node& n, uint8_t mode) const {
  if (!n.active || n.attributes.size() < 2) return 0;
  const uint8_t* body = n.attributes.data() + 2;
  size_t len = n.attributes.size() - 2;
  for (size_t i = 0; i + 2 <= len;) {
    size_t end = i + 2 + body[i + 1];
    if (end > len) break;
    const uint8_t* ab = body + i + 2;
    size_t ab_len = body[i + 1];
    if (body[i] == 0xAB && ab_len >= 5 && ab[0] == 0x80 && ab[1] == 0x01 && ab[2] == mode) {
      const uint8_t* r = ab + 3;
      size_t r_len = ab_len - 3;
      // The rule: 90 always, 97 never, A4 a sanction, A0 either of its rules.
      auto one = [this](const uint8_t* x, size_t xl) -> int {
        if (xl >= 2 && x[0] == 0x90) return 1;
        if (xl >= 2 && x[0] == 0x97) return -1;
        if (xl >= 5 && x[0] == 0xA4 && x[2] == 0x83) return logged_in(x[4]) ? 1 : 0;
        return 0;
      };
      int v;
      if (r_len >= 2 && r[0] == 0xA0) {
        v = 0;
        // Stops at the first rule that is met. Inside A0 a "never" rule counts as merely unmet, so
        // the result is then kSecurity and not kNever.
        for (size_t j = 2; j + 2 <= r_len && v <= 0;) {
          int w = one(r + j, r_len - j);
          if (w == 1) v = 1;
          j += 2 + r[j + 1];
        }
      } else {
        v = one(r, r_len);
      }
      return v == 1 ? 0 : v == -1 ? kNever : kSecurity;
    }
    i = end;
  }
  return 0;
}

// The A0 and A5 elements are stored with their headers and go in unchanged. For the formatted
// folder 3F01 that is 7 bytes of descriptor and id plus 40 of rules, so the length byte is 47
// (2F).
Bytes MicronApplet::fcp(const Node& n) const {
  Bytes in = {0x82, 0x01, n.descriptor, 0x83, 0x02, static_cast<uint8_t>(n.id >> 8), static_cast<uint8_t>(n.id)};
  in.insert(in.end(), n.attributes.begin(), n.attributes.end());
  in.insert(in.end(), n.security.begin(), n.security.end());
  Bytes out = {0x62, static_cast<uint8_t>(in.size())};
  out.insert(out.end(), in.begin(), in.end());
  return out;
}

// Keeps the pair consistent: a current file lies in the current folder, and choosing a folder
// leaves no current file. The listing position starts over as well.
Node* MicronApplet::select_node(Node* n) {
  if (n->df) {
    current_df_ = n;
    current_ef_ = nullptr;
  } else {
    current_df_ = n->parent;
    current_ef_ = n;
  }
  next_ = 0;
  return n;
}

Bytes MicronApplet::answer(const Command& c) {
  if (c.cla != 0x00) return reply(sw::kClaNotSupported);
  switch (c.ins) {
    case 0xA4: return select(c);
    case 0xE0: return create(c);
    case 0x44: {
      // Activation applies to the current file, or to the folder if no file is current. From then
      // on check() enforces its rules.
      Node* n = current_ef_ != nullptr ? current_ef_ : current_df_;
      n->active = true;
      return reply(sw::kOk);
    }
    case 0x20: return verify(c);
    case 0x24: return c.p1 == 0x03 ? put_public_key(c) : change(c);
    case 0x2C: return reset_counter(c);
    case 0x46: return c.p1 == 0x81 ? read_public_key(c) : generate(c);
    case 0x22: return mse(c);
    case 0x2A: return pso(c);
    case 0xE4: return remove(c);
    default: return reply(sw::kInsNotSupported);
  }
}

Bytes MicronApplet::select(const Command& c) {
  const bool with_fcp = c.p2 == 0x04 || c.p2 == 0x06 || (c.p2 == 0x00 && c.p1 == 0x00 && c.data.empty());
  Node* target = nullptr;
  // Listing does not move the selection. In a folder with two children, P2 04 gives the first, 06
  // the second, and a further 06 answers kNotFound.
  if (c.p1 == 0x00 && c.data.empty() && (c.p2 == 0x04 || c.p2 == 0x06)) {
    // FCP first and next in the current folder.
    if (c.p2 == 0x04) next_ = 0;
    auto& kids = current_df_->children;
    if (next_ >= kids.size()) return reply(kNotFound);
    Node* n = kids[next_++].get();
    return reply(fcp(*n), sw::kOk);
  }
  if (c.p1 == 0x00 && c.data.size() == 2 && id_of(c.data, 0) == 0x3F00) {
    target = mf_.get();
  } else if (c.p1 == 0x01 && c.data.size() == 2) {
    target = current_df_->child(id_of(c.data, 0));
    // This form reaches folders only; a file with that id counts as not found.
    if (target != nullptr && !target->df) target = nullptr;
  } else if ((c.p1 == 0x08 || c.p1 == 0x09) && !c.data.empty() && c.data.size() % 2 == 0) {
    // The path starts below the chosen folder, so an absolute path leaves out 3F00. A file in the
    // middle of the path ends the search.
    target = c.p1 == 0x08 ? mf_.get() : current_df_;
    for (size_t i = 0; i < c.data.size() && target != nullptr; i += 2)
      target = target->df ? target->child(id_of(c.data, i)) : nullptr;
  } else if (c.p1 == 0x03) {
    if (current_df_->parent == nullptr) return reply(kNotFound);
    select_node(current_df_->parent);
    return reply(sw::kOk);
  } else {
    return reply(kBadParams);
  }
  if (target == nullptr) return reply(kNotFound);
  // Reached only with a target found, so a failed selection leaves the current folder and file as
  // they were.
  select_node(target);
  if (with_fcp && c.p1 != 0x00) return reply(fcp(*target), sw::kOk);
  return reply(sw::kOk);
}

Bytes MicronApplet::create(const Command& c) {
  const Bytes& t = c.data;
  if (t.size() < 2 || t[0] != 0x62 || static_cast<size_t>(t[1]) + 2 != t.size()) return reply(kWrongData);
  const Bytes body(t.begin() + 2, t.end());
  Bytes d = element(0x82, body), id = element(0x83, body);
  // The sizes count the two header bytes: one byte of descriptor makes 3, two bytes of id make 4.
  if (d.size() != 3 || id.size() != 4) return reply(kWrongData);
  if (current_df_->child(id_of(id, 2)) != nullptr) return reply(kExists);
  // Creation inside an active folder follows its rules 06 (user) or 40 (administrator).
  if (current_df_->active && check(*current_df_, 0x06) != 0 && check(*current_df_, 0x40) != 0) return reply(kSecurity);
  auto n = std::make_unique<Node>();
  n->id = id_of(id, 2);
  n->descriptor = d[2];
  n->df = d[2] == 0x38;
  // While inactive, the file passes check() for each mode, which lets its key be generated before
  // its own rules apply.
  n->active = false;
  n->attributes = element(0xA0, body);
  n->security = element(0xA5, body);
  // For such a file size is the counter of tries, which starts full as in the constructor.
  if (n->descriptor == 0x11 && proprietary(*n, 0x85) == 0x00) n->size = static_cast<uint16_t>(max_tries_);
  select_node(attach(current_df_, std::move(n)));
  return reply(sw::kOk);
}

Bytes MicronApplet::verify(const Command& c) {
  if (c.p1 == 0xFF) {
    // P1 FF is the logout. It needs no PIN object and succeeds even if nobody was logged in.
    sanctions_.erase(c.p2);
    return reply(sw::kOk);
  }
  if (c.p1 != 0x00) return reply(kBadParams);
  Node* p = pin_object(c.p2);
  if (p == nullptr) return reply(kNotFound);
  if (uint16_t st = check(*p, 0x14)) return reply(st);
  // Empty data asks for the state and costs no try. With 3 tries left and no login the answer is
  // 63C3.
  if (c.data.empty()) {
    if (logged_in(c.p2)) return reply(sw::kOk);
    return reply(p->size == 0 ? kBlocked : static_cast<uint16_t>(0x63C0 | p->size));
  }
  // Tested before the comparison, so a blocked PIN is refused even when right, and the decrement
  // below cannot go under zero.
  if (p->size == 0) return reply(kBlocked);
  if (c.data != p->data) {
    // A wrong PIN also ends an earlier login of the same sanction. The last try answers 63C0, and
    // the next attempt gets kBlocked.
    sanctions_.erase(c.p2);
    --p->size;
    return reply(static_cast<uint16_t>(0x63C0 | p->size));
  }
  p->size = static_cast<uint16_t>(max_tries_);
  sanctions_.insert(c.p2);
  return reply(sw::kOk);
}

Bytes MicronApplet::change(const Command& c) {
  if (c.p1 != 0x01 || c.data.empty()) return reply(kBadParams);
  Node* p = pin_object(c.p2);
  if (p == nullptr) return reply(kNotFound);
  // The old PIN is not asked for; the right to change comes from the rule for mode 02, usually an
  // earlier login. The change also refills the tries, so it unblocks the PIN.
  if (uint16_t st = check(*p, 0x02)) return reply(st);
  p->data = c.data;
  p->size = static_cast<uint16_t>(max_tries_);
  return reply(sw::kOk);
}

Bytes MicronApplet::reset_counter(const Command& c) {
  if (c.p1 != 0x03) return reply(kBadParams);
  Node* p = pin_object(c.p2);
  if (p == nullptr) return reply(kNotFound);
  // The PIN itself stays; whether the counter may be refilled is up to the rule for mode 90.
  if (uint16_t st = check(*p, 0x90)) return reply(st);
  p->size = static_cast<uint16_t>(max_tries_);
  return reply(sw::kOk);
}

// GENERATE in the key file just made: the letter from its tag 8E, the public key X || Y.
Bytes MicronApplet::generate(const Command& c) {
  if (c.p1 != 0x00 || current_ef_ == nullptr || current_ef_->descriptor != 0x11) return reply(kConditions);
  if (uint16_t st = check(*current_ef_, 0x5E)) return reply(st);
  char letter = letter_of_paramset(proprietary(*current_ef_, 0x8E));
  if (letter == 0 || (proprietary(*current_ef_, 0x87) & 0x40) == 0) return reply(kConditions);
  // The qualified name is needed because the member function hides the free one.
  GostKey k = vcard::rutoken::generate(letter);
  // Just the private scalar is kept here. The public point leaves in the answer, and
  // put_public_key() can store it in a file of its own.
  current_ef_->data = k.priv;
  return reply(k.pub, sw::kOk);
}

Bytes MicronApplet::put_public_key(const Command& c) {
  if (current_ef_ == nullptr || (proprietary(*current_ef_, 0x87) & 0x80) == 0) return reply(kConditions);
  if (c.data.size() != 64) return reply(kWrongData);
  current_ef_->data = c.data;
  return reply(sw::kOk);
}

// Looks only among the files directly in the current folder and takes the first match. A file
// without tag 87 gives -1, which equals no reference byte.
Node* MicronApplet::key_by_reference(uint8_t reference) const {
  for (const auto& k : current_df_->children)
    if (!k->df && proprietary(*k, 0x87) == reference) return k.get();
  return nullptr;
}

Bytes MicronApplet::read_public_key(const Command& c) {
  Node* k = key_by_reference(c.p2);
  if (k == nullptr || (c.p2 & 0x80) == 0) return reply(kNotFound);
  if (uint16_t st = check(*k, 0x89)) return reply(st);
  // The data is X || Y, 32 bytes each; a file that has not been filled yet fails here.
  if (k->data.size() != 64) return reply(kConditions);
  return reply(k->data, sw::kOk);
}

Bytes MicronApplet::mse(const Command& c) {
  if (c.data.size() != 3 || c.data[0] != 0x83 || c.data[1] != 0x01) return reply(kWrongData);
  Node* k = key_by_reference(c.data[2]);
  if (k == nullptr) return reply(kNotFound);
  if (uint16_t st = check(*k, 0x5E)) return reply(st);
  // P1 41 sets the signing key and any other value the verifying key. The pointer outlives later
  // selections, so the folder may change before pso().
  if (c.p1 == 0x41) sign_key_ = k;
  else verify_key_ = k;
  return reply(sw::kOk);
}

Bytes MicronApplet::pso(const Command& c) {
  if (c.p1 == 0x9E && c.p2 == 0x9A) {
    if (sign_key_ == nullptr || sign_key_->data.size() != 32) return reply(kConditions);
    // Checked again although mse() did so, because a logout or a wrong PIN since then may have
    // withdrawn the sanction.
    if (uint16_t st = check(*sign_key_, 0x5E)) return reply(st);
    if (c.data.size() != 32) return reply(sw::kWrongLength);
    GostKey k;
    k.letter = letter_of_paramset(proprietary(*sign_key_, 0x8E));
    k.priv = sign_key_->data;
    k.pub = public_of(k.letter, k.priv);
    return reply(vcard::rutoken::sign(k, c.data), sw::kOk);
  }
  if (c.p1 == 0x00 && c.p2 == 0xA8) {
    if (verify_key_ == nullptr || verify_key_->data.size() != 64) return reply(kConditions);
    // The hash (9A) and the signature (9E) are searched separately, so they may come in either
    // order. Both lie wholly inside the data, which keeps the slices below in range.
    const uint8_t* h = tlv(0x9A, c.data.data(), c.data.size());
    const uint8_t* s = tlv(0x9E, c.data.data(), c.data.size());
    if (h == nullptr || s == nullptr) return reply(kWrongData);
    const char letter = letter_of_paramset(proprietary(*verify_key_, 0x8E));
    bool ok = vcard::rutoken::verify(letter, verify_key_->data, Bytes(h + 2, h + 2 + h[1]), Bytes(s + 2, s + 2 + s[1]));
    return reply(ok ? sw::kOk : static_cast<uint16_t>(0x6A80));
  }
  return reply(kBadParams);
}

Bytes MicronApplet::remove(const Command& c) {
  if (c.data.size() != 2) return reply(kBadParams);
  auto& kids = current_df_->children;
  for (size_t i = 0; i < kids.size(); ++i) {
    if (kids[i]->id != id_of(c.data, 0)) continue;
    if (uint16_t st = check(*kids[i], 0x88)) return reply(st);
    // These pointers do not own the node, so they are cleared before erase() destroys it.
    if (sign_key_ == kids[i].get()) sign_key_ = nullptr;
    if (verify_key_ == kids[i].get()) verify_key_ = nullptr;
    if (current_ef_ == kids[i].get()) current_ef_ = nullptr;
    kids.erase(kids.begin() + static_cast<long>(i));
    // Erasing shifts the later children down by one, so an old listing position would skip one.
    next_ = 0;
    return reply(sw::kOk);
  }
  return reply(kNotFound);
}

// ---- state ----

void MicronApplet::save(std::ostream& out) const { write_tree(out, *mf_, "M "); }

// Leaves a bare 3F00 without even 3F02. The old nodes are destroyed by the assignment, so
// drop_rights() must follow at once to reset the raw pointers into them.
void MicronApplet::clear_tree() {
  mf_ = make(0x3F00, true, 0x38, "", "");
  drop_rights();
}

}  // namespace vcard::rutoken
