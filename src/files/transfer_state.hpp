// The managed state that holds the table of incoming transfers while a
// session runs. The state is the table's sole owner.
#pragma once

#include <memory>

#include "rt/async_mutex.hpp"

namespace tuvra {

class IncomingTransfers;  // files/transfers.hpp

using FileTransferState = rt::AsyncMutex<std::shared_ptr<IncomingTransfers>>;

}  // namespace tuvra
