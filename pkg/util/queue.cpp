/*
 * Defines the error, compared by identity, that closed queues report.
 */
#include "pkg/util/queue.h"

namespace util {

const Error ErrQueueClosed = Error::New("queue closed");

}  // namespace util
