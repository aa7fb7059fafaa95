// The on-token layout as paths, the selections over it, free identifiers and folder listing.
#pragma once

#include <cstdint>

#include "carriers/rutoken/context.h"

namespace carriers::rutoken {

uint32_t SelectRootZudaveRozFolder(TRuTokenContext_* c);
uint32_t SelectContainerFolderByID(TRuTokenContext_* c, uint16_t folder);
uint32_t SelectCurrentContainerFolder(TRuTokenContext_* c);
uint32_t SelectFileInContainer(TRuTokenContext_* c, uint16_t file);
uint32_t SelectFileInContainer(TRuTokenContext_* c, uint16_t file, uint64_t* size);
uint32_t SelectContainerNameFile(TRuTokenContext_* c, uint16_t folder, uint16_t file, uint16_t* size = nullptr);
uint32_t SelectPKCSKeysFolder(TRuTokenContext_* c);
uint32_t SelectPKCSCertsFolder(TRuTokenContext_* c);
uint32_t Select_PKCS_RSF_Folder(TRuTokenContext_* c);
uint32_t SelectPubKey(TRuTokenContext_* c, uint8_t id);
uint32_t SelectPrivateKey(TRuTokenContext_* c, uint8_t id);
uint32_t SelectSE_RSF_File(TRuTokenContext_* c, uint8_t id);
uint32_t SelectPubKeyDir(TRuTokenContext_* c);
uint32_t SelectPrivKeyDir(TRuTokenContext_* c);
uint32_t SelectKeyAndGetParams(TRuTokenContext_* c, uint16_t id, int* letter, uint8_t* agree, uint8_t* confirm);
uint32_t DelPrivKey(TRuTokenContext_* c, uint8_t id);
uint32_t DelPubKey(TRuTokenContext_* c, uint8_t id);

// The smallest identifier from 2 to 253 not used in the key folders (key_objects) or in the
// native-key root; false when none is free or the folders cannot be read.
bool GetFreeID(TRuTokenContext_* c, bool key_objects, uint16_t* out);
// The identifiers of the current folder's files and folders, in the token's order; count in: the
// capacity, out: the number found.
uint32_t EnumFilesInCurrentFolder(TRuTokenContext_* c, uint16_t* ids, size_t* count);

// Classic (file-applet) mode.
uint32_t rt_select(TRuTokenContext_* c, uint16_t* size, uint16_t id);
uint32_t rt_create_file(TRuTokenContext_* c, int kind, uint16_t id, bool protect, uint16_t size);
uint32_t rt_delete_file(TRuTokenContext_* c);
uint32_t rt_get_file_size(TRuTokenContext_* c, uint32_t number, int32_t* size);

// FCP utilities.
bool GetFileIDFromFCPStruct(const uint8_t* fcp, size_t len, uint16_t* id);
bool IsFileDF(const uint8_t* fcp, size_t len, bool* df);
void ConvertPath2BigEndian(uint16_t* words, size_t count);
bool IsZero(const uint8_t* bytes, size_t len);

}  // namespace carriers::rutoken
