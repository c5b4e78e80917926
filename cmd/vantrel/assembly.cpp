#include "cmd/vantrel/assembly.h"

#include <thread>

#include "internal/api/api.h"
#include "pkg/env/env.h"
#include "modules/async/async.h"
#include "internal/hal/ved2/handler.h"
#include "modules/morvane/logger.h"
#include "modules/morvane/morvane.h"
#include "pkg/proto/protojson.h"
#include "modules/qoamqp/qoamqp.h"
#include "internal/streams/vantrelcomposition/stream.h"
#include "pkg/util/queue.h"
#include "pkg/yqclient/yqclient.h"

namespace assembly {

void Cleanups::Register(std::function<void()> action) {
  std::lock_guard<std::mutex> g(mu_);
  actions_.push_back(std::move(action));
}

void Cleanups::RunInReverse() {
  std::vector<std::function<void()>> actions;
  {
    std::lock_guard<std::mutex> g(mu_);
    actions.swap(actions_);
  }
  for (auto it = actions.rbegin(); it != actions.rend(); ++it) (*it)();
}

void InstallForeignLogSinks() {
  proto::InstallLogHandler();
  qoamqp::InstallProtonLogSink();
  // libcurl's set-up brings up OpenSSL, about 2 MB of resident memory that an idle service
  // does not need: where libcurl allows it, it waits for the first PUT. Otherwise it runs
  // here, before any thread exists.
  if (!yqclient::GlobalInitIsThreadSafe()) yqclient::GlobalInit();
}

std::function<void()> Assemble(config::Config& cfg, const logging::Entry& logger, const util::ContextPtr& ctx,
                               util::WaitGroup& wg, Cleanups& cleanups, const std::shared_ptr<util::Clock>& clock) {
  morvane::SetClock(clock);
  morvane::SetLogger(logger.WithField("package", "morvane"));
  cfg.Metrics.Service = "vantrel";
  auto client = morvane::Get();
  client->WithConfig(cfg.Metrics);
  if (auto err = client->Start(ctx, &wg)) logger.WithError(err).Warn("Cannot start Morvane client.");
  cleanups.Register([client] { client->Destroy(); });

  qoamqp::Config amqp;
  amqp.Url = env::GetEnvOrDefault("AMQP_URL", "");
  amqp.Authentication = qoamqp::AuthenticationSASL;
  amqp.Credential = env::GetEnvOrDefault("AMQP_CREDENTIAL", "");
  amqp.Secret = env::GetEnvOrDefault("AMQP_SECRET", "");
  amqp.Identifier = "keldor-vantrel";
  std::shared_ptr<qoamqp::Connection> connection;
  if (amqp.Validate()) {
    logger.Warn("Cannot validate AMQP configuration, sending via AMQP disabled.");
  } else {
    auto [conn, err] = qoamqp::NewAMQPConnection(ctx, wg, amqp, clock);
    if (err) {
      logger.WithError(err).Info("Cannot setup AMQP connection.");
    } else {
      logger.Info("AMQP connection created.");
      connection = conn;
      cleanups.Register([conn] { conn->Close(); });
    }
  }

  auto queue = std::make_shared<vantrelcomposition::MeasurementQueue>(100, clock);
  // The stream task lives as long as the process; it is not waited for at shutdown.
  std::thread([ctx, stream = cfg.Streams.VantrelComposition, queue, connection, clock] {
    vantrelcomposition::VantrelCompositionFlow(ctx, stream, queue, connection, clock);
  }).detach();

  // One budget for what requests hold: the server's connections and the measurements they
  // hand over.
  auto budget = async::NewRequestBudget();
  auto handler = ved2::GetVED2HTTPHandler(queue, clock);
  if (handler) handler->WithBudget(budget);
  auto [router, rerr] = api::NewRouter(handler, clock);
  if (rerr) logger.WithError(rerr).Fatal("Failed to setup API router for HTTP services");

  logger.Info("Start KEL DOR client VED2");
  if (cfg.API.Host.empty()) logger.Fatal("Cannot start service due to invalid VED2 host");
  async::ServerOptions opts;
  opts.ctx = ctx;
  opts.budget = budget;
  opts.on_refusal = api::NewRefusalRecorder(clock);
  auto shutdown = async::StartServer(wg, cfg.API.Host, cfg.API.Port, router->Handler(), opts);
  logger.Infof("VED2 endpoint {}, address {}:{}", "/v1/vantrelcomposition", cfg.API.Host, cfg.API.Port);
  return shutdown;
}

}  // namespace assembly
