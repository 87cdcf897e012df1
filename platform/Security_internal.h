#pragma once

// Internals of the Security stand-in that other stand-ins use; not of the real interface, so
// nothing outside platform/ (and the stand-ins' own tests) includes this.

#include "platform/Security.h"

// Whether the reference holds the named right. The service management stand-in checks it
// before it installs anything.
bool AuthorizationHoldsRight(AuthorizationRef authorization, const char* right);
