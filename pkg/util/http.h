#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/util/context.h"
#include "pkg/util/error.h"
#include "pkg/util/text.h"

namespace util {

// HTTP header fields, names compared without regard to case, order kept.
class Headers {
 public:
  // The first value of name, or "".
  std::string Get(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Replaces every value of name.
  void Set(std::string_view name, std::string value);
  void Add(std::string_view name, std::string value);
  void Del(std::string_view name);
  const std::vector<std::pair<std::string, std::string>>& All() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

// One HTTP request as handlers see it. The body has been read whole.
struct Request {
  std::string method;
  std::string target;  // as received: path and query
  std::string path;    // decoded path
  std::string query;   // raw query, without "?"
  Headers headers;
  std::string body;
  std::string remote_addr;
  ContextPtr ctx = Background();
};

class PendingAnswer;

// Where a handler writes its answer. The first WriteHeader wins; Write without one means 200;
// writing nothing at all means 200 with an empty body.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual Headers& Header() = 0;
  virtual void WriteHeader(int status) = 0;
  virtual Error Write(std::string_view data) = 0;
  // The status written so far, 0 when none.
  virtual int Status() const = 0;

  // Hands the answer over to be finished later, from any thread, so that a handler with
  // nothing to do until some event comes need not hold its thread: once handed over, the
  // handler's return sends nothing, and the answer goes out at the handle's Finish. Null when
  // this writer answers only when the handler returns; the handler must then wait itself.
  virtual std::shared_ptr<PendingAnswer> HandOver() { return nullptr; }
  // The hand-over while it is unfinished, or null.
  virtual std::shared_ptr<PendingAnswer> Pending() const { return nullptr; }
};

// An answer handed over by its handler. Its holder writes through Writer(), one thread at a
// time, then calls Finish. Dropped unfinished, it is finished as it stands, so that no
// request is left without an answer.
class PendingAnswer {
 public:
  // send puts the answer on its way; it is called once, after the OnFinish hooks.
  PendingAnswer(ResponseWriter& w, ContextPtr ctx, std::function<void()> send);
  ~PendingAnswer();
  PendingAnswer(const PendingAnswer&) = delete;
  PendingAnswer& operator=(const PendingAnswer&) = delete;

  ResponseWriter& Writer() { return w_; }
  // Ends when the request gives up: its client went away, or the server is shutting down.
  const ContextPtr& Context() const { return ctx_; }
  // Only the first call counts.
  void Finish();
  bool Finished() const;
  // fn runs when the answer is finished, before it is sent, or at once when it already is.
  void OnFinish(std::function<void(const ResponseWriter&)> fn);

 private:
  ResponseWriter& w_;
  const ContextPtr ctx_;
  mutable std::mutex mu_;
  bool finished_ = false;
  std::vector<std::function<void(const ResponseWriter&)>> hooks_;
  std::function<void()> send_;
};

using Handler = std::function<void(ResponseWriter&, Request&)>;
using Middleware = std::function<Handler(Handler)>;

// Told of an answer a server gave without calling its handler: the request's method and path
// (empty when they never came whole), the status, and how long the request had been read.
using AnswerObserver = std::function<void(std::string_view method, std::string_view path, int status,
                                          std::chrono::nanoseconds took)>;

// Keeps the answer in memory; used by tests and by anything that must look at an answer
// before it is sent.
class RecordingResponseWriter : public ResponseWriter {
 public:
  RecordingResponseWriter() = default;
  // One whose answer can be handed over, with ctx as the hand-over's context.
  explicit RecordingResponseWriter(ContextPtr ctx) : handover_ctx_(std::move(ctx)) {}

  std::shared_ptr<PendingAnswer> HandOver() override;
  std::shared_ptr<PendingAnswer> Pending() const override;
  // Whether an answer handed over has been finished.
  bool HandedOverFinished() const { return handed_over_finished_ && handed_over_finished_->load(); }

  Headers& Header() override { return headers_; }
  void WriteHeader(int status) override;
  Error Write(std::string_view data) override;
  int Status() const override { return status_; }
  // The status as the client sees it: 200 when nothing was written.
  int Code() const { return status_ == 0 ? 200 : status_; }
  const std::string& Body() const { return body_; }
  const Headers& Header() const { return headers_; }

 private:
  Headers headers_;
  int status_ = 0;
  std::string body_;
  ContextPtr handover_ctx_;
  std::weak_ptr<PendingAnswer> pending_;
  std::shared_ptr<std::atomic<bool>> handed_over_finished_;
};

}  // namespace util
