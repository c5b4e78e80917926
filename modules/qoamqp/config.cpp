#include <boost/url.hpp>
#include <fmt/format.h>

#include "modules/qoamqp/qoamqp.h"
#include "pkg/util/text.h"

namespace qoamqp {

bool AuthenticationType::Valid() const {
  return *this == AuthenticationNone || *this == AuthenticationSASL || *this == AuthenticationAzureSB ||
         *this == AuthenticationAnonymous;
}

util::Error Config::Validate() const {
  if (Url.empty()) return util::Error::New("missing url parameter");
  auto parsed = boost::urls::parse_uri_reference(Url);
  if (!parsed) return util::Error::New("invalid url");
  const std::string scheme = util::ToLowerASCII(parsed->scheme());
  if (scheme != "amqp" && scheme != "amqps") return util::Error::New(fmt::format("unsupported url scheme {}", scheme));
  if (!Authentication.Valid()) {
    return util::Error::New(fmt::format("unsupported authentication method {}", Authentication.String()));
  }
  return {};
}

}  // namespace qoamqp
