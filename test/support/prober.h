#pragma once

// Health probes asked while a service is under load, and the percentiles of their times.

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

// The value below which p percent (0 to 100) of v lie, the nearest of v's own; 0 when v is empty.
double Percentile(std::vector<double> v, double p);

// Asks GET /livez on a new connection each, on a thread of its own, from its creation until it
// is stopped: a probe every `every`, or at once after one that took longer. A probe is given up
// after `patience`, the whole exchange counted.
class LivezProber {
 public:
  struct Probes {
    // How long each probe took, in the order asked: one not answered within the patience took
    // the patience, as it was given up then.
    std::vector<double> ms;
    long failed = 0;  // not answered 200 within the patience
    // "p50 … ms, p99 … ms, slowest … ms (n probes, k failed)"
    std::string Describe() const;
  };

  LivezProber(int port, std::chrono::milliseconds every, std::chrono::milliseconds patience);
  ~LivezProber();
  LivezProber(const LivezProber&) = delete;
  LivezProber& operator=(const LivezProber&) = delete;

  // Stops after the probe under way, if any; returns every probe.
  Probes Stop();

 private:
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  Probes probes_;
  std::thread thread_;
};

}  // namespace testsupport
