#pragma once

#include <map>
#include <string>
#include <vector>

namespace testsupport {

struct HttpResponse {
  int status = 0;  // 0 when the exchange failed
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string error;
  std::string Header(const std::string& name) const;  // first value, case-insensitive
  std::vector<std::string> HeaderValues(const std::string& name) const;
};

// One HTTP/1.1 exchange on a fresh connection to 127.0.0.1:port (Connection: close).
HttpResponse HttpDo(int port, const std::string& method, const std::string& target, const std::string& body = "",
                    const std::map<std::string, std::string>& headers = {}, int timeout_ms = 10000);

}  // namespace testsupport
