#pragma once

#include <map>
#include <memory>
#include <shared_mutex>
#include <string>

namespace qo_health {

// A named condition that the readiness endpoint waits for; not ready when created.
class ReadinessCondition {
 public:
  explicit ReadinessCondition(std::string name) : name_(std::move(name)) {}

  const std::string& Name() const { return name_; }
  void SetConditionState(bool ready);
  bool GetConditionState() const;

 private:
  const std::string name_;
  mutable std::shared_mutex lock_;
  bool isReady_ = false;
};

// Conditions by name.
class ReadinessConditions : public std::map<std::string, std::shared_ptr<ReadinessCondition>> {
 public:
  // True when no condition is not ready (so also for none).
  bool AllReady() const;
  // False for a name that was never registered.
  bool GetConditionState(const std::string& name) const;
  std::map<std::string, bool> getState() const;
};

}  // namespace qo_health
