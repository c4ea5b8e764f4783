#include "server/lib/http.h"
