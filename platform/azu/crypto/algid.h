/* Algorithm identifiers (ALG_ID values), provider types and cipher modes of the provider kit.
   Only the values the system uses. */
#ifndef AZU_CRYPTO_ALGID_H
#define AZU_CRYPTO_ALGID_H

#include <stdint.h>

typedef uint32_t ALG_ID;

/* GOST R 34.10 signature keys and their key-agreement partners. */
#define CALG_GR3410EL              0x2E23u /* GOST R 34.10-2001 signature */
#define CALG_GR3410_12_256         0x2E49u /* GOST R 34.10-2012 256-bit signature */
#define CALG_GR3410_12_512         0x2E3Du /* GOST R 34.10-2012 512-bit signature */
#define AZU_ALG_DH_GR3410EL        0xAA24u /* GOST R 34.10-2001 key agreement */
#define AZU_ALG_DH_GR3410_12_256   0xAA46u /* GOST R 34.10-2012 256-bit key agreement */
#define AZU_ALG_DH_GR3410_12_512   0xAA42u /* GOST R 34.10-2012 512-bit key agreement */

/* Foreign asymmetric keys. */
#define CALG_RSA_SIGN              0x2400u
#define CALG_RSA_KEYX              0xA400u
#define CALG_ECDSA                 0x2203u
#define CALG_ECDH                  0xAA05u
#define AZU_ALG_EDDSA              0x2220u /* Ed25519 signature */

/* Symmetric keys. */
#define CALG_DES                   0x6601u
#define CALG_RC2                   0x6602u
#define CALG_3DES                  0x6603u
#define CALG_3DES_112              0x6609u
#define CALG_AES_128               0x660Eu
#define CALG_AES_192               0x660Fu
#define CALG_AES_256               0x6610u
#define AZU_ALG_GENERIC_SECRET     0x6615u
#define AZU_ALG_GOST_GENERIC_SECRET 0x6616u
#define AZU_ALG_HYBRID_SECRET      0x6617u
#define AZU_ALG_G28147             0x661Eu /* GOST 28147-89 */
#define AZU_ALG_SECRET_512         0x6622u /* 512-bit secret key */
#define AZU_ALG_KEXP15_KUZNYECHIK  0x6625u /* KExp15 export with Kuznyechik */
#define AZU_ALG_MAGMA              0x6630u /* GOST R 34.12-2015 Magma */
#define AZU_ALG_KUZNYECHIK         0x6631u /* GOST R 34.12-2015 Kuznyechik */
#define CALG_RC4                   0x6801u

/* Hashes. */
#define CALG_SHA1                  0x8004u
#define CALG_GR3411                0x801Eu /* GOST R 34.11-94 */
#define CALG_GR3411_2012_256       0x8021u
#define CALG_GR3411_2012_512       0x8022u
#define AZU_ALG_HASH_VALUE         0x8054u /* accumulating: the value is the data */

/* MACs. */
#define AZU_ALG_G28147_MAC         0x801Fu /* GOST 28147-89 MAC */
#define AZU_ALG_MAGMA_MAC          0x803Cu /* GOST R 34.13-2015 Magma MAC */
#define AZU_ALG_AES_CMAC           0x803Eu /* AES CMAC (SP 800-38B) */

/* Provider types. */
#define AZU_PROV_GOST_2001         75u
#define AZU_PROV_GOST_2012_256     80u
#define AZU_PROV_GOST_2012_512     81u
#define AZU_PROV_RSA_AES           24u
#define AZU_PROV_EC                16u

/* Cipher modes beyond ECB/CBC/CFB. */
#define AZU_MODE_GOST_CNT          3u  /* GOST 28147-89 gamma */
#define AZU_MODE_CTR               32u
#define AZU_MODE_GCM               34u

#endif
