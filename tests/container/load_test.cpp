// Creating, loading and rewriting containers through the stand-in core: both key formats, the
// backup fallback, wrong and missing passwords, damaged key and mask files, name and default
// files and deletion.
#include <cstring>

#include "azu/asn1/der.h"
#include "azu/crypto/ec.h"
#include "helpers.h"
#include "kcar/services.h"
#include "kcont/asn1.h"
#include "kcont/format.h"
#include "kcont/header.h"
#include "kcont/keys.h"
#include "kcont/load.h"
#include "kcont/names.h"
#include "kcont/password.h"
#include "test_support.h"
#include <filesystem>
#include <map>
#include <optional>

namespace {

using namespace ctest;
using namespace kcont;

struct ContainerLoad : FakeCase {
  // Creates container name with a password (header version, algorithm) and returns its files.
  // secondary: a loaded secondary encryption container whose key also protects the keys.
  void create(const std::string& name, uint32_t version, ALG_ID alg = CALG_GR3410_12_256,
              std::optional<std::string> password = std::string("pw-1"), KCAR_CURRENT_PARAMS* secondary = nullptr) {
    kcar_fake::set_password(password);
    kcar_fake::set_new_key(alg, version);
    KCAR_CURRENT_PARAMS* cp = kcar_fake::open_context(name);
    cp->state = KCAR_STATE_NEW;
    cp->secondary_encryption_carrier = secondary;
    ASSERT_EQ(kcar_fake::write_new_container(cp, version), 0u);
    ASSERT_TRUE(kcar_fake::file(name, RDR_FILE_HEADER).has_value());
  }
  std::map<uint32_t, Bytes> snapshot(const std::string& name) {
    std::map<uint32_t, Bytes> out;
    for (uint32_t id = 1; id <= 10; ++id)
      if (auto f = kcar_fake::file(name, id)) out[id] = *f;
    return out;
  }
  // A fresh context of the container (as a new process would open it).
  KCAR_CURRENT_PARAMS* reopen(const std::string& name, std::optional<std::string> typed) {
    kcar_fake::set_password(std::move(typed));
    KCAR_CURRENT_PARAMS* cp = kcar_fake::open_context(name);
    cp->state = KCAR_STATE_FOLDER;
    return cp;
  }
  // A container "s" with its keys loaded, to serve as the secondary encryption container; it lives
  // on a carrier without support flag 2 (the fake's flags are global, so it is loaded before the
  // flag is raised).
  KCAR_CURRENT_PARAMS* loaded_secondary() {
    create("s", 4);
    KCAR_CURRENT_PARAMS* s = reopen("s", "pw-1");
    bool backup = false;
    EXPECT_EQ(load_exportable_container(kcar_fake::call(), kcar_fake::prov(), s, backup), 0u);
    kcar_fake::set_support_flag(2, true);
    return s;
  }
  // Loads and rewrites the container under the secondary container s, then loads it once more.
  KCAR_CURRENT_PARAMS* reload_under_secondary(const std::string& name, const char* password, KCAR_CURRENT_PARAMS* s) {
    KCAR_CURRENT_PARAMS* r = reopen(name, password);
    r->secondary_encryption_carrier = s;
    EXPECT_EQ(car_load_remask_keys(kcar_fake::call(), kcar_fake::prov(), r), 0u);
    r = reopen(name, password);
    r->secondary_encryption_carrier = s;
    bool backup = false;
    EXPECT_EQ(load_exportable_container(kcar_fake::call(), kcar_fake::prov(), r, backup), 0u);
    return r;
  }
};

TEST_F(ContainerLoad, CreateWritesFilesInOrder) {
  create("c", 4);
  EXPECT_EQ(kcar_fake::write_order(), (std::vector<uint32_t>{6, 3, 2, 1, 5, 4}));
  std::string n;
  ASSERT_EQ(read_name(kcar_fake::call(), kcar_fake::prov(), kcar_fake::open_context("c"), n), 0u);
  EXPECT_EQ(n, "c");
  // Both copies of the key files have equal lengths and different bytes.
  auto f = snapshot("c");
  EXPECT_EQ(f[RDR_FILE_PRIMARY].size(), f[RDR_FILE_PRIMARY2].size());
  EXPECT_NE(f[RDR_FILE_PRIMARY], f[RDR_FILE_PRIMARY2]);
  EXPECT_NE(f[RDR_FILE_MASKS], f[RDR_FILE_MASKS2]);
}

TEST_F(ContainerLoad, ReloadRewritesUnderNewMasks) {
  struct Case { uint32_t version; ALG_ID alg; bool flag0; } cases[] = {
      {4, CALG_GR3410_12_256, false},  // new format
      {4, CALG_GR3410_12_512, false},
      {2, CALG_GR3410_12_256, false},  // GOST format
      {2, CALG_GR3410_12_512, false},
      {4, CALG_GR3410_12_256, true},   // version 4 in the GOST format (support flag 0)
      {4, CALG_ECDSA, false},          // an ECDSA key in the new format
      {4, CALG_ECDSA, true},           // and in the foreign format
      {2, CALG_ECDSA, false},
      {4, AZU_ALG_EDDSA, false},       // an Ed25519 key in the new format, the header signed by it
      {4, CALG_RSA_SIGN, false},       // an RSA key in the new format
      {4, CALG_RSA_SIGN, true},        // and in the foreign format
      {2, CALG_RSA_SIGN, false},
      {4, CALG_AES_256, false},        // secret keys in the new format
      {4, AZU_ALG_KUZNYECHIK, false},
      {4, CALG_AES_256, true},         // a foreign secret key in the foreign format
      {4, AZU_ALG_KUZNYECHIK, true},   // GOST secret keys in the GOST format
      {4, AZU_ALG_G28147, true},
      {4, CALG_3DES_112, false},       // the secrets named by the module's own identifiers
      {4, AZU_ALG_GENERIC_SECRET, false},
      {4, AZU_ALG_GOST_GENERIC_SECRET, false},
      {4, AZU_ALG_HYBRID_SECRET, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.version) + "/" + std::to_string(c.alg) + "/" + std::to_string(c.flag0));
    kcar_fake::reset();
    kcar_fake::set_support_flag(0, c.flag0);
    create("c", c.version, c.alg);
    auto before = snapshot("c");
    {
      Ctx ctx;
      ASN1VAdaPrivateKeys v{};
      bool vada = decode(ctx.get(), asn1D_VAdaPrivateKeys, before[RDR_FILE_PRIMARY], v) == 0;
      EXPECT_EQ(vada, c.version == 4 && !c.flag0);
    }
    for (int round = 0; round < 2; ++round) {
      KCAR_CURRENT_PARAMS* cp = reopen("c", "pw-1");
      ASSERT_EQ(car_load_remask_keys(kcar_fake::call(), kcar_fake::prov(), cp), 0u) << "round " << round;
      EXPECT_EQ(cp->keys[0].priv, nullptr);  // the loaded copies are gone after the rewrite
      auto after = snapshot("c");
      EXPECT_NE(after[RDR_FILE_MASKS], before[RDR_FILE_MASKS]);
      EXPECT_NE(after[RDR_FILE_PRIMARY], before[RDR_FILE_PRIMARY]);
      EXPECT_EQ(after[RDR_FILE_PRIMARY].size(), before[RDR_FILE_PRIMARY].size());
      before = after;
    }
  }
}

TEST_F(ContainerLoad, LoadedKeyMatchesTheHeaderAndSigns) {
  create("c", 4);
  KCAR_CURRENT_PARAMS* cp = reopen("c", "pw-1");
  bool backup = true;
  ASSERT_EQ(load_exportable_container(kcar_fake::call(), kcar_fake::prov(), cp, backup), 0u);
  EXPECT_FALSE(backup);
  ASSERT_NE(cp->keys[0].priv, nullptr);
  EXPECT_TRUE(cp->keys[0].loaded_copy);
  expect_key_signs(cp->keys[0], true);
  clear_unmasked_keys_info(cp);
  EXPECT_EQ(cp->keys[0].priv, nullptr);
}

TEST_F(ContainerLoad, WrongOrMissingPasswordTouchesNothing) {
  struct Case { uint32_t version; ALG_ID alg; bool flag0; } cases[] = {
      {2, CALG_GR3410_12_256, false}, {4, CALG_GR3410_12_256, false}, {4, CALG_ECDSA, true}};  // the last foreign
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.version) + "/" + std::to_string(c.alg));
    kcar_fake::reset();
    kcar_fake::set_support_flag(0, c.flag0);
    create("c", c.version, c.alg);
    auto before = snapshot("c");
    kcar_fake::clear_logs();
    KCAR_CURRENT_PARAMS* cp = reopen("c", "wrong");
    EXPECT_EQ(car_load_remask_keys(kcar_fake::call(), kcar_fake::prov(), cp), kErrWrongPassword);
    EXPECT_EQ(kcar_fake::reads_of(RDR_FILE_PRIMARY2), 0u);  // the backups are never tried
    EXPECT_EQ(kcar_fake::reads_of(RDR_FILE_PRIMARY), 0u);   // nor any key file before the password holds
    EXPECT_EQ(snapshot("c"), before);
    // No password to be had: the load fails and nothing is rewritten.
    cp = reopen("c", std::nullopt);
    EXPECT_EQ(car_load_remask_keys(kcar_fake::call(), kcar_fake::prov(), cp), kErrSilent);
    EXPECT_EQ(cp->keys[0].priv, nullptr);
    EXPECT_TRUE(kcar_fake::write_order().empty());
    EXPECT_EQ(snapshot("c"), before);
  }
}

TEST_F(ContainerLoad, BackupFilesServeWhenThePrimaryIsDamaged) {
  create("c", 2);
  auto good = snapshot("c");
  Bytes bad = good[RDR_FILE_PRIMARY];
  bad[6] ^= 0x40;  // inside the encrypted key
  kcar_fake::put_file("c", RDR_FILE_PRIMARY, bad);
  kcar_fake::clear_logs();
  KCAR_CURRENT_PARAMS* cp = reopen("c", "pw-1");
  ASSERT_EQ(car_load_remask_keys(kcar_fake::call(), kcar_fake::prov(), cp), 0u);
  EXPECT_EQ(kcar_fake::reads_of(RDR_FILE_PRIMARY2), 1u);
  // The rewrite restored the primary files: the next load needs no backup.
  cp = reopen("c", "pw-1");
  bool backup = true;
  ASSERT_EQ(load_exportable_container(kcar_fake::call(), kcar_fake::prov(), cp, backup), 0u);
  EXPECT_FALSE(backup);
  clear_unmasked_keys_info(cp);
}

// Replaces the mask file of the GOST format by one built from edit.
void edit_masks(const std::string& name, const std::function<void(ASN1GostPrivateMasks&, Bytes&)>& edit) {
  Bytes der = *kcar_fake::file(name, RDR_FILE_MASKS);
  Ctx ctx;
  ASN1GostPrivateMasks m{};
  ASSERT_EQ(decode(ctx.get(), asn1D_GostPrivateMasks, der, m), 0);
  Bytes masks(m.masks.data, m.masks.data + m.masks.numocts);
  edit(m, masks);
  m.masks = {static_cast<uint32_t>(masks.size()), masks.data()};
  kcar_fake::put_file(name, RDR_FILE_MASKS, encode(asn1E_GostPrivateMasks, m));
}

TEST_F(ContainerLoad, GostFormatMaskAndKeyRefusals) {
  create("c", 2);
  const auto good = snapshot("c");
  struct Case { const char* name; std::function<void(ASN1GostPrivateMasks&, Bytes&)> edit; uint32_t status; } cases[] = {
      {"33-byte masks", [](ASN1GostPrivateMasks&, Bytes& m) { m.push_back(0); }, kErrRefused},
      {"flipped randomStatus", [](ASN1GostPrivateMasks& m, Bytes&) { m.randomStatus.data[0] ^= 1; }, kErrRefused},
      {"flipped masksMac", [](ASN1GostPrivateMasks& m, Bytes&) { m.masksMac.data[3] ^= 1; }, kErrRefused},
      {"3-byte masksMac", [](ASN1GostPrivateMasks& m, Bytes&) { m.masksMac.numocts = 3; }, kErrBadKeyFile},
      {"31-byte masks", [](ASN1GostPrivateMasks&, Bytes& m) { m.pop_back(); }, kErrBadKeyFile},
  };
  for (const auto& c : cases) {
    for (auto& [id, b] : good) kcar_fake::put_file("c", id, b);
    edit_masks("c", c.edit);
    KCAR_CURRENT_PARAMS* cp = reopen("c", "pw-1");
    ASSERT_EQ(synchronize_container_info(kcar_fake::call(), kcar_fake::prov(), cp), 0u);
    const uint32_t auth = kcar_fake::auth_calls();
    EXPECT_EQ(load_master(kcar_fake::call(), kcar_fake::prov(), cp, false), c.status) << c.name;
    EXPECT_EQ(kcar_fake::auth_calls(), auth) << c.name << ": asked for a password before the masks held";
    EXPECT_EQ(cp->prsg, nullptr) << c.name << ": seeded before the check";
  }
  // A randomStatus of 11 bytes is a damaged file; one of 12 is seeded from 44 bytes (loads).
  for (auto& [id, b] : good) kcar_fake::put_file("c", id, b);
  Bytes m = good.at(RDR_FILE_MASKS);
  Bytes eleven = m;
  size_t rs_at = 2 + 2 + 32;  // SEQUENCE header, masks TLV
  ASSERT_EQ(eleven[rs_at], 0x04);
  ASSERT_EQ(eleven[rs_at + 1], 12);
  eleven[rs_at + 1] = 11;
  eleven.erase(eleven.begin() + rs_at + 2);
  eleven[1] = static_cast<uint8_t>(eleven[1] - 1);
  kcar_fake::put_file("c", RDR_FILE_MASKS, eleven);
  KCAR_CURRENT_PARAMS* cp = reopen("c", "pw-1");
  ASSERT_EQ(synchronize_container_info(kcar_fake::call(), kcar_fake::prov(), cp), 0u);
  EXPECT_EQ(load_master(kcar_fake::call(), kcar_fake::prov(), cp, false), kErrBadKeyFile);
  // The header names a second key the key file lacks.
  kcar_fake::put_file("c", RDR_FILE_MASKS, m);
  cp = reopen("c", "pw-1");
  ASSERT_EQ(synchronize_container_info(kcar_fake::call(), kcar_fake::prov(), cp), 0u);
  cp->keys[1].key_spec = kKeySpecSignature;
  EXPECT_EQ(load_master(kcar_fake::call(), kcar_fake::prov(), cp, false), kErrNoSecondaryKey);
  cp->keys[1].key_spec = 0;
  ASSERT_EQ(load_master(kcar_fake::call(), kcar_fake::prov(), cp, false), 0u);
  EXPECT_NE(cp->prsg, nullptr);
  clear_unmasked_keys_info(cp);
}

TEST_F(ContainerLoad, NewFormatRecordRefusals) {
  create("c", 4);
  const auto good = snapshot("c");
  Ctx ctx;
  ASN1VAdaPrivateKeys keys{};
  ASSERT_EQ(decode(ctx.get(), asn1D_VAdaPrivateKeys, good.at(RDR_FILE_PRIMARY), keys), 0);
  ASN1VAdaPrivateMasks masks{};
  ASSERT_EQ(decode(ctx.get(), asn1D_VAdaPrivateMasks, good.at(RDR_FILE_MASKS), masks), 0);
  EXPECT_EQ(keys.present, 0u);  // one key: no lengthParams, no key MAC
  EXPECT_EQ(masks.masks.numocts, 44u);
  EXPECT_EQ(masks.macAlgorithm.algorithm, oid::cipher_kuznyechik);
  // The transport record: 8-byte IV = M[32..39], 32 bytes of data, 16-byte MAC.
  ASN1GostKeyTransportKExp15 t{};
  xd_setp(ctx.get(), keys.encryptedKeys.data, keys.encryptedKeys.numocts);
  ASSERT_EQ(asn1D_GostKeyTransportKExp15(ctx.get(), &t, ASN1_EXPLICIT, 0), 0);
  EXPECT_EQ(t.iv.numocts, 8u);
  EXPECT_EQ(0, std::memcmp(t.iv.data, masks.masks.data + 32, 8));
  EXPECT_EQ(t.data.numocts, 32u);
  EXPECT_EQ(t.mac.numocts, 16u);

  auto try_load = [&](const Bytes& key_file, const Bytes& mask_file) {
    kcar_fake::put_file("c", RDR_FILE_PRIMARY, key_file);
    kcar_fake::put_file("c", RDR_FILE_MASKS, mask_file);
    KCAR_CURRENT_PARAMS* cp = reopen("c", "pw-1");
    EXPECT_EQ(synchronize_container_info(kcar_fake::call(), kcar_fake::prov(), cp), 0u);
    uint32_t st = load_master(kcar_fake::call(), kcar_fake::prov(), cp, false);
    clear_unmasked_keys_info(cp);
    return st;
  };
  EXPECT_EQ(try_load(good.at(RDR_FILE_PRIMARY), good.at(RDR_FILE_MASKS)), 0u);
  // A flipped mask byte breaks the mask MAC; the generator is not seeded.
  Bytes m2(masks.masks.data, masks.masks.data + masks.masks.numocts);
  m2[40] ^= 1;
  ASN1VAdaPrivateMasks bad = masks;
  bad.masks = {static_cast<uint32_t>(m2.size()), m2.data()};
  EXPECT_NE(try_load(good.at(RDR_FILE_PRIMARY), encode(asn1E_VAdaPrivateMasks, bad)), 0u);
  // A wrong keysAlgorithm is a damaged key file.
  ASN1VAdaPrivateKeys wrong = keys;
  wrong.keysAlgorithm.algorithm = oid::private_keys_v2_full;
  EXPECT_EQ(try_load(encode(asn1E_VAdaPrivateKeys, wrong), good.at(RDR_FILE_MASKS)), kErrBadKeyFile);
  // lengthParams of 255 bits.
  ASN1VAdaPrivateKeysLengthParams lp{255, 0};
  Bytes lpd = encode(asn1E_VAdaPrivateKeysLengthParams, lp);
  ASN1VAdaPrivateKeys odd = keys;
  odd.present = KC_VPK_LENGTH_PARAMS;
  odd.lengthParams = {static_cast<uint32_t>(lpd.size()), lpd.data()};
  EXPECT_EQ(try_load(encode(asn1E_VAdaPrivateKeys, odd), good.at(RDR_FILE_MASKS)), kErrRefused);
  // A KExp15 record whose IV is 12 bytes is refused by the import.
  uint8_t iv12[12] = {};
  ASN1GostKeyTransportKExp15 t12 = t;
  t12.iv = {12, iv12};
  Bytes t12d = encode(asn1E_GostKeyTransportKExp15, t12);
  ASN1VAdaPrivateKeys k12 = keys;
  k12.encryptedKeys = {static_cast<uint32_t>(t12d.size()), t12d.data()};
  EXPECT_EQ(try_load(encode(asn1E_VAdaPrivateKeys, k12), good.at(RDR_FILE_MASKS)), 0x80090005u);
}

TEST_F(ContainerLoad, ExportRecordsOfBothKeys) {
  Bytes m(44);
  for (size_t i = 0; i < m.size(); ++i) m[i] = static_cast<uint8_t>(i);
  Bytes data(65, 0x5A);
  for (bool russian : {true, false}) {
    KCAR_PROTECTION_PARAMS p;
    if (russian) make_russian_pbkdf2_protection_params(p);
    else make_foreign_pbkdf2_protection_params(p);
    azu::SecureBytes rec, back;
    ASSERT_EQ(encrypt_key_data(p, m, "pw-1", KCAR_TEXT_BYTES, data, rec), 0u);
    Ctx ctx;
    ASN1GostKeyTransportKExp15 t{};
    xd_setp(ctx.get(), rec.data(), rec.size());
    ASSERT_EQ(asn1D_GostKeyTransportKExp15(ctx.get(), &t, ASN1_EXPLICIT, 0), 0);
    EXPECT_EQ(t.iv.numocts, russian ? 8u : 12u);
    EXPECT_EQ(t.data.numocts, 65u);
    EXPECT_EQ(t.mac.numocts, 16u);
    ASSERT_EQ(decrypt_key_data(p, m, "pw-1", KCAR_TEXT_BYTES, rec, back), 0u);
    EXPECT_EQ(Bytes(back.begin(), back.end()), data);
    EXPECT_EQ(decrypt_key_data(p, m, "wrong", KCAR_TEXT_BYTES, rec, back), 0x80090005u);
  }
}

TEST_F(ContainerLoad, DeletionOverwritesThenUnlinks) {
  for (bool password : {true, false}) {
    SCOPED_TRACE(password);
    kcar_fake::reset();
    create("c", 2, CALG_GR3410_12_256, password ? std::optional<std::string>("pw-1") : std::nullopt);
    KCAR_CURRENT_PARAMS* cp = kcar_fake::open_context("c");
    cp->carrier_flags = KCAR_CARRIER_FOLDERS;
    cp->container_flags = password ? KCAR_CONTAINER_PASSWORD : 0;
    ASSERT_EQ(write_default(kcar_fake::call(), kcar_fake::prov(), cp, "c"), 0u);
    kcar_fake::put_file("c", RDR_FILE_MASKS2, {});  // an empty backup mask file
    const size_t header_len = kcar_fake::file("c", RDR_FILE_HEADER)->size();
    kcar_fake::clear_logs();
    ASSERT_EQ(delete_kcar_context_file(kcar_fake::call(), kcar_fake::prov(), cp), 0u);
    std::vector<std::string> got;
    for (const auto& f : kcar_fake::fills())
      got.push_back(std::to_string(f.id) + ":" + std::to_string(f.byte) + ":" + std::to_string(f.length == 0 ? 0 : f.id == 3 ? (f.length == header_len ? 1 : 16) : 1));
    // The name file is zeroed first (the folder reads as an unfinished deletion), unlinked last.
    std::vector<std::string> want = {"6:0:1", "1:0:1", "1:255:1", "1:0:1", "2:0:1", "2:255:1", "2:0:1",
                                     password ? "3:0:1" : "3:0:16", "4:0:0", "4:255:0", "4:0:0",
                                     "5:0:1", "5:255:1", "5:0:1", "6:0:1", "7:0:1"};
    EXPECT_EQ(got, want);
    for (uint32_t id = 1; id <= 7; ++id) EXPECT_FALSE(kcar_fake::file("c", id).has_value()) << id;
  }
  // A default naming another container stays; a damaged one does not stop the deletion.
  kcar_fake::reset();
  create("d", 2);
  KCAR_CURRENT_PARAMS* cp = kcar_fake::open_context("d");
  cp->carrier_flags = KCAR_CARRIER_FOLDERS;
  ASSERT_EQ(write_default(kcar_fake::call(), kcar_fake::prov(), cp, "other"), 0u);
  ASSERT_EQ(delete_kcar_context_file(kcar_fake::call(), kcar_fake::prov(), cp), 0u);
  EXPECT_TRUE(kcar_fake::file("d", RDR_FILE_DEF).has_value());
  kcar_fake::put_file("d", RDR_FILE_DEF, {0x30, 0x01});
  EXPECT_EQ(delete_kcar_context_file(kcar_fake::call(), kcar_fake::prov(), cp), 0u);
}

TEST_F(ContainerLoad, NameAndDefaultFiles) {
  KCAR_CURRENT_PARAMS* cp = kcar_fake::open_context("c");
  Bytes out;
  std::string n440(440, 'a'), n441(441, 'a'), n4097(4097, 'a');
  struct Case { const std::string* name; uint32_t status; } cases[] = {
      {&n440, 0}, {&n441, kErrRefused}, {&n4097, kErrInternal}};
  for (const auto& c : cases) {
    cp->container_name = const_cast<char*>(c.name->c_str());
    EXPECT_EQ(format_name(cp, out), c.status) << c.name->size();
  }
  cp->container_name = nullptr;
  EXPECT_EQ(format_name(cp, out), kErrRefused);
  cp->container_name = const_cast<char*>("c");
  std::string name;
  kcar_fake::put_file("c", RDR_FILE_NAME, {});
  EXPECT_EQ(read_name(kcar_fake::call(), kcar_fake::prov(), cp, name), 0u);
  EXPECT_TRUE(name.empty());
  kcar_fake::put_file("c", RDR_FILE_NAME, {0x31, 0x00});
  EXPECT_EQ(read_name(kcar_fake::call(), kcar_fake::prov(), cp, name), kErrBadContainer);
  // Defaults: missing file, ASCII, non-ASCII, too long (file unchanged).
  EXPECT_EQ(read_default(kcar_fake::call(), kcar_fake::prov(), cp, name), kErrNotFound);
  ASSERT_EQ(write_default(kcar_fake::call(), kcar_fake::prov(), cp, "abc"), 0u);
  EXPECT_EQ(to_hex(*kcar_fake::file("c", RDR_FILE_DEF)), "30 05 0C 03 61 62 63");
  ASSERT_EQ(read_default(kcar_fake::call(), kcar_fake::prov(), cp, name), 0u);
  EXPECT_EQ(name, "abc");
  EXPECT_EQ(write_default(kcar_fake::call(), kcar_fake::prov(), cp, std::string(65, 'x')), kErrRefused);
  EXPECT_EQ(to_hex(*kcar_fake::file("c", RDR_FILE_DEF)), "30 05 0C 03 61 62 63");
  ASSERT_EQ(write_default(kcar_fake::call(), kcar_fake::prov(), cp, "\xD0\x96"), 0u);
  EXPECT_EQ(read_default(kcar_fake::call(), kcar_fake::prov(), cp, name), kErrRefused);
}

TEST_F(ContainerLoad, FolderModeIsSeenByAnotherProcess) {
  azu::test::TempDir dir("kcont-folder");
  kcar_fake::use_folder(dir.path());
  create("c", 4);
  EXPECT_TRUE(std::filesystem::exists(dir.path() + "/c/header.key"));
  EXPECT_TRUE(std::filesystem::exists(dir.path() + "/c/masks2.key"));
  int rc = azu::test::run_child([&] {
    kcar_fake::reset();
    kcar_fake::use_folder(dir.path());
    kcar_fake::set_password("pw-1");
    KCAR_CURRENT_PARAMS* cp = kcar_fake::open_context("c");
    cp->state = KCAR_STATE_FOLDER;
    return static_cast<int>(car_load_remask_keys(kcar_fake::call(), kcar_fake::prov(), cp) == 0 ? 0 : 1);
  });
  EXPECT_EQ(rc, 0);
}

}  // namespace

namespace {

int64_t stored_counter(const std::string& name, Bytes* seed = nullptr) {
  Ctx ctx;
  ASN1VAdaPrivateMasks m{};
  Bytes der = *kcar_fake::file(name, RDR_FILE_MASKS);  // a shorter rewrite leaves a stale tail
  xd_setp(ctx.get(), der.data(), der.size());
  if (asn1D_VAdaPrivateMasks(ctx.get(), &m, ASN1_EXPLICIT, 0) != 0 || !(m.present & KC_VPM_ENC_PARAMS)) return -1;
  ASN1VAdaPrivateMasksEncV2Params ep{};
  xd_setp(ctx.get(), m.encryptionParams.data, m.encryptionParams.numocts);
  if (asn1D_VAdaPrivateMasksEncV2Params(ctx.get(), &ep, ASN1_EXPLICIT, 0) != 0) return -1;
  if (seed) seed->assign(ep.seed.data, ep.seed.data + ep.seed.numocts);
  return ep.keyCounter;
}

TEST_F(ContainerLoad, ProtectedByAnotherContainer) {
  for (uint32_t version : {4u, 2u}) {
    SCOPED_TRACE(version);
    kcar_fake::reset();
    create("p", 4);
    KCAR_CURRENT_PARAMS* p = reopen("p", "pw-1");
    bool backup = false;
    ASSERT_EQ(load_exportable_container(kcar_fake::call(), kcar_fake::prov(), p, backup), 0u);
    kcar_fake::set_new_protecting(p);
    create("c", version, CALG_GR3410_12_256, std::nullopt);
    kcar_fake::set_new_protecting(nullptr);
    if (version == 4) {
      EXPECT_EQ(stored_counter("c"), 1);
    }
    // The header names the protecting container.
    KCAR_CURRENT_PARAMS* c = reopen("c", std::nullopt);
    ASSERT_EQ(synchronize_container_info(kcar_fake::call(), kcar_fake::prov(), c), 0u);
    EXPECT_EQ(c->protection_kind, KCAR_PROTECTION_CONTAINER);
    EXPECT_EQ(c->encryption_container_name, "p");
    // Without the protecting container's key nothing loads; with it the load rewrites.
    EXPECT_NE(car_load_remask_keys(kcar_fake::call(), kcar_fake::prov(), c), 0u);
    c = reopen("c", std::nullopt);
    c->encryption_carrier = p;
    ASSERT_EQ(car_load_remask_keys(kcar_fake::call(), kcar_fake::prov(), c), 0u);
    if (version == 4) {
      EXPECT_EQ(stored_counter("c"), 2);
    }
    c = reopen("c", std::nullopt);
    c->encryption_carrier = p;
    ASSERT_EQ(load_exportable_container(kcar_fake::call(), kcar_fake::prov(), c, backup), 0u);
    ASSERT_NE(c->keys[0].priv, nullptr);
    clear_unmasked_keys_info(c);
  }
}

TEST_F(ContainerLoad, KeyCounterRules) {
  create("p", 4);
  KCAR_CURRENT_PARAMS* p = reopen("p", "pw-1");
  bool backup = false;
  ASSERT_EQ(load_exportable_container(kcar_fake::call(), kcar_fake::prov(), p, backup), 0u);
  kcar_fake::set_new_protecting(p);
  create("c", 4, CALG_GR3410_12_256, std::nullopt);
  kcar_fake::set_new_protecting(nullptr);
  const auto good = snapshot("c");
  // Counters out of range and a short seed in the stored parameters are refused.
  Ctx ctx;
  ASN1VAdaPrivateMasks m{};
  ASSERT_EQ(decode(ctx.get(), asn1D_VAdaPrivateMasks, good.at(RDR_FILE_MASKS), m), 0);
  uint8_t seed[64] = {};
  struct Case { int64_t counter; uint32_t seed_len; } cases[] = {{0, 64}, {0x4000001, 64}, {1, 63}};
  for (const auto& t : cases) {
    ASN1VAdaPrivateMasksEncV2Params ep{t.counter, {t.seed_len, seed}};
    Bytes epd = encode(asn1E_VAdaPrivateMasksEncV2Params, ep);
    ASN1VAdaPrivateMasks bad = m;
    bad.encryptionParams = {static_cast<uint32_t>(epd.size()), epd.data()};
    kcar_fake::put_file("c", RDR_FILE_MASKS, encode(asn1E_VAdaPrivateMasks, bad));
    KCAR_CURRENT_PARAMS* c = reopen("c", std::nullopt);
    c->encryption_carrier = p;
    ASSERT_EQ(synchronize_container_info(kcar_fake::call(), kcar_fake::prov(), c), 0u);
    EXPECT_EQ(load_master(kcar_fake::call(), kcar_fake::prov(), c, false), kErrRefused) << t.counter << "/" << t.seed_len;
  }
  // 0x3FFFFFF is raised to 0x4000000; the write after that draws a new seed and restarts at 1.
  for (auto& [id, b] : good) kcar_fake::put_file("c", id, b);
  KCAR_CURRENT_PARAMS* c = reopen("c", std::nullopt);
  c->encryption_carrier = p;
  ASSERT_EQ(load_exportable_container(kcar_fake::call(), kcar_fake::prov(), c, backup), 0u);
  ASSERT_EQ(MakeSameSetInfo(kcar_fake::call(), kcar_fake::prov(), c, 4, false), 0u);
  c->set_info->encryption_counter = 0x3FFFFFF;
  ASSERT_EQ(SetContainer(kcar_fake::call(), kcar_fake::prov(), c), 0u);
  Bytes seed1, seed2;
  EXPECT_EQ(stored_counter("c", &seed1), 0x4000000);
  ASSERT_EQ(SetContainer(kcar_fake::call(), kcar_fake::prov(), c), 0u);
  EXPECT_EQ(stored_counter("c", &seed2), 1);
  EXPECT_NE(seed1, seed2);
  DeleteSetInfo(kcar_fake::call(), c);
  clear_unmasked_keys_info(c);
}

}  // namespace

namespace {

TEST_F(ContainerLoad, FingerprintQuery) {
  create("c", 4);
  KCAR_CURRENT_PARAMS* cp = reopen("c", std::nullopt);
  std::vector<uint8_t> fp;
  ASSERT_EQ(kcar_get_fp(kcar_fake::call(), kcar_fake::prov(), cp, kKeySpecExchange, fp), 0u);
  EXPECT_EQ(fp.size(), 8u);
  const uint8_t* pub = nullptr;
  size_t n = 0;
  ASSERT_EQ(KeyMaterialPublicBytes(cp->keys[0].pub, &pub, &n), 0u);
  EXPECT_EQ(to_hex(fp), to_hex(pub, 8));
  EXPECT_EQ(kcar_get_fp(kcar_fake::call(), kcar_fake::prov(), cp, kKeySpecSignature, fp), kErrHeaderSignature);
}

}  // namespace

namespace {

TEST_F(ContainerLoad, KeyFormatChoice) {
  KCAR_CURRENT_PARAMS* cp = kcar_fake::open_context("c");
  struct Case { uint32_t version; uint32_t kind; ALG_ID alg; bool flag0; uint32_t position; KeyFormat want; } cases[] = {
      {4, KCAR_PROTECTION_PASSWORD, CALG_RSA_KEYX, false, 0, KeyFormat::vada},
      {4, KCAR_PROTECTION_PASSWORD, CALG_RSA_KEYX, true, 0, KeyFormat::foreign},
      {4, KCAR_PROTECTION_CONTAINER, CALG_GR3410_12_256, false, 0, KeyFormat::vada},
      {4, KCAR_PROTECTION_OTHER, CALG_GR3410_12_256, false, 0, KeyFormat::gost},
      {4, KCAR_PROTECTION_PASSWORD, CALG_GR3410_12_256, false, 1, KeyFormat::gost},  // not a software password
      {2, KCAR_PROTECTION_PASSWORD, CALG_GR3410_12_256, false, 0, KeyFormat::gost},
      {2, KCAR_PROTECTION_PASSWORD, CALG_ECDSA, false, 0, KeyFormat::foreign},
  };
  for (const auto& c : cases) {
    kcar_fake::set_support_flag(0, c.flag0);
    cp->auth_kind[0] = c.position;
    KCAR_SET_INFO set;
    set.header_version = c.version;
    set.protection_kind = c.kind;
    set.keys[0].alg = c.alg;
    EXPECT_EQ(choose_key_format(cp, set), c.want) << c.version << "/" << c.kind << "/" << c.alg << "/" << c.flag0;
  }
}

}  // namespace

namespace {

TEST_F(ContainerLoad, UnlinkFailuresAreReported) {
  create("c", 2);
  KCAR_CURRENT_PARAMS* cp = kcar_fake::open_context("c");
  kcar_fake::set_unlink_failure(RDR_FILE_PRIMARY, 5);  // access denied
  EXPECT_EQ(delete_kcar_context_file(kcar_fake::call(), kcar_fake::prov(), cp), 5u);
  EXPECT_TRUE(kcar_fake::file("c", RDR_FILE_PRIMARY).has_value());
  EXPECT_FALSE(kcar_fake::file("c", RDR_FILE_MASKS2).has_value());  // the others are still removed
}

TEST_F(ContainerLoad, ExtensionsFileOnTheCarrier) {
  KCAR_CURRENT_PARAMS* cp = kcar_fake::open_context("c");
  std::vector<FileExtension> ext;
  EXPECT_EQ(read_extensions_file(kcar_fake::call(), kcar_fake::prov(), cp, ext), 0u);  // missing: none
  kcar_fake::put_file("c", RDR_FILE_EXTENSIONS, {});
  EXPECT_EQ(read_extensions_file(kcar_fake::call(), kcar_fake::prov(), cp, ext), 0u);  // empty: none
  kcar_fake::put_file("c", RDR_FILE_EXTENSIONS, hex("0D 00 00 00 00 02 00 00 00 05 00 31 2E 32 2E 33 00"));
  ASSERT_EQ(read_extensions_file(kcar_fake::call(), kcar_fake::prov(), cp, ext), 0u);
  EXPECT_EQ(ext.size(), 1u);
  kcar_fake::put_file("c", RDR_FILE_EXTENSIONS, hex("0D 00 00 00 00 02 00 00 00 05 00 31 2E 32"));
  EXPECT_EQ(read_extensions_file(kcar_fake::call(), kcar_fake::prov(), cp, ext), kErrBadContainer);  // damaged: reported
}

}  // namespace

namespace {

TEST_F(ContainerLoad, SecondaryEncryptionContainer) {
  KCAR_CURRENT_PARAMS* s = loaded_secondary();
  bool backup = false;
  // A new password container whose keys also sit under the secondary container's key.
  create("c", 4, CALG_GR3410_12_256, "pw-2", s);
  Ctx ctx;
  ASN1VAdaPrivateMasks m{};
  Bytes der = *kcar_fake::file("c", RDR_FILE_MASKS);
  ASSERT_EQ(decode(ctx.get(), asn1D_VAdaPrivateMasks, der, m), 0);
  ASN1VAdaPrivateMasksProtectedParams pp{};
  xd_setp(ctx.get(), m.encryptionParams.data, m.encryptionParams.numocts);
  ASSERT_EQ(asn1D_VAdaPrivateMasksProtectedParams(ctx.get(), &pp, ASN1_EXPLICIT, 0), 0);
  EXPECT_EQ(pp.secondaryEncParams.keyCounter, 1);
  EXPECT_FALSE(pp.present & KC_VPP_PRIMARY);

  KCAR_CURRENT_PARAMS* r = reopen("c", "pw-2");
  ASSERT_EQ(synchronize_container_info(kcar_fake::call(), kcar_fake::prov(), r), 0u);
  EXPECT_EQ(r->secondary_encryption_container_name, "s");
  EXPECT_EQ(load_exportable_container(kcar_fake::call(), kcar_fake::prov(), r, backup), kErrWrongPassword);  // not at hand
  r = reload_under_secondary("c", "pw-2", s);
  EXPECT_EQ(r->secondary_encryption_counter, 2u);
  clear_unmasked_keys_info(r);
  // A reader without support flag 2 refuses the header that names a secondary container.
  kcar_fake::set_support_flag(2, false);
  r = reopen("c", "pw-2");
  EXPECT_EQ(synchronize_container_info(kcar_fake::call(), kcar_fake::prov(), r), kErrRefused);
}

TEST_F(ContainerLoad, SecondaryEncryptionContainerInTheGostFormat) {
  KCAR_CURRENT_PARAMS* s = loaded_secondary();
  create("c", 2, CALG_GR3410_12_256, "pw-2", s);
  // Without the secondary container's key the values do not decrypt to the key; with it they do.
  KCAR_CURRENT_PARAMS* r = reopen("c", "pw-2");
  ASSERT_EQ(synchronize_container_info(kcar_fake::call(), kcar_fake::prov(), r), 0u);
  EXPECT_EQ(r->secondary_encryption_container_name, "s");
  EXPECT_EQ(load_master(kcar_fake::call(), kcar_fake::prov(), r, false), kErrRefused);
  r = reload_under_secondary("c", "pw-2", s);
  EXPECT_NE(r->keys[0].priv, nullptr);
  clear_unmasked_keys_info(r);
  clear_unmasked_keys_info(s);
}

}  // namespace

namespace {

TEST_F(ContainerLoad, ChangedCheckValueForgetsTheSavedPassword) {
  create("c", 4);
  KCAR_CURRENT_PARAMS* cp = reopen("c", "pw-1");
  bool backup = false;
  ASSERT_EQ(load_exportable_container(kcar_fake::call(), kcar_fake::prov(), cp, backup), 0u);
  KCAR_SAVED_PASSWORD* pw = nullptr;
  ASSERT_EQ(GetMyPassword(kcar_fake::call(), kcar_fake::prov(), cp, KCAR_POSITION_CONTAINER, &pw), 0u);
  DeletePassword(kcar_fake::call(), pw);
  // The header another process writes after giving the container a new password.
  ASSERT_EQ(MakeSameSetInfo(kcar_fake::call(), kcar_fake::prov(), cp, 4, false), 0u);
  Bytes mac;
  ASSERT_EQ(get_passwd_universal_mac(true, ByteView(cp->password_salt, cp->password_salt_len), cp->protection, "pw-2",
                                     KCAR_TEXT_BYTES, mac),
            0u);
  std::memcpy(cp->set_info->password_mac, mac.data(), mac.size());
  Bytes h;
  ASSERT_EQ(format_header(kcar_fake::call(), cp, *cp->set_info, h), 0u);
  DeleteSetInfo(kcar_fake::call(), cp);
  clear_unmasked_keys_info(cp);
  // The same header read again keeps the saved password.
  cp->state &= ~KCAR_STATE_SYNCHRONISED;
  ASSERT_EQ(synchronize_container_info(kcar_fake::call(), kcar_fake::prov(), cp), 0u);
  ASSERT_EQ(GetMyPassword(kcar_fake::call(), kcar_fake::prov(), cp, KCAR_POSITION_CONTAINER, &pw), 0u);
  DeletePassword(kcar_fake::call(), pw);
  // The changed check value forgets it.
  kcar_fake::put_file("c", RDR_FILE_HEADER, h);
  cp->state &= ~KCAR_STATE_SYNCHRONISED;
  ASSERT_EQ(synchronize_container_info(kcar_fake::call(), kcar_fake::prov(), cp), 0u);
  EXPECT_EQ(GetMyPassword(kcar_fake::call(), kcar_fake::prov(), cp, KCAR_POSITION_CONTAINER, &pw), kErrNotFound);
}

}  // namespace

namespace {

TEST_F(ContainerLoad, SplitPartLoadsOnlyItsRandomState) {
  const Bytes part = hex("30 0E 02 01 02 02 01 02 30 06 16 01 61 16 01 62");  // part of 2 of 2: a, b
  struct Case { uint32_t version; ALG_ID alg; bool flag0; } cases[] = {
      {2, CALG_GR3410_12_256, false}, {4, CALG_GR3410_12_256, false}, {4, CALG_ECDSA, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.version) + "/" + std::to_string(c.alg));
    kcar_fake::reset();
    kcar_fake::set_support_flag(0, c.flag0);
    kcar_fake::set_new_part(part);
    create("p", c.version, c.alg, std::nullopt);
    // The header names the split: version 2 in its container type, version 4 in its authInfo.
    KCAR_CURRENT_PARAMS* cp = reopen("p", std::nullopt);
    ASSERT_EQ(synchronize_container_info(kcar_fake::call(), kcar_fake::prov(), cp), 0u);
    EXPECT_EQ(cp->protection_kind, KCAR_PROTECTION_SPLIT);
    EXPECT_EQ(cp->part_info, part);
    // The load seeds the generator from the mask file, loads no key and rewrites nothing.
    kcar_fake::clear_logs();
    ASSERT_EQ(car_load_remask_keys(kcar_fake::call(), kcar_fake::prov(), cp), 0u);
    EXPECT_EQ(cp->keys[0].priv, nullptr);
    EXPECT_NE(cp->prsg, nullptr);
    EXPECT_TRUE(kcar_fake::write_order().empty());
    EXPECT_EQ(kcar_fake::reads_of(RDR_FILE_MASKS2), 0u);
    // A damaged mask file: the backup serves; both damaged: a generator seeded afresh.
    for (uint32_t id : {RDR_FILE_MASKS, RDR_FILE_MASKS2}) {
      Bytes m = *kcar_fake::file("p", id);
      m[m.size() - 1] ^= 1;
      kcar_fake::put_file("p", id, m);
      cp = reopen("p", std::nullopt);
      bool backup = false;
      ASSERT_EQ(load_exportable_container(kcar_fake::call(), kcar_fake::prov(), cp, backup), 0u);
      EXPECT_TRUE(backup);
      EXPECT_NE(cp->prsg, nullptr);
    }
    // A reader that assembles split containers itself: nothing is loaded.
    kcar_fake::set_support_flag(3, true);
    cp = reopen("p", std::nullopt);
    bool backup = false;
    ASSERT_EQ(load_exportable_container(kcar_fake::call(), kcar_fake::prov(), cp, backup), 0u);
    EXPECT_EQ(cp->prsg, nullptr);
  }
}

}  // namespace

namespace {

TEST_F(ContainerLoad, SecretKeysComeBackWhole) {
  // A secret key has no public key to check it against: the bytes loaded are those stored.
  struct Case { ALG_ID alg; bool flag0; } cases[] = {
      {CALG_AES_256, false}, {CALG_AES_256, true}, {AZU_ALG_KUZNYECHIK, false}, {AZU_ALG_KUZNYECHIK, true},
      {AZU_ALG_G28147, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.alg) + "/" + std::to_string(c.flag0));
    kcar_fake::reset();
    kcar_fake::set_support_flag(0, c.flag0);
    kcar_fake::set_password(std::string("pw-1"));
    kcar_fake::set_new_key(c.alg, 4);
    KCAR_CURRENT_PARAMS* cp = kcar_fake::open_context("k");
    cp->state = KCAR_STATE_NEW;
    ASSERT_EQ(kcar_fake::write_new_container(cp, 4), 0u);
    azu::SecureBytes stored, loaded;
    ASSERT_EQ(UnmaskKeyMaterial(cp->keys[0].priv, stored), 0u);
    for (int round = 0; round < 2; ++round) {  // before and after a rewrite under new masks
      KCAR_CURRENT_PARAMS* r = reopen("k", "pw-1");
      bool backup = false;
      ASSERT_EQ(load_exportable_container(kcar_fake::call(), kcar_fake::prov(), r, backup), 0u);
      ASSERT_NE(r->keys[0].priv, nullptr);
      ASSERT_EQ(UnmaskKeyMaterial(r->keys[0].priv, loaded), 0u);
      EXPECT_EQ(Bytes(loaded.begin(), loaded.end()), Bytes(stored.begin(), stored.end()));
      clear_unmasked_keys_info(r);
      ASSERT_EQ(car_load_remask_keys(kcar_fake::call(), kcar_fake::prov(), reopen("k", "pw-1")), 0u);
    }
  }
}

}  // namespace

namespace {

TEST_F(ContainerLoad, ImportedHeaderIsWrittenAndSynchronised) {
  create("a", 4);
  const Bytes header = *kcar_fake::file("a", RDR_FILE_HEADER);
  // A new container (folder made, no header yet) takes the header and gets its own name file.
  KCAR_CURRENT_PARAMS* b = kcar_fake::open_context("b");
  b->state = KCAR_STATE_FOLDER | KCAR_STATE_NEW;
  ASSERT_EQ(import_header(kcar_fake::call(), kcar_fake::prov(), b, header.data(), header.size()), 0u);
  EXPECT_EQ(*kcar_fake::file("b", RDR_FILE_HEADER), header);
  std::string n;
  ASSERT_EQ(read_name(kcar_fake::call(), kcar_fake::prov(), b, n), 0u);
  EXPECT_EQ(n, "b");
  EXPECT_TRUE(b->state & KCAR_STATE_SYNCHRONISED);
  EXPECT_FALSE(b->state & KCAR_STATE_NEW);
  EXPECT_EQ(b->header_version, 4u);
  // The refusals.
  struct Case { const char* name; uint32_t state; uint32_t carrier; Bytes bytes; uint32_t status; } cases[] = {
      {"keys on the carrier", KCAR_STATE_FOLDER | KCAR_STATE_NEW, KCAR_CARRIER_KEYS_ON_CARD, header, kErrRefused},
      {"a container with keys", KCAR_STATE_FOLDER | KCAR_STATE_HAS_KEYS, 0, header, kErrRefused},
      {"no folder", KCAR_STATE_NEW, 0, header, kErrRefused},
      {"not a header", KCAR_STATE_FOLDER | KCAR_STATE_NEW, 0, hex("30 03 02 01 05"), kErrBadContainer},
  };
  for (const auto& c : cases) {
    KCAR_CURRENT_PARAMS* cp = kcar_fake::open_context("c");
    cp->state = c.state;
    cp->carrier_flags |= c.carrier;
    EXPECT_EQ(import_header(kcar_fake::call(), kcar_fake::prov(), cp, c.bytes.data(), c.bytes.size()), c.status) << c.name;
    EXPECT_FALSE(kcar_fake::file("c", RDR_FILE_HEADER).has_value()) << c.name;
  }
}

}  // namespace
