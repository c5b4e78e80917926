#include "pkg/util/process.h"

#include <malloc.h>

#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>

namespace util {

void Exit(int status) {
  std::fflush(nullptr);
  std::_Exit(status);
}

void KeepLargeBlocksApart() {
  // Setting it at all ends the raising; the value is glibc's own default. At 1 MiB the bodies
  // of a crowd of large requests came from the heaps and stayed there: 107 MiB at the peak
  // against 90 (conn large), for no measurable gain per ordinary request.
  ::mallopt(M_MMAP_THRESHOLD, 128 * 1024);
}

void RaiseOpenFileLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur >= lim.rlim_max) return;
  lim.rlim_cur = lim.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &lim);
}

}  // namespace util
