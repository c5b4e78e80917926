#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "modules/qoamqp/qoamqp.h"

namespace qoamqp {

// A connection for the tests of its users: it keeps every message sent, with its address,
// and fails the sends to the addresses in failing with failure. Used from the test's own thread only.
class RecordingConnection : public Connection {
 public:
  util::Error AcceptMessage(const util::ContextPtr&, const std::string&, const MessagePtr&) override { return {}; }
  void Close() override {}
  std::pair<MessagePtr, util::Error> Receive(const util::ContextPtr&, const std::string&,
                                             const std::string&) override {
    return {nullptr, {}};
  }
  util::Error Send(const util::ContextPtr&, const std::string& address, const MessagePtr& msg) override {
    sent.emplace_back(address, msg);
    for (const auto& f : failing) {
      if (f == address) return failure;
    }
    return {};
  }

  std::vector<std::pair<std::string, MessagePtr>> sent;
  std::vector<std::string> failing;
  // What a failing send returns.
  util::Error failure = util::Error::New("no connection established with AMQP server");
};

}  // namespace qoamqp
