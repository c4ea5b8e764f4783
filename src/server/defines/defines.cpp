#include "server/defines/defines.h"
