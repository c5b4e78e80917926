/*
 * Writes log-like entries into spool files and moves finished files to their destination.
 * createTempFile hands out an open descriptor that the caller has to close, the line writers
 * append to it through writeAll, and moveOrCopyFile then puts the file in place. A plain rename is
 * tried first; copyFileInto is the fallback and ends in a rename of its own. Failures travel back
 * as util::Error values, where an empty one means success.
 */
#include "modules/morvane/spool.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <random>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

namespace morvane {

const util::Error ErrWriteLine = util::Error::New("failed to write line to spool file");

namespace {

uint32_t randomNumber() {
  // One generator per thread, seeded on first use, so concurrent callers need no lock.
  thread_local std::mt19937 gen(std::random_device{}());
  return gen();
}

util::Error errnoError(std::string_view what, const std::string& path, int err) {
  return util::Error::New(fmt::format("{} {}: {}", what, path, std::strerror(err)));
}

util::Error writeAll(int fd, const char* data, size_t n, const FileOps& ops) {
  while (n > 0) {
    ssize_t w = ops.write(fd, data, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return ErrWriteLine;
    }
    // A result of 0 would leave n unchanged and repeat the loop forever, so it counts as a
    // failure.
    if (w == 0) return ErrWriteLine;
    // A short write is continued: if 4 of 10 bytes were taken, the next round starts at byte 4
    // with 6 left.
    data += w;
    n -= static_cast<size_t>(w);
  }
  return {};
}

}  // namespace

FileOps FileOps::Default() {
  return FileOps{[](int fd, const void* buf, size_t n) { return ::write(fd, buf, n); },
                 [](const char* from, const char* to) { return ::rename(from, to); }};
}

std::string tempDirectory() {
  const char* d = std::getenv("TMPDIR");
  if (d == nullptr || *d == '\0') return "/tmp";
  return d;
}

std::pair<int, std::string> createTempFile(const std::string& name, util::Error& err) {
  const std::string dir = tempDirectory();
  int lastErr = 0;
  for (int attempt = 0; attempt < 10000; ++attempt) {
    std::string path = (std::filesystem::path(dir) / (name + std::to_string(randomNumber()))).string();
    // O_EXCL makes open fail with EEXIST on a name already in use, so an existing file is never
    // opened or truncated.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      err = {};
      return {fd, path};
    }
    lastErr = errno;
    // Only a name collision is worth another random number; a missing directory or lacking
    // permission would fail the same way each time.
    if (lastErr != EEXIST) break;
  }
  err = errnoError("cannot create temporary file in", dir, lastErr);
  return {-1, ""};
}

util::Error writeLine(int fd, std::string_view line, const FileOps& ops) {
  // Line and line feed share one buffer so that they normally reach the file in a single write.
  std::string buf;
  buf.reserve(line.size() + 1);
  buf.append(line);
  buf.push_back('\n');
  return writeAll(fd, buf.data(), buf.size(), ops);
}

util::Error writeLines(int fd, Lineable& entry, const FileOps& ops) {
  for (const auto& l : entry.getLines()) {
    if (auto err = writeLine(fd, l, ops)) return err;
  }
  return {};
}

util::Error writeLinesWithTime(int fd, Lineable& entry, const util::Time& now, const FileOps& ops) {
  for (const auto& l : entry.getLines()) {
    if (auto err = writeLine(fd, timestampLine(l, now), ops)) return err;
  }
  return {};
}

std::string getMorvaneTimestamp(const util::Time& t) {
  std::time_t secs = static_cast<std::time_t>(t.sec);
  std::tm tm{};
  if (localtime_r(&secs, &tm) == nullptr) return "";
  char buf[64];
  // strftime returns 0 when the text does not fit, and the buffer contents are then unspecified.
  if (std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm) == 0) return "";
  return buf;
}

std::string timestampLine(std::string_view line, const util::Time& t) {
  return fmt::format("{} {}", getMorvaneTimestamp(t), line);
}

util::Error copyFileInto(const std::string& src, const std::string& dst, const FileOps& ops) {
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return errnoError("cannot open", src, errno);

  std::filesystem::path dstPath(dst);
  struct stat old {};
  const bool exists = ::stat(dst.c_str(), &old) == 0;
  std::string staging;
  int out = -1;
  int lastErr = 0;
  for (int attempt = 0; attempt < 100 && out < 0; ++attempt) {
    // Staging in the directory of dst keeps the final rename within one directory, where it can
    // replace dst in a single step.
    staging = (dstPath.parent_path() / fmt::format(".{}.{}", dstPath.filename().string(), randomNumber())).string();
    // The umask narrows 0666, which gives a new dst its mode; the mode of an existing dst is set
    // explicitly below.
    out = ::open(staging.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (out < 0) {
      lastErr = errno;
      if (lastErr != EEXIST) break;
    }
  }
  if (out < 0) {
    ::close(in);
    return errnoError("cannot create", staging, lastErr);
  }

  util::Error err;
  if (exists) {
    // The spool file keeps its mode; its owner too where the process may give files away.
    if (::fchmod(out, old.st_mode & 07777) != 0) err = errnoError("cannot set mode of", staging, errno);
    if (!err && (old.st_uid != ::geteuid() || old.st_gid != ::getegid())) {
      if (::fchown(out, old.st_uid, old.st_gid) != 0 && errno != EPERM) err = errnoError("cannot chown", staging, errno);
    }
  }
  char buf[1 << 16];
  // Skipped entirely when setting mode or owner failed, and left as soon as writeAll reports an
  // error.
  while (!err) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errnoError("cannot read", src, errno);
      break;
    }
    if (n == 0) break;
    err = writeAll(out, buf, static_cast<size_t>(n), ops);
  }
  // close can report a delayed write error, so it is checked before the rename; an earlier error
  // takes precedence.
  if (::close(out) != 0 && !err) err = errnoError("cannot close", staging, errno);
  ::close(in);
  if (!err && ::rename(staging.c_str(), dst.c_str()) != 0) err = errnoError("cannot rename onto", dst, errno);
  if (err) {
    ::unlink(staging.c_str());
    return err;
  }
  ::unlink(src.c_str());
  return {};
}

util::Error moveOrCopyFile(const std::string& src, const std::string& dst, const FileOps& ops) {
  // The cause of the failure is not examined. A typical one is EXDEV, when the temporary directory
  // lies on another file system.
  if (ops.rename(src.c_str(), dst.c_str()) == 0) return {};
  return copyFileInto(src, dst, ops);
}

}  // namespace morvane
