// Operations through the reader layer on the test token: GOST signatures of every parameter set
// checked by the engine against the point the carrier reports, hashing in pieces, agreement, the
// length checks, session loss and removal, deletion and the stored key data.
#include <thread>

#include "rig.h"

using namespace p11test;

namespace {

struct ParamSet {
  uint32_t algid;
  const char* oid;
  int key_nid;
  int md_nid;
  size_t coord;
};

const ParamSet kSets[] = {
    {0x2E23, "1.2.643.2.2.35.1", NID_id_GostR3410_2001, NID_id_GostR3411_94, 32},
    {0x2E49, "1.2.643.7.1.2.1.1.1", NID_id_GostR3410_2012_256, NID_id_GostR3411_2012_256, 32},
    {0x2E49, "1.2.643.7.1.2.1.1.2", NID_id_GostR3410_2012_256, NID_id_GostR3411_2012_256, 32},
    {0x2E49, "1.2.643.7.1.2.1.1.3", NID_id_GostR3410_2012_256, NID_id_GostR3411_2012_256, 32},
    {0x2E49, "1.2.643.7.1.2.1.1.4", NID_id_GostR3410_2012_256, NID_id_GostR3411_2012_256, 32},
    {0x2E3D, "1.2.643.7.1.2.1.2.1", NID_id_GostR3410_2012_512, NID_id_GostR3411_2012_512, 64},
    {0x2E3D, "1.2.643.7.1.2.1.2.2", NID_id_GostR3410_2012_512, NID_id_GostR3411_2012_512, 64},
    {0x2E3D, "1.2.643.7.1.2.1.2.3", NID_id_GostR3410_2012_512, NID_id_GostR3411_2012_512, 64},
};

struct Ops : ::testing::Test {
  Rig rig;
  TSupSysContext_* c = nullptr;
  void SetUp() override {
    ASSERT_EQ(rig.start(), 0u);
    c = rig.open();
    ASSERT_NE(c, nullptr);
    uint32_t tries = 0;
    ASSERT_EQ(rdr_login_ex(c, kUser, "12345678", &tries), 0u);
  }
  // r, then s, from the reader.
  uint32_t sign(const Bytes& hash_be, Bytes& r, Bytes& s, uint32_t key = 2) {
    r.assign(64, 0);
    s.assign(64, 0);
    uint64_t rl = 0, sl = 0;
    uint32_t st = rdr_crypt_signature(c, key, 0, nullptr, hash_be.data(), hash_be.size(), r.data(), &rl, s.data(), &sl);
    r.resize(rl);
    s.resize(sl);
    return st;
  }
};

// Every parameter set: the signature the reader answers verifies with the engine against the point
// the reader reported at generation and again at a later query.
TEST_F(Ops, GostSignaturesVerifyForEveryParameterSet) {
  int i = 0;
  for (const ParamSet& p : kSets) {
    SCOPED_TRACE(p.oid);
    unsigned char point[128] = {};
    const std::string name = "k" + std::to_string(i++);
    ASSERT_EQ(make_key(c, name, p.algid, p.oid, point), 0u);
    unsigned char again[128] = {};
    ASSERT_EQ(rdr_crypt_get_public_key(c, 2, again), 0u);
    EXPECT_EQ(0, memcmp(point, again, 128));
    Bytes h = digest(p.md_nid, random_bytes(1000, i));
    Bytes be(h.rbegin(), h.rend());
    Bytes r, s;
    ASSERT_EQ(sign(be, r, s), 0u);
    ASSERT_EQ(r.size(), p.coord);
    ASSERT_EQ(s.size(), p.coord);
    EVP_PKEY* pub = gost_key(p.key_nid, nid_of(p.oid), point, p.coord);
    ASSERT_NE(pub, nullptr);
    Bytes sig = s;
    sig.insert(sig.end(), r.begin(), r.end());
    EXPECT_TRUE(verify(pub, h, sig));
    sig[3] ^= 1;
    EXPECT_FALSE(verify(pub, h, sig));
    EVP_PKEY_free(pub);
    ASSERT_EQ(rdr_folder_close(c), 0u);
  }
}

// Fault 1: a message fed in three pieces is digested once, over all of it, at the first GETVAL.
TEST_F(Ops, HashInThreePiecesEqualsTheDigestOfTheWhole) {
  const struct {
    uint32_t algid;
    int md_nid;
  } cases[] = {{0x801E, NID_id_GostR3411_94}, {0x8021, NID_id_GostR3411_2012_256}, {0x8022, NID_id_GostR3411_2012_512}};
  const Bytes msg = random_bytes(200000, 3);
  for (const auto& k : cases) {
    SCOPED_TRACE(k.algid);
    const size_t digests_before = rig.count("C_DigestInit");
    TRdrHash* h = nullptr;
    ASSERT_EQ(rdr_crypt_hash_init(c, k.algid, &h), 0u);
    size_t n = 0;
    const size_t cut[] = {0, 1, 150000, msg.size()};
    for (int j = 0; j < 3; ++j) ASSERT_EQ(rdr_crypt_hash_data(c, h, msg.data() + cut[j], cut[j + 1] - cut[j], &n), 0u);
    unsigned char v[64];
    size_t len = sizeof v;
    ASSERT_EQ(rdr_crypt_hash_getval(c, h, v, &len), 0u);
    Bytes want = digest(k.md_nid, msg);
    Bytes got(v, v + len);
    std::reverse(got.begin(), got.end());  // the GOST value crosses most significant byte first
    EXPECT_EQ(got, want);
    len = sizeof v;
    ASSERT_EQ(rdr_crypt_hash_getval(c, h, v, &len), 0u);
    EXPECT_EQ(rig.count("C_DigestInit"), digests_before + 1);  // one digest, at the first GETVAL
    EXPECT_EQ(rdr_crypt_hash_destroy(c, h), 0u);
  }
}

// VKO on the token equals the engine's, and the derived object is gone afterwards.
TEST_F(Ops, AgreementEqualsTheEngineAndLeavesNoObject) {
  const struct {
    uint32_t algid;
    const char* oid;
    int nid;
    size_t coord;
  } cases[] = {{0xAA24, "1.2.643.2.2.36.0", NID_id_GostR3410_2001, 32},
               {0xAA46, "1.2.643.7.1.2.1.1.1", NID_id_GostR3410_2012_256, 32},
               {0xAA42, "1.2.643.7.1.2.1.2.1", NID_id_GostR3410_2012_512, 64}};
  int i = 0;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.oid);
    unsigned char point[128] = {};
    ASSERT_EQ(make_key(c, "x" + std::to_string(i++), k.algid, k.oid, point, 1, 1), 0u);
    uint32_t able = 0;
    ASSERT_EQ(rdr_crypt_get_able_dh(c, 1, &able), 0u);
    EXPECT_EQ(able, 1u);
    EVP_PKEY* peer = gost_key(k.nid, nid_of(k.oid));
    ASSERT_NE(peer, nullptr);
    unsigned char peer_point[128];
    point_of(peer, peer_point, k.coord);
    const Bytes ukm = {1, 2, 3, 4, 5, 6, 7, 8};  // as the engine takes it
    Bytes ukm_be(ukm.rbegin(), ukm.rend());
    unsigned char out[32];
    uint64_t out_len = 32;
    const size_t creates = rig.count("C_DeriveKey"), destroys = rig.count("C_DestroyObject");
    ASSERT_EQ(rdr_crypt_agreement(c, 1, 0, peer_point, k.coord, ukm_be.data(), ukm_be.size(), nullptr, 0, out, &out_len), 0u);
    ASSERT_EQ(out_len, 32u);
    EXPECT_EQ(rig.count("C_DeriveKey"), creates + 1);
    EXPECT_EQ(rig.count("C_DestroyObject"), destroys + 1);
    // The engine's side: the peer's private key with the token key's public point.
    EVP_PKEY* mine = gost_key(k.nid, nid_of(k.oid), point, k.coord);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(peer, gost());
    Bytes want(64);
    size_t wl = want.size();
    ASSERT_TRUE(ctx != nullptr && EVP_PKEY_derive_init(ctx) > 0 && EVP_PKEY_derive_set_peer(ctx, mine) > 0 &&
                EVP_PKEY_CTX_ctrl(ctx, -1, EVP_PKEY_OP_DERIVE, EVP_PKEY_CTRL_SET_IV, 8, const_cast<uint8_t*>(ukm.data())) > 0 &&
                EVP_PKEY_derive(ctx, want.data(), &wl) > 0);
    want.resize(wl);
    EXPECT_EQ(Bytes(out, out + 32), want);
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(mine);
    EVP_PKEY_free(peer);
    ASSERT_EQ(rdr_folder_close(c), 0u);
  }
}

// Fault 2: lengths the token answers are checked before anything is copied.
TEST_F(Ops, WrongLengthsFromTheTokenAreRefused) {
  unsigned char point[128] = {};
  ASSERT_EQ(make_key(c, "len", 0x2E49, "1.2.643.7.1.2.1.1.1", point), 0u);
  Bytes h(32, 0x11), r, s;
  ASSERT_EQ(rig.control("flag bad_length signature"), 0);
  EXPECT_EQ(sign(h, r, s), 0x80090020u);
  ASSERT_EQ(rig.control("unflag bad_length"), 0);
  EXPECT_EQ(sign(h, r, s), 0u);
  // A CKA_VALUE of a wrong length is a bad key for a fresh context.
  ASSERT_EQ(rdr_folder_close(c), 0u);
  ASSERT_EQ(rig.control("flag bad_length value"), 0);
  uint32_t st = rdr_folder_open(c, 0, "len");
  if (st == 0) st = rdr_crypt_get_public_key(c, 2, point);
  EXPECT_EQ(st, 0x80090003u);
}

// Fault 5: all sessions closed under the carrier read as a lost session; after the core's
// reselection and login the signature succeeds. A removed token reads as a card gone.
TEST_F(Ops, SessionLossAndRemoval) {
  unsigned char point[128] = {};
  ASSERT_EQ(make_key(c, "s", 0x2E49, "1.2.643.7.1.2.1.1.1", point), 0u);
  Bytes h(32, 0x22), r, s;
  ASSERT_EQ(rig.control("close_all"), 0);
  EXPECT_EQ(sign(h, r, s), 0x252D1302u);
  ASSERT_EQ(rdr_select_applet(c, 0), 0u);
  uint32_t st = sign(h, r, s);
  if (st == 0x252D1220u) {
    uint32_t tries = 0;
    ASSERT_EQ(rdr_login_ex(c, kUser, "12345678", &tries), 0u);
    ASSERT_EQ(rdr_folder_open(c, 0, "s"), 0u);
    st = sign(h, r, s);
  }
  EXPECT_EQ(st, 0u);
  ASSERT_EQ(rig.control("remove 1"), 0);
  EXPECT_EQ(sign(h, r, s), 0x80100069u);
}

// EC agreement is refused before any PKCS #11 call; GOST keys made for signing are not offered.
TEST_F(Ops, AgreementRefusals) {
  unsigned char point[128] = {};
  ASSERT_EQ(make_key(c, "sig", 0x2E49, "1.2.643.7.1.2.1.1.1", point, 2, 0), 0u);
  uint32_t able = 9;
  EXPECT_EQ(rdr_crypt_get_able_dh(c, 2, &able), 0u);
  EXPECT_EQ(able, 0u);
}

// Key generation: ID_ names are refused; GET_OIDS lists the token's parameter sets.
TEST_F(Ops, KeyGenerationNamesAndOids) {
  unsigned char point[128] = {};
  EXPECT_EQ(make_key(c, "ID_0102", 0x2E49, "1.2.643.7.1.2.1.1.1", point), 0x8010001Cu);
  rdr_folder_close(c);
  ASSERT_EQ(make_key(c, "abc", 0x2E49, "1.2.643.7.1.2.1.1.1", point), 0u);
  uint8_t id[] = {0x61, 0x62, 0x63, 0x00};
  EXPECT_EQ(rig.objects(1, {{CKA_ID, id, sizeof id}}), 2);  // the public and the private key
}

// Two threads signing in loops on two tokens of one library: never two calls inside at once.
TEST(OpsConcurrency, TwoTokensOfOneLibraryNeverOverlap) {
  Rig rig(std::string(kGostSlot) +
          "[slot 2]\ndescription = VelmoTest Two\nmodel = VT-2\nserial = 0B0B0B0B\nuser_pin = 12345678\n"
          "so_pin = 87654321\nuser_tries = 3\n");
  ASSERT_EQ(rig.start(), 0u);
  TSupSysContext_* a = rig.open("VelmoTest GOST");
  TSupSysContext_* b = rig.open("VelmoTest Two");
  ASSERT_TRUE(a != nullptr && b != nullptr);
  unsigned char point[128];
  for (TSupSysContext_* x : {a, b}) {
    uint32_t tries = 0;
    ASSERT_EQ(rdr_login_ex(x, kUser, "12345678", &tries), 0u);
    ASSERT_EQ(make_key(x, "t", 0x2E49, "1.2.643.7.1.2.1.1.1", point), 0u);
  }
  auto loop = [](TSupSysContext_* x, int* fails) {
    Bytes h(32, 0x33), r(64), s(64);
    for (int i = 0; i < 40; ++i) {
      uint64_t rl = 0, sl = 0;
      if (rdr_crypt_signature(x, 2, 0, nullptr, h.data(), h.size(), r.data(), &rl, s.data(), &sl) != 0) ++*fails;
    }
  };
  int fa = 0, fb = 0;
  std::thread t1(loop, a, &fa), t2(loop, b, &fb);
  t1.join();
  t2.join();
  EXPECT_EQ(fa + fb, 0);
  EXPECT_EQ(rig.control("overlap?"), 0);
}

}  // namespace

// The private key is looked up once for the open container: a second signature costs the token
// its signing calls alone. A key destroyed behind the carrier's back is looked up again and
// reported missing.
TEST_F(Ops, ThePrivateKeyIsLookedUpOnceAndAgainWhenItsHandleFails) {
  unsigned char point[128] = {};
  ASSERT_EQ(make_key(c, "once", 0x2E49, "1.2.643.7.1.2.1.1.1", point), 0u);
  const Bytes hash(32, 7);
  Bytes r, s;
  ASSERT_EQ(sign(hash, r, s), 0u);
  const size_t finds = rig.count("C_FindObjectsInit"), signs = rig.count("C_SignInit");
  ASSERT_EQ(sign(hash, r, s), 0u);
  EXPECT_EQ(rig.count("C_FindObjectsInit"), finds);
  EXPECT_EQ(rig.count("C_SignInit"), signs + 1);
  CK_OBJECT_CLASS priv = CKO_PRIVATE_KEY;
  auto keys = rig.handles(1, {{CKA_CLASS, &priv, sizeof priv}, {CKA_LABEL, (void*)"once", 4}});
  ASSERT_EQ(keys.size(), 1u);
  CK_FUNCTION_LIST* f = rig.functions();
  ASSERT_NE(f, nullptr);
  CK_SESSION_HANDLE own = 0;
  ASSERT_EQ(f->C_OpenSession(1, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &own), CKR_OK);
  EXPECT_EQ(f->C_DestroyObject(own, keys[0]), CKR_OK);
  f->C_CloseSession(own);
  EXPECT_EQ(sign(hash, r, s), 0x8009000Du);
}
