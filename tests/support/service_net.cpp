// Opening and checking a suite's service network (service_net.h).
#include "support/service_net.h"

#include <utility>

void ServiceNetSetup::Open(const TestNet& net, const PrepareServiceNet& prepare) {
  // The old destination must go before a new one opens: it holds the same port, and its destructor
  // deletes the table by a name both share.
  destination_.reset();
  // An empty `prepare` counts as success.
  status_ = prepare ? prepare(net) : Status::Ok();
  if (!status_.ok()) return;
  Result<std::unique_ptr<ServiceDestination>> opened = ServiceDestination::Open(net);
  if (!opened.ok()) {
    status_ = opened.error();
    return;
  }
  destination_ = std::move(opened.value());
}

testing::AssertionResult ServiceNetSetup::Ready() const {
  if (status_.ok()) return testing::AssertionSuccess();
  return testing::AssertionFailure() << status_.message();
}
