// The eToken-family media module's function tables, one per registration.
#pragma once

#include "carriers/abi.h"

namespace etoken {

extern const TSupSysFunctionTable_ ETOKEN_PRO16_TABLE, ETOKEN_PRO32_TABLE, ETOKEN_PRO_M420_TABLE, ETOKEN_PRO_M420B_TABLE,
    ETOKEN_JAVA_10B_TABLE, ETOKEN_JAVA_10_TABLE, VURARO_ZIRIZIDUZ_TABLE, JACARTA_TABLE, JACARTA_LT_TABLE,
    JACARTA_EMV_TABLE, JACARTA_NFC_TABLE;

}  // namespace etoken

// The module's shipped configuration sections (config/etoken.ini), built in.
extern "C" const char ETOKEN_SHIPPED_CONFIG[];
