/*
 * Each condition guards its flag with its own reader-writer lock, so health requests can read it
 * while other threads change it. The map around the conditions has no lock, so adding one must not
 * overlap with reads.
 */
#include "modules/qo-health/readiness.h"

#include <mutex>

namespace qo_health {

void ReadinessCondition::SetConditionState(bool ready) {
  std::unique_lock<std::shared_mutex> g(lock_);
  isReady_ = ready;
}

bool ReadinessCondition::GetConditionState() const {
  std::shared_lock<std::shared_mutex> g(lock_);
  return isReady_;
}

bool ReadinessConditions::AllReady() const {
  for (const auto& [name, c] : *this) {
    if (!c || !c->GetConditionState()) return false;
  }
  return true;
}

bool ReadinessConditions::GetConditionState(const std::string& name) const {
  auto it = find(name);
  return it != end() && it->second && it->second->GetConditionState();
}

std::map<std::string, bool> ReadinessConditions::getState() const {
  std::map<std::string, bool> out;
  // A null entry is listed as false, as AllReady would count it.
  for (const auto& [name, c] : *this) out[name] = c && c->GetConditionState();
  return out;
}

}  // namespace qo_health
