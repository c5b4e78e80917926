/*
 * Starts and watches child processes for tests and reads their figures from /proc. A Process sends
 * the child's output to two temporary files, which the text waits read again and again through the
 * polling WaitFor. Its end is collected once by Wait and kept in status_, on which Signal, Running
 * and the destructor rely. The other functions build environments for children and provide a
 * temporary directory.
 */
#include "test/support/process.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace testsupport {

namespace {
std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// mkstemp creates the file and writes its name over the X's. The file stays, which is why the
// child can open it without O_CREAT.
std::string TempName(const char* tag) {
  std::string tmpl = std::filesystem::temp_directory_path().string() + "/vantrel-" + tag + "-XXXXXX";
  int fd = mkstemp(tmpl.data());
  if (fd < 0) throw std::runtime_error("mkstemp failed");
  close(fd);
  return tmpl;
}

// Tests every 20 ms and once more after the deadline, so a time-out of 0 still tests exactly once.
bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return pred();
}
}  // namespace

Process::Process(const std::string& path, const std::vector<std::string>& args,
                 const std::map<std::string, std::string>& env) {
  out_path_ = TempName("out");
  err_path_ = TempName("err");
  std::vector<std::string> argv_s{path};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<std::string> env_s;
  for (const auto& [k, v] : env) env_s.push_back(k + "=" + v);
  // These point into argv_s and env_s, which must be complete by now: a later push_back could move
  // the strings.
  std::vector<char*> argv, envp;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);
  // The arrays are built before the fork because a child forked from a threaded process should
  // only make async-signal-safe calls until execve.
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    int out = open(out_path_.c_str(), O_WRONLY | O_TRUNC);
    int err = open(err_path_.c_str(), O_WRONLY | O_TRUNC);
    int in = open("/dev/null", O_RDONLY);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    // Signals blocked or ignored by the test runner must not leak into the child.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    execve(path.c_str(), argv.data(), envp.data());
    // Reached only when execve fails; Wait then gives 127. _exit skips the exit handlers and
    // buffers copied from the test process.
    _exit(127);
  }
}

Process::~Process() {
  // Without a status the child has not been reaped, so the pid is still its own. The waitpid after
  // the kill leaves no zombie.
  if (!status_ && pid_ > 0) {
    kill(pid_, SIGKILL);
    int st;
    waitpid(pid_, &st, 0);
  }
  unlink(out_path_.c_str());
  unlink(err_path_.c_str());
}

void Process::Signal(int sig) {
  // Once reaped, the pid may belong to another process, so nothing is sent.
  if (!status_) kill(pid_, sig);
}

std::optional<int> Process::Wait(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  WaitFor(
      [&] {
        int st;
        pid_t r = waitpid(pid_, &st, WNOHANG);
        if (r == pid_) {
          // Kept because a child can be reaped only once. Exit code 3 gives 3, death by SIGKILL
          // (9) gives 137.
          status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
          return true;
        }
        return false;
      },
      timeout);
  return status_;
}

bool Process::Running() { return !Wait(std::chrono::milliseconds(0)).has_value(); }

std::string Process::Stderr() const { return ReadFile(err_path_); }
std::string Process::Stdout() const { return ReadFile(out_path_); }

bool Process::WaitForStderr(const std::string& text, std::chrono::milliseconds timeout) const {
  // Searches the whole file each time, so text written before the call counts too.
  return WaitFor([&] { return Stderr().find(text) != std::string::npos; }, timeout);
}

bool Process::WaitForStdout(const std::string& text, std::chrono::milliseconds timeout) const {
  return WaitFor([&] { return Stdout().find(text) != std::string::npos; }, timeout);
}

long StatusField(pid_t pid, const std::string& name) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  const std::string key = name + ":";
  std::string line;
  while (std::getline(f, line)) {
    // The colon in the key rules out longer field names. From "VmRSS:   1234 kB" stol skips the
    // blanks and stops at the unit, giving 1234.
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(key.size()));
  }
  return -1;
}

long OpenDescriptors(pid_t pid) {
  std::error_code ec;
  std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec);
  if (ec) return -1;
  long n = 0;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return -1;
    ++n;
  }
  return n;
}

ProcessFigures FiguresOf(pid_t pid) {
  // Three separate reads, so the figures of a busy process need not belong to one instant.
  return {StatusField(pid, "Threads"), StatusField(pid, "VmRSS"), OpenDescriptors(pid)};
}

bool ResetPeakResident(pid_t pid) {
  std::ofstream f("/proc/" + std::to_string(pid) + "/clear_refs");
  f << "5";
  // Pushes the write to the kernel now, so that a refusal shows in the stream's state below.
  f.flush();
  return static_cast<bool>(f);
}

std::map<std::string, std::string> InheritedEnv(const std::vector<std::string>& keep) {
  std::map<std::string, std::string> out;
  for (const auto& k : keep) {
    // An unset variable is left out, while one set to nothing is passed on empty.
    if (const char* v = std::getenv(k.c_str())) out[k] = v;
  }
  return out;
}

std::map<std::string, std::string> ServiceEnv(int port, const std::string& spool_dir) {
  // Comes first, so the settings below win over inherited ones of the same name.
  auto env = InheritedEnv();
  env["ULVO_VTU_NR"] = "93001";
  env["ULVO_VTU_TYPE"] = "BWL 12";
  env["ULVO_VTU_ZQX_TYPE"] = "BWL";
  env["ULVO_VTU_VED2"] = "YES";
  env["VED2_VTC_HOST"] = "127.0.0.1";
  env["VED2_VTC_PORT"] = std::to_string(port);
  env["METRICS_SPOOLDIRECTORY"] = spool_dir;
  // The process is ended with _Exit while threads run; what they hold is not a leak.
  env["ASAN_OPTIONS"] = "detect_leaks=0";
  return env;
}

TempDir::TempDir() {
  std::string tmpl = std::filesystem::temp_directory_path().string() + "/vantrel-test-XXXXXX";
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  // Taking an error code keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

}  // namespace testsupport
