/* Everything of the DER run time and its published records. */
#ifndef AZU_ASN1_ASN1_H
#define AZU_ASN1_ASN1_H

#include "azu/asn1/cms.h"
#include "azu/asn1/gost.h"
#include "azu/asn1/objid.h"
#include "azu/asn1/pkcs.h"
#include "azu/asn1/pkcs15.h"
#include "azu/asn1/rt.h"
#include "azu/asn1/x509.h"

#endif
