#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/context.h"
#include "util/error.h"
#include "util/text.h"

namespace util {

// HTTP header fields, names compared without regard to case, order kept.
class Headers {
 public:
  // The first value of name, or "".
  std::string Get(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Replaces every value of name.
  void Set(std::string_view name, std::string value);
  void Add(std::string_view name, std::string value);
  void Del(std::string_view name);
  const std::vector<std::pair<std::string, std::string>>& All() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

// One HTTP request as handlers see it. The body has been read whole.
struct Request {
  std::string method;
  std::string target;  // as received: path and query
  std::string path;    // decoded path
  std::string query;   // raw query, without "?"
  Headers headers;
  std::string body;
  std::string remote_addr;
  ContextPtr ctx = Background();
};

// Where a handler writes its answer. The first WriteHeader wins; Write without one means 200;
// writing nothing at all means 200 with an empty body.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual Headers& Header() = 0;
  virtual void WriteHeader(int status) = 0;
  virtual Error Write(std::string_view data) = 0;
  // The status written so far, 0 when none.
  virtual int Status() const = 0;
};

using Handler = std::function<void(ResponseWriter&, Request&)>;
using Middleware = std::function<Handler(Handler)>;

// Keeps the answer in memory; used by tests and by anything that must look at an answer
// before it is sent.
class RecordingResponseWriter : public ResponseWriter {
 public:
  Headers& Header() override { return headers_; }
  void WriteHeader(int status) override;
  Error Write(std::string_view data) override;
  int Status() const override { return status_; }
  // The status as the client sees it: 200 when nothing was written.
  int Code() const { return status_ == 0 ? 200 : status_; }
  const std::string& Body() const { return body_; }
  const Headers& Header() const { return headers_; }

 private:
  Headers headers_;
  int status_ = 0;
  std::string body_;
};

}  // namespace util
