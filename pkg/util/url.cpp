#include "pkg/util/url.h"

#include <boost/url.hpp>

namespace util {

std::string MaskURLPassword(const std::string& url) {
  auto parsed = boost::urls::parse_uri_reference(url);
  if (parsed) {
    boost::urls::url u(*parsed);
    if (u.has_password()) u.set_password("xxxxx");
    return std::string(u.buffer());
  }
  auto scheme = url.find("://");
  auto at = url.rfind('@');
  if (scheme != std::string::npos && at != std::string::npos && at > scheme + 3) {
    return url.substr(0, scheme + 3) + "xxxxx" + url.substr(at);
  }
  return url;
}

}  // namespace util
