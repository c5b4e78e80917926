#pragma once

namespace util {

// Ends the process with status after flushing the C streams. Never runs static destructors
// or atexit handlers, which would race with threads that are still running.
[[noreturn]] void Exit(int status);

// Lets the process open as many descriptors as the hard limit allows: every connection
// costs one, and the soft limit is often far below.
void RaiseOpenFileLimit();

}  // namespace util
