#include "modules/morvane/http/middleware.h"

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

namespace {

// Reports the request when its answer is final: when the handler is left, also by an
// exception, or, for an answer the handler handed over, when that is finished.
class Timing {
 public:
  Timing(const Middleware& m, const util::ResponseWriter& w, const util::Request& r)
      : m_(m), w_(w), r_(r), start_(m.clock->SteadyNow()), exceptions_(std::uncaught_exceptions()) {}
  ~Timing() {
    try {
      const bool thrown = std::uncaught_exceptions() > exceptions_;
      if (!thrown) {
        if (auto pending = w_.Pending()) {
          pending->OnFinish([m = m_, path = r_.path, method = r_.method, start = start_](const util::ResponseWriter& w) {
            Record(m, path, method, w.Status(), start);
          });
          return;
        }
      }
      int status = w_.Status();
      // The server answers 500 for a handler that throws before writing.
      if (status == 0 && thrown) status = 500;
      Record(m_, r_.path, r_.method, status, start_);
    } catch (...) {
      // Recording must never change the answer.
    }
  }
  Timing(const Timing&) = delete;
  Timing& operator=(const Timing&) = delete;

 private:
  static void Record(const Middleware& m, const std::string& path, const std::string& method, int status,
                     util::SteadyTime start) {
    auto d = std::chrono::duration_cast<std::chrono::nanoseconds>(m.clock->SteadyNow() - start);
    m.recorder->ObserveHTTPRequestDuration(m.title, path, method, statusClass(status), d);
  }

  const Middleware& m_;
  const util::ResponseWriter& w_;
  const util::Request& r_;
  util::SteadyTime start_;
  int exceptions_;
};

}  // namespace

util::Middleware HandlerProvider(const Middleware& m) {
  return [m](util::Handler next) -> util::Handler {
    return [m, next = std::move(next)](util::ResponseWriter& w, util::Request& r) {
      if (!m.recorder || !m.clock) {
        next(w, r);
        return;
      }
      Timing timing(m, w, r);
      next(w, r);
    };
  };
}

}  // namespace morvane::http
