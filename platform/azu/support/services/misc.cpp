// Dialog time-outs, icon blobs and system message texts.
#include "azu/support/misc.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "azu/status.h"
#include "azu/support/lasterror.h"
#include "azu/support/registry.h"

extern "C" uint32_t support_get_dialog_timeouts(int32_t* timeout, int32_t* timeout2) {
  int32_t t = SUPPORT_DIALOG_TIMEOUT_DEFAULT;
  if (support_registry_get_long("\\local\\KeyDevices\\dialog_timeout", &t) != AZU_OK &&
      support_registry_get_long("\\config\\Parameters\\dialog_timeout", &t) != AZU_OK) {
    t = SUPPORT_DIALOG_TIMEOUT_DEFAULT;
  }
  if (t < 0) t = INT32_MAX;
  if (timeout != nullptr) *timeout = t;
  if (timeout2 != nullptr) *timeout2 = t;
  return AZU_OK;
}

// ---- icons

extern "C" void* support_icon_new(const void* data, size_t len) {
  if (len > 0x7FFFFFFFu || (data == nullptr && len != 0)) return nullptr;
  unsigned char* p = static_cast<unsigned char*>(malloc(4 + len));
  if (p == nullptr) return nullptr;
  uint32_t l = static_cast<uint32_t>(len);
  memcpy(p, &l, 4);
  if (len != 0) memcpy(p + 4, data, len);
  return p;
}

extern "C" void support_icon_free(void* icon) { free(icon); }

extern "C" uint32_t support_icon_2_net(const void* icon, void* out, size_t* len) {
  if (icon == nullptr || len == nullptr) return AZU_ERROR_INVALID_PARAMETER;
  const unsigned char* p = static_cast<const unsigned char*>(icon);
  uint32_t l;
  memcpy(&l, p, 4);
  size_t need = 4 + static_cast<size_t>(l);
  if (out == nullptr) {
    *len = need;
    return AZU_OK;
  }
  if (*len < need) {
    *len = need;
    return AZU_ERROR_MORE_DATA;
  }
  unsigned char* o = static_cast<unsigned char*>(out);
  o[0] = static_cast<unsigned char>(l >> 24);
  o[1] = static_cast<unsigned char>(l >> 16);
  o[2] = static_cast<unsigned char>(l >> 8);
  o[3] = static_cast<unsigned char>(l);
  memcpy(o + 4, p + 4, l);
  *len = need;
  return AZU_OK;
}

// ---- system message texts

namespace {

struct Text {
  uint32_t code;
  const char* text;
};

const Text kTexts[] = {
    {0x00000000u, "The operation completed successfully."},
    {0x00000001u, "Incorrect function."},
    {0x00000002u, "The system cannot find the file specified."},
    {0x00000003u, "The system cannot find the path specified."},
    {0x00000005u, "Access is denied."},
    {0x00000006u, "The handle is invalid."},
    {0x00000008u, "Not enough memory resources are available to process this command."},
    {0x0000000Du, "The data is invalid."},
    {0x0000000Eu, "Not enough storage is available to complete this operation."},
    {0x00000012u, "There are no more files."},
    {0x0000001Du, "The system cannot write to the specified device."},
    {0x00000015u, "The device is not ready."},
    {0x0000001Fu, "A device attached to the system is not functioning."},
    {0x00000020u, "The process cannot access the file because it is being used by another process."},
    {0x00000022u, "The wrong diskette is in the drive."},
    {0x00000032u, "The request is not supported."},
    {0x00000050u, "The file exists."},
    {0x00000057u, "The parameter is incorrect."},
    {0x0000006Fu, "The file name is too long."},
    {0x00000070u, "There is not enough space on the disk."},
    {0x0000007Au, "The data area passed to a system call is too small."},
    {0x0000007Bu, "The filename, directory name, or volume label syntax is incorrect."},
    {0x000000AAu, "The requested resource is in use."},
    {0x000000B7u, "Cannot create a file when that file already exists."},
    {0x000000EAu, "More data is available."},
    {0x00000103u, "No more data is available."},
    {0x000003E3u, "The I/O operation has been aborted because of either a thread exit or an application request."},
    {0x000003EEu, "The volume for a file has been externally altered so that the opened file is no longer valid."},
    {0x00000459u, "No mapping for the Unicode character exists in the target multi-byte code page."},
    {0x000004C7u, "The operation was canceled by the user."},
    {0x0000052Eu, "The user name or password is incorrect."},
    {0x0000065Eu, "The data type is not supported."},
    {0x000005B4u, "This operation returned because the timeout period expired."},
    {0x000010DCu, "The resource is not found."},
    {0x80090001u, "Bad UID."},
    {0x80090002u, "Bad hash."},
    {0x80090003u, "Bad key."},
    {0x80090004u, "Bad length."},
    {0x80090005u, "Bad data."},
    {0x80090006u, "Invalid signature."},
    {0x80090007u, "Bad version of provider."},
    {0x80090008u, "Invalid algorithm specified."},
    {0x80090009u, "Invalid flags specified."},
    {0x8009000Au, "Invalid type specified."},
    {0x8009000Bu, "Key not valid for use in specified state."},
    {0x8009000Cu, "Hash not valid for use in specified state."},
    {0x8009000Du, "Key does not exist."},
    {0x8009000Eu, "Insufficient memory available for the operation."},
    {0x8009000Fu, "Object already exists."},
    {0x80090010u, "Access denied."},
    {0x80090011u, "Object was not found."},
    {0x80090012u, "Data already encrypted."},
    {0x80090013u, "Invalid provider specified."},
    {0x80090014u, "Invalid provider type specified."},
    {0x80090015u, "Provider's public key is invalid."},
    {0x80090016u, "Keyset does not exist."},
    {0x80090017u, "Provider type not defined."},
    {0x80090018u, "Provider type as registered is invalid."},
    {0x80090019u, "The keyset is not defined."},
    {0x8009001Au, "Keyset as registered is invalid."},
    {0x8009001Bu, "Provider type does not match registered value."},
    {0x8009001Cu, "The digital signature file is corrupt."},
    {0x8009001Du, "Provider DLL failed to initialize correctly."},
    {0x8009001Eu, "Provider DLL could not be found."},
    {0x8009001Fu, "The Keyset parameter is invalid."},
    {0x80090020u, "An internal error occurred."},
    {0x80090021u, "A base error occurred."},
    {0x80090022u, "Provider could not perform the action since the context was acquired as silent."},
    {0x80090023u, "The security token does not have storage space available for an additional container."},
    {0x80090024u, "The profile for the user is a temporary profile."},
    {0x80090025u, "The key parameters could not be set because the provider uses fixed parameters."},
    {0x80090026u, "The supplied handle is invalid."},
    {0x80090027u, "The parameter is incorrect."},
    {0x80090028u, "The buffer supplied to a function was too small."},
    {0x80090029u, "The requested operation is not supported."},
    {0x8009002Au, "No more data is available."},
    {0x8009002Bu, "The supplied buffers overlap incorrectly."},
    {0x8009002Cu, "The specified data could not be decrypted."},
    {0x8009002Du, "An internal consistency check failed."},
    {0x8009002Eu, "This operation requires input from the user."},
    {0x8009002Fu, "The cryptographic provider does not support HMAC."},
    {0x80090030u, "The device that is required by this cryptographic provider is not ready for use."},
    {0x80090031u, "The dictionary attack mitigation is triggered and the provided authorization was ignored by the provider."},
    {0x80090032u, "The validation of the provided data failed the integrity or authenticity check."},
    {0x80090033u, "Incorrect password."},
    {0x80090034u, "Encryption failed."},
    {0x80090035u, "The device that is required by this cryptographic provider is not found on this platform."},
    {0x80092002u, "An error occurred during encode or decode operation."},
    {0x80092004u, "Cannot find object or property."},
    {0x80092005u, "The object or property already exists."},
    {0x8009200Bu, "Cannot find the certificate and private key for decryption."},
    {0x80070005u, "Access is denied."},
    {0x80100001u, "An internal consistency check failed."},
    {0x80100002u, "The action was cancelled by an SCardCancel request."},
    {0x80100003u, "The supplied handle was invalid."},
    {0x80100004u, "One or more of the supplied parameters could not be properly interpreted."},
    {0x80100005u, "Registry startup information is missing or invalid."},
    {0x80100006u, "Not enough memory available to complete this command."},
    {0x80100007u, "An internal consistency timer has expired."},
    {0x80100008u, "The data buffer to receive returned data is too small for the returned data."},
    {0x80100009u, "The specified reader name is not recognized."},
    {0x8010000Au, "The user-specified timeout value has expired."},
    {0x8010000Bu, "The smart card cannot be accessed because of other connections outstanding."},
    {0x8010000Cu, "The operation requires a Smart Card, but no Smart Card is currently in the device."},
    {0x8010000Du, "The specified smart card name is not recognized."},
    {0x8010000Eu, "The system could not dispose of the media in the requested manner."},
    {0x8010000Fu, "The requested protocols are incompatible with the protocol currently in use with the smart card."},
    {0x80100010u, "The reader or smart card is not ready to accept commands."},
    {0x80100011u, "One or more of the supplied parameters values could not be properly interpreted."},
    {0x80100012u, "The action was cancelled by the system, presumably to log off or shut down."},
    {0x80100013u, "An internal communications error has been detected."},
    {0x80100014u, "An internal error has been detected, but the source is unknown."},
    {0x80100015u, "An ATR obtained from the registry is not a valid ATR string."},
    {0x80100016u, "An attempt was made to end a non-existent transaction."},
    {0x80100017u, "The specified reader is not currently available for use."},
    {0x80100018u, "The operation has been aborted to allow the server application to exit."},
    {0x80100019u, "The PCI Receive buffer was too small."},
    {0x8010001Au, "The reader driver does not meet minimal requirements for support."},
    {0x8010001Bu, "The reader driver did not produce a unique reader name."},
    {0x8010001Cu, "The smart card does not meet minimal requirements for support."},
    {0x8010001Du, "The Smart card resource manager is not running."},
    {0x8010001Eu, "The Smart card resource manager has shut down."},
    {0x8010001Fu, "An unexpected card error has occurred."},
    {0x80100020u, "No Primary Provider can be found for the smart card."},
    {0x80100021u, "The requested order of object creation is not supported."},
    {0x80100022u, "This smart card does not support the requested feature."},
    {0x80100023u, "The identified directory does not exist in the smart card."},
    {0x80100024u, "The identified file does not exist in the smart card."},
    {0x80100025u, "The supplied path does not represent a smart card directory."},
    {0x80100026u, "The supplied path does not represent a smart card file."},
    {0x80100027u, "Access is denied to this file."},
    {0x80100028u, "The smartcard does not have enough memory to store the information."},
    {0x80100029u, "There was an error trying to set the smart card file object pointer."},
    {0x8010002Au, "The supplied PIN is incorrect."},
    {0x8010002Bu, "An unrecognized error code was returned from a layered component."},
    {0x8010002Cu, "The requested certificate does not exist."},
    {0x8010002Du, "The requested certificate could not be obtained."},
    {0x8010002Eu, "Cannot find a smart card reader."},
    {0x8010002Fu, "A communications error with the smart card has been detected. Retry the operation."},
    {0x80100030u, "The requested key container does not exist on the smart card."},
    {0x80100031u, "The Smart card resource manager is too busy to complete this operation."},
    {0x80100032u, "The smart card PIN cache has expired."},
    {0x80100033u, "The smart card PIN cannot be cached."},
    {0x80100034u, "The smart card is read only and cannot be written to."},
    {0x80100065u, "The reader cannot communicate with the smart card, due to ATR configuration conflicts."},
    {0x80100066u, "The smart card is not responding to a reset."},
    {0x80100067u, "Power has been removed from the smart card, so that further communication is not possible."},
    {0x80100068u, "The smart card has been reset, so any shared state information is invalid."},
    {0x80100069u, "The smart card has been removed, so that further communication is not possible."},
    {0x8010006Au, "Access was denied because of a security violation."},
    {0x8010006Bu, "The card cannot be accessed because the wrong PIN was presented."},
    {0x8010006Cu, "The card cannot be accessed because the maximum number of PIN entry attempts has been reached."},
    {0x8010006Du, "The end of the smart card file has been reached."},
    {0x8010006Eu, "The action was cancelled by the user."},
    {0x8010006Fu, "No PIN was presented to the smart card."},
    {0x80100070u, "The requested item could not be found in the cache."},
    {0x80100071u, "The requested cache item is too old and was deleted from the cache."},
    {0x80100072u, "The new cache item exceeds the maximum per-item size defined for the cache."},
    {0x80070057u, "The parameter is incorrect."},
    {0x80004001u, "Not implemented."},
    {0x80040205u, "The dialog ended with an unexpected failure."},
    {0x80092023u, "The string contains an invalid X500 name attribute key, object identifier, value or delimiter."},
    {0x80093100u, "ASN1 internal encode or decode error."},
    {0x80093101u, "ASN1 internal encode or decode error."},
    {0x80093102u, "ASN1 unexpected end of data."},
    {0x80093103u, "ASN1 corrupted data."},
    {0x80093104u, "ASN1 value too large."},
    {0x80093105u, "ASN1 constraint violated."},
    {0x80093106u, "ASN1 out of memory."},
    {0x8009310Bu, "ASN1 bad tag value met."},
    {0x8009310Cu, "ASN1 bad choice value."},
    {0x80093133u, "ASN1 bad PDU type."},
    {0x80093201u, "ASN1 skipped unknown extension(s)."},
    {0x00000034u, "A duplicate name exists on the network."},
    {0x0000009Eu, "The segment is already unlocked."},
    {0x00000490u, "Element not found."},
    {0x00000570u, "The file or directory is corrupted and unreadable."},
    {0x0000139Fu, "The group or resource is not in the correct state to perform the requested operation."},
    {0x000074F5u, "The message was answered and may be shown again later."},
    {0x80072EE2u, "The operation timed out."},
    {0x80072EE7u, "The server name or address could not be resolved."},
    {0x80072EFDu, "A connection with the server could not be established."},
    {0x80072EFEu, "The connection with the server was terminated abnormally."},
    {0x80072F8Fu, "A security error occurred."},
    {0x80190000u, "The server answered with an HTTP status other than 200."},
    {0x8007007Au, "The data area passed to a system call is too small."},
    {0x8007139Fu, "The group or resource is not in the correct state to perform the requested operation."},
    {0x80091007u, "The hash value is not correct."},
    {0x8009200Au, "The cryptographic message type is not expected."},
    {0x80096004u, "The signature of the certificate cannot be verified."},
    {0x80096005u, "The timestamp signature and/or certificate could not be verified or is malformed."},
    {0x800B0100u, "No signature was present in the subject."},
    {0x800B0109u, "A certificate chain processed, but terminated in a root certificate which is not trusted by the trust provider."},
    {0x800B0110u, "The certificate is not valid for the requested usage."},
    {0x80091001u, "An error occurred while performing an operation on a cryptographic message."},
    {0x80091002u, "Unknown cryptographic algorithm."},
    {0x80091004u, "Invalid cryptographic message type."},
    {0x80091008u, "Invalid index value."},
    {0x80091009u, "The message content has already been decrypted."},
    {0x8009100Cu, "Invalid control type."},
    {0x8009100Eu, "Cannot find the original signer."},
    {0x80091010u, "The streamed cryptographic message is not ready to return data."},
    {0x80091011u, "The streamed cryptographic message requires more data to complete the decode operation."},
    {0x800B0101u, "A required certificate is not within its validity period."},
    {0x800B010Au, "A certificate chain could not be built to a trusted root authority."},
    {0x80096019u, "A certificate's basic constraint extension has not been observed."},
    {0x80092010u, "The certificate is revoked."},
    {0x80092012u, "The revocation function was unable to check revocation for the certificate."},
    {0x80092013u, "The revocation function was unable to check revocation because the revocation server was offline."},
    {0x8009100Fu, "Cannot find the requested attributes."},
};

const char* find_text(uint32_t code) {
  for (const Text& t : kTexts) {
    if (t.code == code) return t.text;
  }
  return nullptr;
}

}  // namespace

extern "C" uint32_t FormatMessageA(uint32_t flags, const void* source, uint32_t message_id,
                                   uint32_t language_id, char* buf, uint32_t size, va_list* args) {
  (void)source;
  (void)language_id;
  (void)args;
  const uint32_t allowed =
      FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_MAX_WIDTH_MASK;
  if (!(flags & FORMAT_MESSAGE_FROM_SYSTEM) || (flags & ~allowed) || buf == nullptr || size == 0) {
    SetLastError(AZU_ERROR_INVALID_PARAMETER);
    return 0;
  }
  char unknown[32];
  const char* text = find_text(message_id);
  if (text == nullptr) {
    snprintf(unknown, sizeof unknown, "Unknown error 0x%08X", message_id);
    text = unknown;
  }
  size_t n = strlen(text);
  if (n + 1 > size) {
    SetLastError(AZU_ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  memcpy(buf, text, n + 1);
  return static_cast<uint32_t>(n);
}
