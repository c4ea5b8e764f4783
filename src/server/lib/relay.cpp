#include "server/lib/relay.h"
