// Object identifier constants of the provider kit, one record per identifier, under the names the
// system uses. Records compare by identity or by arcs (asn1_objid_equal / operator==).
#pragma once

#include "azu/asn1/objid.h"


#define AZU_OID(name) extern const ASN1OBJID name;

// GOST R 34.10 curves and the other named curves.
AZU_OID(id_GostR3410_2001_ZudaveRoz_A_ParamSet)     // 1.2.643.2.2.35.1
AZU_OID(id_GostR3410_2001_ZudaveRoz_B_ParamSet)     // 1.2.643.2.2.35.2
AZU_OID(id_GostR3410_2001_ZudaveRoz_C_ParamSet)     // 1.2.643.2.2.35.3
AZU_OID(id_GostR3410_2001_ZudaveRoz_XchA_ParamSet)  // 1.2.643.2.2.36.0
AZU_OID(id_GostR3410_2001_ZudaveRoz_XchB_ParamSet)  // 1.2.643.2.2.36.1
AZU_OID(id_tc26_gost_3410_2012_256_paramSetA)       // 1.2.643.7.1.2.1.1.1
AZU_OID(id_tc26_gost_3410_2012_256_paramSetB)       // 1.2.643.7.1.2.1.1.2
AZU_OID(id_tc26_gost_3410_2012_256_paramSetC)       // 1.2.643.7.1.2.1.1.3
AZU_OID(id_tc26_gost_3410_2012_256_paramSetD)       // 1.2.643.7.1.2.1.1.4
AZU_OID(id_tc26_gost_3410_2012_512_paramSetA)       // 1.2.643.7.1.2.1.2.1
AZU_OID(id_tc26_gost_3410_2012_512_paramSetB)       // 1.2.643.7.1.2.1.2.2
AZU_OID(id_tc26_gost_3410_2012_512_paramSetC)       // 1.2.643.7.1.2.1.2.3
AZU_OID(id_GostR3410_2001_TestParamSet)              // 1.2.643.2.2.35.0 (the example curve of GOST R 34.10 A.1)
AZU_OID(id_tc26_gost_3410_2012_512_paramSetTest)    // 1.2.643.7.1.2.1.2.0 (the example curve of A.2)
AZU_OID(prime192v1)                                 // 1.2.840.10045.3.1.1
AZU_OID(secp224r1)                                  // 1.3.132.0.33
AZU_OID(prime256v1)                                 // 1.2.840.10045.3.1.7
AZU_OID(secp384r1)                                  // 1.3.132.0.34
AZU_OID(id_Curve25519)                              // 1.3.6.1.4.1.11591.15.1

// Hash and cipher parameter sets.
AZU_OID(id_GostR3411_94_ZudaveRozParamSet)          // 1.2.643.2.2.30.1
AZU_OID(id_Gost28147_89_TestParamSet)               // 1.2.643.2.2.31.0
AZU_OID(id_Gost28147_89_ZudaveRoz_A_ParamSet)       // 1.2.643.2.2.31.1
AZU_OID(id_Gost28147_89_ZudaveRoz_B_ParamSet)       // 1.2.643.2.2.31.2
AZU_OID(id_Gost28147_89_ZudaveRoz_C_ParamSet)       // 1.2.643.2.2.31.3
AZU_OID(id_Gost28147_89_ZudaveRoz_D_ParamSet)       // 1.2.643.2.2.31.4
AZU_OID(id_tc26_gost_28147_paramSetISO)             // 1.2.643.7.1.2.5.1.1 (TC26 set Z)
AZU_OID(id_tc26_gost3411_2012_256)                  // 1.2.643.7.1.1.2.2
AZU_OID(id_tc26_gost3411_2012_512)                  // 1.2.643.7.1.1.2.3
AZU_OID(id_tc26_cipher_gost_3412_2015_M)            // 1.2.643.7.1.1.5.1 (Magma)
AZU_OID(id_tc26_cipher_gost_3412_2015_K)            // 1.2.643.7.1.1.5.2 (Kuznyechik)

// Algorithms.
AZU_OID(id_GostR3410_2001)                          // 1.2.643.2.2.19
AZU_OID(id_GostR3410_2001DH)                        // 1.2.643.2.2.98
AZU_OID(id_GostR3411_94)                            // 1.2.643.2.2.9
AZU_OID(id_GostR3411_94_with_GostR3410_2001)        // 1.2.643.2.2.3
AZU_OID(id_Gost28147_89)                            // 1.2.643.2.2.21
AZU_OID(id_Gost28147_89_MAC)                        // 1.2.643.2.2.22
AZU_OID(id_tc26_gost3410_2012_256)                  // 1.2.643.7.1.1.1.1
AZU_OID(id_tc26_gost3410_2012_512)                  // 1.2.643.7.1.1.1.2
AZU_OID(id_tc26_signwithdigest_gost3410_2012_256)   // 1.2.643.7.1.1.3.2
AZU_OID(id_tc26_signwithdigest_gost3410_2012_512)   // 1.2.643.7.1.1.3.3
AZU_OID(id_tc26_agreement_gost3410_2012_256)        // 1.2.643.7.1.1.6.1
AZU_OID(id_tc26_agreement_gost3410_2012_512)        // 1.2.643.7.1.1.6.2
AZU_OID(id_rsaEncryption)                           // 1.2.840.113549.1.1.1
AZU_OID(id_ecPublicKey)                             // 1.2.840.10045.2.1
AZU_OID(id_Ed25519)                                 // 1.3.101.112
AZU_OID(id_sha1)                                    // 1.3.14.3.2.26
AZU_OID(id_sha256)                                  // 2.16.840.1.101.3.4.2.1
AZU_OID(id_aes128_CBC)                              // 2.16.840.1.101.3.4.1.2
AZU_OID(id_aes128_wrap)                             // 2.16.840.1.101.3.4.1.5
AZU_OID(id_aes128_wrap_pad)                         // 2.16.840.1.101.3.4.1.8
AZU_OID(id_aes192_CBC)                              // 2.16.840.1.101.3.4.1.22
AZU_OID(id_aes192_wrap)                             // 2.16.840.1.101.3.4.1.25
AZU_OID(id_aes192_wrap_pad)                         // 2.16.840.1.101.3.4.1.28
AZU_OID(id_aes256_CBC)                              // 2.16.840.1.101.3.4.1.42
AZU_OID(id_aes256_wrap)                             // 2.16.840.1.101.3.4.1.45
AZU_OID(id_aes256_CCM)                              // 2.16.840.1.101.3.4.1.47
AZU_OID(id_aes256_wrap_pad)                         // 2.16.840.1.101.3.4.1.48
AZU_OID(id_PBKDF2)                                  // 1.2.840.113549.1.5.12
AZU_OID(id_hmacWithSHA224)                          // 1.2.840.113549.2.8
AZU_OID(id_hmacWithSHA256)                          // 1.2.840.113549.2.9
AZU_OID(id_hmacWithSHA384)                          // 1.2.840.113549.2.10
AZU_OID(id_hmacWithSHA512)                          // 1.2.840.113549.2.11
AZU_OID(id_data)                                    // 1.2.840.113549.1.7.1
AZU_OID(id_contentType)                             // 1.2.840.113549.1.9.3
AZU_OID(id_messageDigest)                           // 1.2.840.113549.1.9.4

AZU_OID(hMAC_SHA1)                                  // 1.2.840.113549.2.7
AZU_OID(id_ct_authData)                             // 1.2.840.113549.1.9.16.1.2
AZU_OID(pkcs15_ct_PKCS15Token)                      // 1.2.840.113549.1.15.3.1
AZU_OID(ecdsa_with_SHA256)                          // 1.2.840.10045.4.3.2
AZU_OID(sha256WithRSAEncryption)                    // 1.2.840.113549.1.1.11
AZU_OID(desCBC)                                     // 1.3.14.3.2.7
AZU_OID(rc2_cbc)                                    // 1.2.840.113549.3.2
AZU_OID(des_ede3_cbc)                               // 1.2.840.113549.3.7
AZU_OID(rc4)                                        // 1.2.840.113549.3.4

// Container protection schemes.
AZU_OID(id_ZudaveRoz_container_auth_password_pbkdf2_russian)  // 1.2.643.2.2.40.1.1.1
AZU_OID(id_ZudaveRoz_container_auth_password_pbkdf2_foreign)  // 1.2.643.2.2.40.1.1.2

#undef AZU_OID
