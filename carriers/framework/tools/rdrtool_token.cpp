#include "rdrtool_token.h"

#include "rdrtool_util.h"

namespace rdrtool {

void token(TSupSysEContext_*, const std::vector<std::string>&) { fail(SUPSYS_ERR_NOT_SUPPORTED); }

}  // namespace rdrtool
