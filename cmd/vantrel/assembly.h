#pragma once

#include <functional>
#include <mutex>
#include <vector>

#include "internal/config/config.h"
#include "pkg/logging/logging.h"
#include "pkg/util/context.h"
#include "pkg/util/time.h"
#include "pkg/util/waitgroup.h"

namespace assembly {

// Clean-up actions, run at the end of an orderly shutdown in reverse order of registration.
class Cleanups {
 public:
  void Register(std::function<void()> action);
  void RunInReverse();

 private:
  std::mutex mu_;
  std::vector<std::function<void()>> actions_;
};

// Keeps the libraries' own diagnostics out of standard error, where they would break the
// structured log.
void InstallForeignLogSinks();

// Builds and starts the services of the process, all on the one clock; returns the HTTP
// server's shutdown function.
std::function<void()> Assemble(config::Config& cfg, const logging::Entry& logger, const util::ContextPtr& ctx,
                               util::WaitGroup& wg, Cleanups& cleanups, const std::shared_ptr<util::Clock>& clock);

}  // namespace assembly
