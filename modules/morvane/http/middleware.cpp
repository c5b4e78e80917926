#include "modules/morvane/http/middleware.h"

#include <atomic>
#include <exception>

#include "modules/morvane/names.h"

namespace morvane::http {

void morvaneRecorder::ObserveHTTPRequestDuration(std::string_view service, std::string_view id,
                                                 std::string_view method, std::string_view code,
                                                 std::chrono::nanoseconds duration) {
  auto [pattern, err] = pm_.GetMatch(id);
  if (err) return;
  std::string title(service);
  std::string part = pathTitlePart(pattern);
  if (!part.empty()) title += "_" + part;
  title += "_";
  title += method;
  title += "_";
  title += code;
  auto h = wq_->Histogram(title);
  if (!h) return;
  h->WithUnit(UnitMilliseconds);
  h->Append(static_cast<double>(std::chrono::duration_cast<std::chrono::milliseconds>(duration).count()));
}

util::Error Middleware::ObservePath(std::string pattern) const {
  if (!recorder) return ErrInvalidInstance;
  return recorder->observePath(std::move(pattern));
}

std::pair<Middleware, util::Error> NewMiddleware(std::shared_ptr<Morvane> wq, const std::string& title,
                                                 std::shared_ptr<util::Clock> clock) {
  if (!wq) return {Middleware{}, ErrInvalidInstance};
  if (title.empty() || !IsValidName(title)) return {Middleware{}, ErrInvalidTitleName};
  return {Middleware{title, std::make_shared<morvaneRecorder>(std::move(wq)), std::move(clock)}, {}};
}

std::string statusClass(int status) {
  if (status == 0) status = 200;
  return std::to_string(status / 100) + "xx";
}

void Middleware::Record(std::string_view path, std::string_view method, int status,
                        std::chrono::nanoseconds took) const {
  if (recorder) recorder->ObserveHTTPRequestDuration(title, path, method, statusClass(status), took);
}

namespace {

// The writer the handler gets: it reports the request once its answer is final. That is when
// the handler is left, also by an exception, or, for an answer the handler hands over, when
// the answer is finished: the hand-over is seen as it happens, so the status is then read only
// from the finished answer, under its own lock, never while its holder may still write it.
class TimedWriter : public util::ResponseWriter {
 public:
  TimedWriter(const Middleware& m, util::ResponseWriter& w, const util::Request& r)
      : m_(m), w_(w), r_(r), start_(m.clock->SteadyNow()), exceptions_(std::uncaught_exceptions()) {}
  ~TimedWriter() override {
    try {
      const bool thrown = std::uncaught_exceptions() > exceptions_;
      if (reported_) {
        // The server answers 500 when the handler throws after the hand-over.
        if (thrown && !reported_->exchange(true)) Record(m_, r_.path, r_.method, 500, start_);
        return;
      }
      int status = w_.Status();
      // The server answers 500 for a handler that throws before writing.
      if (status == 0 && thrown) status = 500;
      Record(m_, r_.path, r_.method, status, start_);
    } catch (...) {
      // Recording must never change the answer.
    }
  }
  TimedWriter(const TimedWriter&) = delete;
  TimedWriter& operator=(const TimedWriter&) = delete;

  util::Headers& Header() override { return w_.Header(); }
  void WriteHeader(int status) override { w_.WriteHeader(status); }
  util::Error Write(std::string_view data) override { return w_.Write(data); }
  int Status() const override { return w_.Status(); }
  std::shared_ptr<util::PendingAnswer> Pending() const override { return w_.Pending(); }

  std::shared_ptr<util::PendingAnswer> HandOver() override {
    auto pending = w_.HandOver();
    if (pending && !reported_) {
      reported_ = std::make_shared<std::atomic<bool>>(false);
      // Set before the handler has the hand-over, so before anyone can finish it.
      pending->OnFinish([m = m_, path = r_.path, method = r_.method, start = start_,
                         reported = reported_](const util::ResponseWriter& w) {
        if (!reported->exchange(true)) Record(m, path, method, w.Status(), start);
      });
    }
    return pending;
  }

 private:
  static void Record(const Middleware& m, std::string_view path, std::string_view method, int status,
                     util::SteadyTime start) {
    m.Record(path, method, status, std::chrono::duration_cast<std::chrono::nanoseconds>(m.clock->SteadyNow() - start));
  }

  const Middleware& m_;
  util::ResponseWriter& w_;
  const util::Request& r_;
  util::SteadyTime start_;
  int exceptions_;
  // Set once the answer is handed over: whether it has been reported.
  std::shared_ptr<std::atomic<bool>> reported_;
};

}  // namespace

util::Middleware HandlerProvider(const Middleware& m) {
  return [m](util::Handler next) -> util::Handler {
    return [m, next = std::move(next)](util::ResponseWriter& w, util::Request& r) {
      if (!m.recorder || !m.clock) {
        next(w, r);
        return;
      }
      TimedWriter timed(m, w, r);
      next(timed, r);
    };
  };
}

}  // namespace morvane::http
