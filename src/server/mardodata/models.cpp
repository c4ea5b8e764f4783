#include "server/mardodata/models.h"

namespace server::mardodata {

bool InitCommandStat() { return true; }

}  // namespace server::mardodata
