// What the live videos bound to a transport service take of its life: a
// hosted video ends when the interface leaves the foreground.
#pragma once

#include <functional>

#include <QCoroFwd>

namespace ulvox::transport {

class TransportService;

// Chains onto the service's step for leaving the foreground, after the
// steps before it: while `hosting` holds, `stop` runs as the service's owned
// work. Both must stay callable for as long as the service.
void stopWhenBackgrounded(TransportService& service, std::function<bool()> hosting,
                          std::function<QCoro::Task<void>()> stop);

}  // namespace ulvox::transport
