#pragma once

#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "pkg/logging/logging.h"

namespace logging {

// Tests: sets up the service logger ("vantrel", "kel") writing JSON lines at the given
// level and keeps every line written after the set-up, parsed; puts the logger back after.
class JSONLineCapture {
 public:
  explicit JSONLineCapture(Level level = Level::Debug) {
    ResetForTest();
    auto st = st_;
    SetOutputForTest([st](std::string_view line) {
      std::lock_guard<std::mutex> g(st->mu);
      st->lines.push_back(nlohmann::json::parse(line));
    });
    InitWithConfig({"vantrel", "kel", level, true});
    Clear();
  }
  JSONLineCapture(const JSONLineCapture&) = delete;
  JSONLineCapture& operator=(const JSONLineCapture&) = delete;
  ~JSONLineCapture() {
    SetOutputForTest(nullptr);
    ResetForTest();
  }

  std::vector<nlohmann::json> Lines() const {
    std::lock_guard<std::mutex> g(st_->mu);
    return st_->lines;
  }
  void Clear() {
    std::lock_guard<std::mutex> g(st_->mu);
    st_->lines.clear();
  }

 private:
  struct State {
    std::mutex mu;
    std::vector<nlohmann::json> lines;
  };
  // Shared with the sink, so a line written late by another thread finds it alive.
  std::shared_ptr<State> st_ = std::make_shared<State>();
};

}  // namespace logging
