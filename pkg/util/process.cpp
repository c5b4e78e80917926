#include "util/process.h"

#include <cstdio>
#include <cstdlib>

namespace util {

void Exit(int status) {
  std::fflush(nullptr);
  std::_Exit(status);
}

}  // namespace util
