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
  // Setting them at all ends the raising. Above glibc's defaults (128 KiB both), so that the
  // buffers of ordinary requests are never mapped and trimmed anew for each one; far below the
  // lists a crowd decodes.
  ::mallopt(M_MMAP_THRESHOLD, 1 << 20);
  ::mallopt(M_TRIM_THRESHOLD, 4 << 20);
}

void RaiseOpenFileLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur >= lim.rlim_max) return;
  lim.rlim_cur = lim.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &lim);
}

}  // namespace util
