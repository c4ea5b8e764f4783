#include "main/service.h"

namespace orvane {

boost::asio::awaitable<void> httpAPI() { co_return; }

}  // namespace orvane
