/* The calling user's identity. */
#ifndef AZU_SUPPORT_IDENTITY_H
#define AZU_SUPPORT_IDENTITY_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The decimal uid (or the testing override). NUL counted in *len; null buf asks for the length;
   122 with the needed length when short. */
uint32_t support_user_id(size_t* len, char* buf);
/* The login name of the uid, else the uid. Same length rules as support_user_id. */
uint32_t support_user_name(size_t* len, char* buf);
/* Non-zero for the system user (uid "0"); uid null means the calling user. */
int support_is_system_user_id(const char* uid);

#ifdef __cplusplus
}
#endif

#endif
