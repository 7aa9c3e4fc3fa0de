// What the home shell takes of the transport service itself, besides the
// people screens' port: its start, where the graph binds no application
// transport port, and the Bluetooth start it waits out before its prompts.
// The composition root registers the transport service's binding to it
// beside the service.
#pragma once

#include <QCoroFwd>

namespace ulvox {

namespace transport {
class TransportStart;
}  // namespace transport

class HomeShellTransport {
public:
    virtual ~HomeShellTransport() = default;

    virtual QCoro::Task<void> start() = 0;
    virtual transport::TransportStart& radioStart() const = 0;
};

}  // namespace ulvox
