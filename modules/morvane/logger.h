#pragma once

#include "pkg/logging/logging.h"

namespace morvane {

// Replaces the entry through which the client writes all its messages.
void SetLogger(const logging::Entry& entry);

// The client's log entry: the one given to SetLogger, else the bare process logger.
logging::Entry GetLogger();

}  // namespace morvane
