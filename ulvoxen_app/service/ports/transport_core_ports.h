// What the application shell asks of the transport service core: the ways
// a service graph's transport is shut down when the graph goes to sleep or
// is replaced. The transport service itself implements this interface.
#pragma once

#include <QCoroFwd>

namespace ulvox {

class TransportService {
public:
    virtual ~TransportService() = default;

    // Disposes the transport once; later calls wait for that same disposal.
    virtual QCoro::Task<void> shutdown() = 0;
    // shutdown(), then fails with the failure the transport recorded while
    // handing its state over to another profile, if any.
    virtual QCoro::Task<void> shutdownForProfileMigration() = 0;
    // StateError "Transport must be shut down" before shutdown() was ever
    // started; otherwise completes when the shutdown and every pending write
    // of the identity have ended.
    virtual QCoro::Task<void> settleIdentityStorage() = 0;
};

}  // namespace ulvox
