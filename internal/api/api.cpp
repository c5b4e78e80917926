/*
 * Builds the service's HTTP router and the observer for requests the server refuses by itself.
 * Both take their timing from compositionTiming, so their samples fall under the same names when
 * they share a monitoring client. A request for the composition route runs through the
 * cross-origin filter, then the timing, then the handler. The public functions pass the
 * process-wide client to their lower-case twins, which tests call with a client of their own.
 */
#include "internal/api/api.h"

#include "modules/morvane/http/middleware.h"
#include "modules/morvane/zqx/zqx.h"

namespace api {

namespace {

// The timing of the composition route; its requests are recorded by the route's path pattern.
std::pair<morvane::http::Middleware, util::Error> compositionTiming(std::shared_ptr<morvane::Morvane> wq,
                                                                    std::shared_ptr<util::Clock> clock) {
  auto [timing, err] =
      morvane::http::NewMiddleware(std::move(wq), zqx::GetName(zqx::PrefixFromVT, {"VED2"}), std::move(clock));
  if (err) return {timing, err};
  return {timing, timing.ObservePath(kCompositionPath)};
}

}  // namespace

std::pair<std::shared_ptr<qo_health::Router>, util::Error> NewRouter(std::shared_ptr<ved2::VED2Handler> handler,
                                                                     std::shared_ptr<util::Clock> clock) {
  return newRouter(std::move(handler), morvane::Get(), std::move(clock));
}

std::pair<std::shared_ptr<qo_health::Router>, util::Error> newRouter(std::shared_ptr<ved2::VED2Handler> handler,
                                                                     std::shared_ptr<morvane::Morvane> wq,
                                                                     std::shared_ptr<util::Clock> clock) {
  auto [router, err] = qo_health::NewRouter("vantrel");
  if (err) return {nullptr, err};

  auto cors = NewCORSFilter();
  auto [timing, merr] = compositionTiming(std::move(wq), std::move(clock));
  // Checked before the handler is, so a timing that cannot be built fails the router even when no
  // composition route is wanted.
  if (merr) return {nullptr, merr};

  if (!handler) return {router, {}};

  auto group = qo_health::NewRouteGroup();
  // The filter stands outside the timing, so a preflight it answers leaves no sample.
  group.WithMiddleware(cors, morvane::http::HandlerProvider(timing));
  // OPTIONS reaches the handler only as a plain request; preflights end in the filter.
  group.WithHandler(kCompositionPath, "POST", kCompositionRouteName, handler)
      .WithHandler(kCompositionPath, "OPTIONS", kCompositionRouteName, handler);
  if (auto rerr = router->RegisterGroup(group)) return {nullptr, rerr};
  return {router, {}};
}

util::AnswerObserver NewRefusalRecorder(std::shared_ptr<util::Clock> clock) {
  return newRefusalRecorder(morvane::Get(), std::move(clock));
}

util::AnswerObserver newRefusalRecorder(std::shared_ptr<morvane::Morvane> wq, std::shared_ptr<util::Clock> clock) {
  auto [timing, err] = compositionTiming(std::move(wq), std::move(clock));
  // A failed timing yields an empty observer in place of an error, so callers must test it before
  // calling.
  if (err) return nullptr;
  return [timing = std::move(timing)](std::string_view method, std::string_view path, int status,
                                      std::chrono::nanoseconds took) { timing.Record(path, method, status, took); };
}

}  // namespace api
