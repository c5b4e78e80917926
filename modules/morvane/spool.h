#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include <sys/types.h>

#include "modules/morvane/metric.h"
#include "pkg/util/error.h"
#include "pkg/util/time.h"

namespace morvane {

extern const util::Error ErrWriteLine;  // "failed to write line to spool file"

// The system calls of the spool writing that tests replace to provoke failures.
struct FileOps {
  std::function<ssize_t(int fd, const void* buf, size_t n)> write;
  // Only the first move of a temporary file goes through this; the copy path renames its
  // staging file with the real call.
  std::function<int(const char* from, const char* to)> rename;

  static FileOps Default();
};

// TMPDIR, or "/tmp" when it is unset or empty.
std::string tempDirectory();

// An exclusively created file (mode 0600) in the temporary directory, named name followed by
// a random decimal number. Returns the open descriptor and its path, or -1 and an error.
std::pair<int, std::string> createTempFile(const std::string& name, util::Error& err);

// Writes line and a line feed; ErrWriteLine when any part is not written.
util::Error writeLine(int fd, std::string_view line, const FileOps& ops = FileOps::Default());
// Every line of the entry; the first error ends the loop.
util::Error writeLines(int fd, Lineable& entry, const FileOps& ops = FileOps::Default());
// Every line of the entry behind the time stamp of now.
util::Error writeLinesWithTime(int fd, Lineable& entry, const util::Time& now,
                               const FileOps& ops = FileOps::Default());

// The local time as "YYYY-MM-DD hh:mm:ss", without fractions or zone.
std::string getMorvaneTimestamp(const util::Time& t);
// The time stamp of t, a blank and the line.
std::string timestampLine(std::string_view line, const util::Time& t);

// Renames src onto dst; when that fails, copies src into a hidden staging file next to dst
// (with dst's mode and owner when it exists) and renames that onto dst, then removes src.
// On failure dst is left as it was and the staging file is removed; src stays for the caller.
util::Error moveOrCopyFile(const std::string& src, const std::string& dst, const FileOps& ops = FileOps::Default());
// The copy path of moveOrCopyFile alone.
util::Error copyFileInto(const std::string& src, const std::string& dst, const FileOps& ops = FileOps::Default());

}  // namespace morvane
