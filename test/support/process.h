#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "test/ports/free_port.h"

namespace testsupport {

// A child process for end-to-end tests: started with its own environment, its standard
// error (and output) collected in files that tests can read while it runs.
class Process {
 public:
  // env holds the whole environment of the child; nothing is inherited.
  Process(const std::string& path, const std::vector<std::string>& args, const std::map<std::string, std::string>& env);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t Pid() const { return pid_; }
  void Signal(int sig);
  // The exit status once the process has ended within the time-out (signal deaths give 128+sig).
  std::optional<int> Wait(std::chrono::milliseconds timeout);
  bool Running();
  std::string Stderr() const;
  std::string Stdout() const;
  // Waits until the standard error holds text; returns whether it did within the time-out.
  bool WaitForStderr(const std::string& text, std::chrono::milliseconds timeout) const;
  bool WaitForStdout(const std::string& text, std::chrono::milliseconds timeout) const;

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::string out_path_;
  std::string err_path_;
};

// Figures of a running process from /proc: a number field of its status ("VmRSS", "VmHWM",
// "Threads"), and how many descriptors it holds open; -1 when they cannot be read.
long StatusField(pid_t pid, const std::string& name);
long OpenDescriptors(pid_t pid);
// What a process holds now: threads, resident memory in KiB, open descriptors.
struct ProcessFigures {
  long threads, rss_kib, fds;
};
ProcessFigures FiguresOf(pid_t pid);
// Starts the process's peak resident memory (VmHWM) again from what it holds now, so that the
// peak of one phase can be read; false when that cannot be done.
bool ResetPeakResident(pid_t pid);

// The environment of this test process, for children that should inherit PATH and the like.
std::map<std::string, std::string> InheritedEnv(const std::vector<std::string>& keep = {"PATH", "HOME", "TMPDIR", "LANG"});

// The environment of a service process for tests: this process's PATH and the like, the
// identity of unit 93001 of a BWL train with VED2 on, listening on 127.0.0.1:port, spool
// files in spool_dir.
std::map<std::string, std::string> ServiceEnv(int port, const std::string& spool_dir);

// A fresh temporary directory, removed with the object.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace testsupport
