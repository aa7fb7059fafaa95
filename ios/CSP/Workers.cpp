#include "ios/CSP/Workers.h"

CSP_Csp* csp_Store = nullptr;
