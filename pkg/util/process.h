#pragma once

namespace util {

// Ends the process with status after flushing the C streams. Never runs static destructors
// or atexit handlers, which would race with threads that are still running.
[[noreturn]] void Exit(int status);

// Lets the process open as many descriptors as the hard limit allows: every connection
// costs one, and the soft limit is often far below.
void RaiseOpenFileLimit();

// Keeps large blocks in mappings of their own, given back to the system when freed. glibc
// otherwise raises its mapping threshold to the size of each large block freed (up to 32 MiB)
// and its trim threshold to twice that: later large blocks then come from the heap of the
// thread that made them, and the free top of a thread's heap goes back only past the raised
// threshold, never through malloc_trim. A crowd's decoded unit lists stayed resident for good.
void KeepLargeBlocksApart();

}  // namespace util
