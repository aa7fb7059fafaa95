/* Status codes of the DER run time: 0 is success, every failure is negative. */
#ifndef AZU_ASN1_ERRORS_H
#define AZU_ASN1_ERRORS_H

#define ASN1_OK                 0
#define ASN1_E_BUFFER_OVERFLOW (-1)  /* the caller's output buffer is too small */
#define ASN1_E_TRUNCATED       (-2)  /* the input ends inside an element */
#define ASN1_E_BAD_TAG         (-3)  /* an element carries an unexpected tag */
#define ASN1_E_BAD_LENGTH      (-4)  /* non-minimal, too long, indefinite where refused, or past the end */
#define ASN1_E_MISSING         (-5)  /* a mandatory element is absent */
#define ASN1_E_TOO_MANY        (-6)  /* more elements than the record allows */
#define ASN1_E_CONSTRAINT      (-7)  /* a size or value constraint is violated */
#define ASN1_E_STRING_OVERFLOW (-8)  /* a value does not fit its fixed-size field */
#define ASN1_E_NO_MEMORY       (-9)
#define ASN1_E_BAD_OID         (-10)
#define ASN1_E_INVALID_CHOICE  (-11) /* a CHOICE selector or alternative is unknown */
#define ASN1_E_TOO_DEEP        (-12) /* nesting beyond the reader's limit */
#define ASN1_E_BAD_VALUE       (-13) /* malformed contents (BOOLEAN, INTEGER, time, string characters) */
#define ASN1_E_BAD_PARAMETER   (-14) /* a null or inconsistent argument */

#ifdef __cplusplus
extern "C" {
#endif
/* A short English name of a status, for messages. */
const char* asn1_error_text(int status);
#ifdef __cplusplus
}
#endif

#endif
