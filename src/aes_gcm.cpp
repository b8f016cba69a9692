#include "internal/devcrypt_internal.h"
