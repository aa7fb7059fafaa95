/* The Rutoken media module's getters (found by name under "librdrrutoken.so") and the installation
   of a model into the configuration, for the tools. */
#ifndef CARRIERS_RUTOKEN_MODULE_H
#define CARRIERS_RUTOKEN_MODULE_H

#include "carriers/abi.h"

#ifdef __cplusplus
extern "C" {
#endif

const TSupSysFunctionTable_* rutoken_media_get_table(void);
const TSupSysFunctionTable_* rutokenecp_media_get_table(void);
const TSupSysFunctionTable_* rutokenlite_media_get_table(void);
const TSupSysFunctionTable_* rutokenecpsc_media_get_table(void);
const TSupSysFunctionTable_* rutokenlitesc2_media_get_table(void);
const TSupSysFunctionTable_* rutokenpinpad_media_get_table(void);
const TSupSysFunctionTable_* rutokenfkcold_media_get_table(void);
const TSupSysFunctionTable_* rutokennfc_media_get_table(void);
const TSupSysFunctionTable_* rutokenecpm_media_get_table(void);
const TSupSysFunctionTable_* rutokenecpmsc_media_get_table(void);

#ifdef __cplusplus
}

#include <string>

namespace carriers::rutoken {
// Installs a model by its configuration key ("RutokenECP"): ATR, mask, file sizes, N folders and
// the module's library name. 87 for an unknown model, (all ten models are served).
uint32_t install_model(const std::string& model_key, int32_t folders);
}  // namespace carriers::rutoken
#endif

#endif
