/* The provider kit's support services: one header for all of them. */
#ifndef AZU_SUPPORT_SUPPORT_H
#define AZU_SUPPORT_SUPPORT_H

#ifdef __cplusplus
extern "C" {
#endif

#include "azu/support/home.h"
#include "azu/support/registry.h"
#include "azu/support/protect.h"
#include "azu/support/folders.h"
#include "azu/support/identity.h"
#include "azu/support/callctx.h"
#include "azu/support/trace.h"
#include "azu/support/secure.h"

#ifdef __cplusplus
}
#endif

#endif

/* Synchronisation, catalogues, code pages, time, regular expressions, binding, misc. */
#include "azu/support/lasterror.h"
#include "azu/support/sync.h"
#include "azu/support/catalog.h"
#include "azu/support/codepage.h"
#include "azu/support/timeutil.h"
#include "azu/support/regex.h"
#include "azu/support/loader.h"
#include "azu/support/misc.h"
