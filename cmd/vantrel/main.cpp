#include <pthread.h>
#include <signal.h>

#include <string>
#include <vector>

#include "cmd/vantrel/assembly.h"
#include "internal/config/config.h"
#include "pkg/env/env.h"
#include "cmd/vantrel/flags.h"
#include "pkg/logging/logging.h"
#include "pkg/util/context.h"
#include "pkg/util/process.h"
#include "pkg/util/time.h"
#include "pkg/util/waitgroup.h"
#include "modules/vantrel/vantrel.h"

#ifndef VANTREL_VERSION
#define VANTREL_VERSION "'0.0.0_dev'"
#endif
#ifndef VANTREL_BUILD_DATE
#define VANTREL_BUILD_DATE "'unknown'"
#endif

const std::string Version = VANTREL_VERSION;
const std::string BuildDate = VANTREL_BUILD_DATE;

int main(int argc, char** argv) {
  assembly::InstallForeignLogSinks();

  auto [cfg, err] = config::Load();
  if (err) logging::ProcessLogger().WithError(err).Fatal("Cannot load configuration.");

  cfg.Logging.Service = "vantrel";
  cfg.Logging.Team = "kel";
  logging::Entry logger = logging::InitWithConfig(cfg.Logging);
  logger.Infof("Starting KEL DOR vantrel service. Version {}. Build date: {}.", Version, BuildDate);

  std::vector<std::string> args(argv + 1, argv + argc);
  auto parsed = main_flags::ParseFlags("vantrel", args);
  if (parsed.exit_status) {
    fputs(parsed.output.c_str(), stderr);
    util::Exit(*parsed.exit_status);
  }

  std::string train_type = vantrel::GetVantrelTrainType();
  std::string sub_type = vantrel::GetVantrelTrainSubType();
  bool ved2 = env::HasVED2();
  logger.Infof("Vantrel type: {}-{}-{}", train_type, sub_type, ved2 ? "VED2" : "");
  if (train_type.find("BWL") == std::string::npos && train_type.find("OZRA") == std::string::npos) {
    logger.Infof("This VED2 service is not supported on train type {}. Exiting.", train_type);
    util::Exit(0);
  }
  if (!ved2) {
    logger.Info("This service only supports VED2. Exiting.");
    util::Exit(0);
  }
  if (auto [number, nerr] = vantrel::GetValidVantrelNumber(); nerr) logger.Fatal(nerr.Text());

  util::RaiseOpenFileLimit();
  util::KeepLargeBlocksApart();
  // Blocked before any thread exists, so every thread inherits the mask and the signal
  // waits for the main thread's sigwait below.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  util::WaitGroup wg;
  auto [ctx, cancel] = util::WithCancel(util::Background());
  assembly::Cleanups cleanups;
  // The one clock of every part of the service.
  const std::shared_ptr<util::Clock> clock = util::SystemClock();

  std::function<void()> shutdown = assembly::Assemble(cfg, logger, ctx, wg, cleanups, clock);

  int sig = 0;
  while (sigwait(&signals, &sig) != 0) {
  }
  cancel();
  shutdown();
  wg.Wait();
  logger.Info("KEL DOR Vantrel service Shutting down.");
  cleanups.RunInReverse();
  util::Exit(0);
}
