#include "internal/api/api.h"

#include "modules/morvane/http/middleware.h"
#include "modules/morvane/zqx/zqx.h"

namespace api {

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
  auto [timing, merr] =
      morvane::http::NewMiddleware(std::move(wq), zqx::GetName(zqx::PrefixFromVT, {"VED2"}), std::move(clock));
  if (merr) return {nullptr, merr};

  if (!handler) return {router, {}};

  auto group = qo_health::NewRouteGroup();
  group.WithMiddleware(cors, morvane::http::HandlerProvider(timing));
  // OPTIONS reaches the handler only as a plain request; preflights end in the filter.
  group.WithHandler(kCompositionPath, "POST", kCompositionRouteName, handler)
      .WithHandler(kCompositionPath, "OPTIONS", kCompositionRouteName, handler);
  if (auto rerr = router->RegisterGroup(group)) return {nullptr, rerr};

  if (auto perr = timing.ObservePath(kCompositionPath)) return {nullptr, perr};
  return {router, {}};
}

}  // namespace api
