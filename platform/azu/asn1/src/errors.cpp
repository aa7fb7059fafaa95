// Names of the DER run time's status codes.
#include "azu/asn1/errors.h"

extern "C" const char* asn1_error_text(int status) {
  switch (status) {
    case ASN1_OK: return "success";
    case ASN1_E_BUFFER_OVERFLOW: return "output buffer too small";
    case ASN1_E_TRUNCATED: return "encoding truncated";
    case ASN1_E_BAD_TAG: return "unexpected tag";
    case ASN1_E_BAD_LENGTH: return "invalid length";
    case ASN1_E_MISSING: return "missing required element";
    case ASN1_E_TOO_MANY: return "too many elements";
    case ASN1_E_CONSTRAINT: return "constraint violation";
    case ASN1_E_STRING_OVERFLOW: return "value does not fit its field";
    case ASN1_E_NO_MEMORY: return "out of memory";
    case ASN1_E_BAD_OID: return "invalid object identifier";
    case ASN1_E_INVALID_CHOICE: return "invalid choice alternative";
    case ASN1_E_TOO_DEEP: return "nesting too deep";
    case ASN1_E_BAD_VALUE: return "invalid element value";
    case ASN1_E_BAD_PARAMETER: return "invalid parameter";
    default: return "unknown DER error";
  }
}
