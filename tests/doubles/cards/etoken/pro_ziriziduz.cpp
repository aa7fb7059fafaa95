// The PRO token and the ZIRiziduz applet.
#include <algorithm>

#include "cards/apdu.h"
#include "cards/etoken/helpers.h"
#include "cards/etoken/personalities.h"
#include "cards/peer/pin_keys.h"

namespace vcard::etoken {

namespace {

// The inner command of a peer; one without data asks for Le 00.
Bytes inner_apdu(const Bytes& header, const Bytes& data) {
  return inner_command(header, data, data.empty() ? 256 : 0);
}

const Bytes kProApplet{};  // the PRO token's commands need no selection

}  // namespace

// ---- PRO -----------------------------------------------------------------------------------------

ProApplet::ProApplet(std::string pin_, Bytes salt_, bool pro4_)
    : pin(std::move(pin_)), salt(std::move(salt_)), pro4(pro4_) {
  // Built from the members, as the parameters have been moved from. The peer can thus answer
  // protected commands before any PIN is verified; on FIPS, verifying 11 or 1A replaces both keys.
  peer = std::make_unique<ProSmCard>(pin_slot_key(pin, salt, 1), pin_slot_key(pin, salt, 3), Bytes{});
}

// The handlers keep a pointer to this object, so it must outlive their use by the card.
// build_tree() runs first, so files, PIN objects and keys exist before a command can ask for them.
void ProApplet::install(EtokenCard& card) {
  card.add_applet(kProApplet);
  card.set_default(kProApplet);
  card.no_chaining(kProApplet);
  build_tree(card);
  add_sm_commands(card);
  // The tree takes the file store's commands too (EF 1001 by 00 A4 02 0C).
  add_file_commands(card);
  add_pin_commands(card);
  add_key_commands(card);
  add_data_commands(card);
  add_echo(card, kProApplet);
  // Together with the tree's own reset to 3F00 this leaves no file selected, so a READ BINARY
  // straight after a reset answers 6986.
  card.on_reset([this] { files.clear_current(); });
}

void ProApplet::add_data_commands(EtokenCard& card) {
  // The map is read at each command, so a test may add or change objects after install(). P2
  // without an entry answers 6A88.
  card.on_prefix(kProApplet, "00 CA 01", [this](const Command& c) {
    const auto o = objects.find(c.p2);
    if (o == objects.end()) return reply(0x6A88);
    return reply(o->second, sw::kOk);
  });
  card.on_prefix(kProApplet, "80 10 00 00", [this](const Command&) {
    ++start_ups;
    return reply(sw::kOk);
  });
  card.on_prefix(kProApplet, "00 84 00 00", [](const Command& c) {
    if (!c.has_le || c.ne > 240) return reply(sw::kWrongLength);
    return reply(random_bytes(c.ne), sw::kOk);
  });
}

void ProApplet::add_sm_commands(EtokenCard& card) {
  // The peer hands back the unwrapped command, which runs through the same handlers as a plain
  // one. in_sm is set just for that run; set_key and the private key operation in pro_files.cpp
  // read it to tell a protected command from a plain one.
  peer->inner = [this, &card](const Bytes& header, const Bytes& data) {
    in_sm = true;
    Bytes answer = card.run(inner_apdu(header, data));
    in_sm = false;
    // header[1] is the instruction: READ BINARY answers are cut to 239 bytes, others pass whole.
    return header[1] == 0xB0 ? at_most(std::move(answer), 239) : answer;
  };
  card.on_class(kProApplet, 0x0C, 0x0C, [this, &card](const Command& c) {
    // Handed over before each protected command, so a change to object 81 after install() takes
    // effect. The count() test keeps objects[0x81] from adding an empty entry, which GET DATA
    // would then answer in place of 6A88.
    if (objects.count(0x81) != 0) peer->object = objects[0x81];
    return card.protected_answer(peer->transmit(build(c)));
  });
}

// ---- ZIRiziduz -----------------------------------------------------------------------------------

const Bytes ZiriziduzApplet::kAid{0xA0, 0x00, 0x00, 0x01, 0x64, 0x4C, 0x41, 0x53, 0x45, 0x52, 0x00, 0x01};

ZiriziduzApplet::ZiriziduzApplet() : peer(std::make_unique<ZiriziduzSmCard>()) {}

Bytes ZiriziduzApplet::weak_prime() {
  return from_hex(
      "ED8FC6F0A7806F41720376E0A2B031C1835BDC185C2CBD428C88228E8580646D"
      "F3C2FC4D6A44E9C11A4B5BD963072783AC6AE1D1309249698A183676ED388507");
}

// The 1536-bit MODP group of RFC 3526 (generator 2).
static Bytes modp1536() {
  return from_hex(
      "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74"
      "020BBEA63B139B22514A08798E3404DDEF9519B3CD3A431B302B0A6DF25F1437"
      "4FE1356D6D51C245E485B576625E7EC6F44C42E9A637ED6B0BFF5CB6F406B7ED"
      "EE386BFB5A899FA5AE9F24117C4B1FE649286651ECE45B3DC2007CB8A163BF05"
      "98DA48361C55D39A69163FA8FD24CF5F83655D23DCA3AD961C62F356208552BB"
      "9ED529077096966D670C354E4ABC9804F1746C08CA237327FFFFFFFFFFFFFFFF");
}

// The group and the model's configuration are filled from the card's options before
// model.install() receives the card, so a new option belongs above that call.
void ZiriziduzApplet::install(EtokenCard& card) {
  card.add_applet(kAid);
  peer->set_group(card.options().weak_dh ? weak_prime() : modp1536(), {0x02});
  const Options& o = card.options();
  // A larger setting is capped: 20 tries become 15.
  model.config.tries = uint8_t(std::min(o.tries, 15u));
  // Without the option the model keeps its own default login type.
  if (o.login_type) model.config.login_type = *o.login_type;
  model.config.with_base = !o.no_base;
  model.config.with_isd = o.isd;
  if (o.media) model.config.user_pin = "19283746";  // the media personalities' user PIN
  add_sm_commands(card);
  add_info_commands(card);
  add_echo(card, kAid);
  model.install(card, *this);
}

void ZiriziduzApplet::add_info_commands(EtokenCard& card) {
  // Captures the field's address, not its value, so a version or memory figure set after install()
  // is what the card answers. The applet must therefore stay at its address while the handlers are
  // in use.
  const auto fixed = [](const Bytes* value) { return [value](const Command&) { return reply(*value, sw::kOk); }; };
  card.on_prefix(kAid, "00 CB 00 03", fixed(&version));
  card.on_prefix(kAid, "80 CB 01 14", fixed(&id));
  card.on_prefix(kAid, "80 CB 01 11", fixed(&memory_free));
  card.on_prefix(kAid, "80 CB 01 10", fixed(&memory_total));
}

void ZiriziduzApplet::add_sm_commands(EtokenCard& card) {
  // Inner commands run on the applet marked as secured: private key components, PIN changes.
  peer->inner = [this, &card](const Bytes& header, const Bytes& data) {
    // Set just while the inner command runs, so a plain command that follows does not count as
    // secured. Unlike the PRO token's, the answer is not cut here.
    model.secured = true;
    Bytes answer = card.run(inner_apdu(header, data));
    model.secured = false;
    return answer;
  };
  // The key exchange commands carry a plain class byte, so they need prefixes of their own to
  // reach the peer, and its answer goes back unchanged. Commands with class bits 0C take the route
  // below, through protected_answer().
  const auto to_peer = [this](const Command& c) { return peer->transmit(build(c)); };
  card.on_prefix(kAid, "80 48 00 80", to_peer);
  card.on_prefix(kAid, "80 86", to_peer);
  card.on_class(kAid, 0x0C, 0x0C, [this, &card](const Command& c) { return card.protected_answer(peer->transmit(build(c))); });
  card.on_reset([this] { peer->reset(); });
}

}  // namespace vcard::etoken
