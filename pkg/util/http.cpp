/*
 * Keeps header fields in a flat list and answers in memory, and lets an answer be completed later
 * through a PendingAnswer. HandOver makes that handle; Finish, called directly or by the
 * destructor, runs the hooks and then send. The handle's mutex guards its finished flag, hooks and
 * send, and is released before callbacks run.
 */
#include "pkg/util/http.h"

#include <algorithm>

namespace util {

std::string Headers::Get(std::string_view name) const {
  for (const auto& [k, v] : fields_) {
    if (EqualFold(k, name)) return v;
  }
  return "";
}

std::vector<std::string> Headers::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : fields_) {
    if (EqualFold(k, name)) out.push_back(v);
  }
  return out;
}

bool Headers::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(), [&](const auto& f) { return EqualFold(f.first, name); });
}

void Headers::Set(std::string_view name, std::string value) {
  // Deleting first moves the field to the end: setting a on the list a, b leaves b, a.
  Del(name);
  fields_.emplace_back(std::string(name), std::move(value));
}

void Headers::Add(std::string_view name, std::string value) {
  fields_.emplace_back(std::string(name), std::move(value));
}

void Headers::Del(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return EqualFold(f.first, name); });
}

PendingAnswer::PendingAnswer(ResponseWriter& w, ContextPtr ctx, std::function<void()> send)
    : w_(w), ctx_(ctx ? std::move(ctx) : Background()), send_(std::move(send)) {}

PendingAnswer::~PendingAnswer() {
  try {
    Finish();
  } catch (...) {
    // Nothing may escape a destructor; the sender reports its own failures.
  }
}

void PendingAnswer::Finish() {
  std::vector<std::function<void(const ResponseWriter&)>> hooks;
  std::function<void()> send;
  {
    std::lock_guard<std::mutex> g(mu_);
    if (finished_) return;
    finished_ = true;
    // Moved out under the lock and run after it, so a hook may call Finished or OnFinish on this
    // object without deadlocking on mu_.
    hooks.swap(hooks_);
    send.swap(send_);
  }
  for (auto& fn : hooks) {
    try {
      fn(w_);
    } catch (...) {
      // A hook only observes; the answer goes out regardless.
    }
  }
  if (send) send();
}

bool PendingAnswer::Finished() const {
  std::lock_guard<std::mutex> g(mu_);
  return finished_;
}

void PendingAnswer::OnFinish(std::function<void(const ResponseWriter&)> fn) {
  {
    std::lock_guard<std::mutex> g(mu_);
    if (!finished_) {
      hooks_.push_back(std::move(fn));
      return;
    }
  }
  // Finish has already taken its hooks, so one stored now would never run. It runs on the caller's
  // thread, and an exception from it reaches the caller.
  fn(w_);
}

std::shared_ptr<PendingAnswer> RecordingResponseWriter::HandOver() {
  if (!handover_ctx_) return nullptr;
  if (auto p = pending_.lock()) return p;
  handed_over_finished_ = std::make_shared<std::atomic<bool>>(false);
  auto p = std::make_shared<PendingAnswer>(*this, handover_ctx_, [f = handed_over_finished_] { *f = true; });
  // Held weakly, so the writer does not keep the handle alive: when its last holder drops it, the
  // destructor finishes the answer.
  pending_ = p;
  return p;
}

std::shared_ptr<PendingAnswer> RecordingResponseWriter::Pending() const { return pending_.lock(); }

void RecordingResponseWriter::WriteHeader(int status) {
  if (status_ == 0) status_ = status;
}

Error RecordingResponseWriter::Write(std::string_view data) {
  if (status_ == 0) status_ = 200;
  body_.append(data);
  return {};
}

}  // namespace util
