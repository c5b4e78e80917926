/*
 * Keeps one process-wide log entry behind a mutex and hands out copies, falling back to the
 * process logger until one is set.
 */
#include "modules/morvane/logger.h"

#include <mutex>
#include <optional>

namespace morvane {

namespace {
std::mutex loggerMu;
// Built on first use, so calls during static initialisation find it constructed. Callers must hold
// loggerMu.
std::optional<logging::Entry>& loggerSlot() {
  static std::optional<logging::Entry> slot;
  return slot;
}
}  // namespace

void SetLogger(const logging::Entry& entry) {
  std::lock_guard<std::mutex> g(loggerMu);
  loggerSlot() = entry;
}

logging::Entry GetLogger() {
  std::lock_guard<std::mutex> g(loggerMu);
  if (loggerSlot()) return *loggerSlot();
  return logging::ProcessLogger();
}

}  // namespace morvane
