// What the application core asks of the transport service: its start after
// a wake, the ways a service graph's transport is shut down when the graph
// goes to sleep or is replaced, and, of its features, the holds and clearings that an erasure of
// all history runs through and whether the private groups are there to be
// cleared. The graph registers the transport service's binding to it.
#pragma once

#include <functional>

#include <QCoroFwd>

namespace ulvox {

class TransportService {
public:
    // The rest of an erasure, run inside a hold.
    using ErasureBody = std::function<QCoro::Task<void>()>;

    virtual ~TransportService() = default;

    // Brings up the radios for a user who may communicate; nothing while
    // started or for a user who may not.
    virtual QCoro::Task<void> start() = 0;
    // Disposes the transport once; later calls wait for that same disposal.
    virtual QCoro::Task<void> shutdown() = 0;
    // shutdown(), then fails with the failure the transport recorded while
    // handing its state over to another profile, if any.
    virtual QCoro::Task<void> shutdownForProfileMigration() = 0;
    // StateError "Transport must be shut down" before shutdown() was ever
    // started; otherwise completes when the shutdown and every pending write
    // of the identity have ended.
    virtual QCoro::Task<void> settleIdentityStorage() = 0;

    // Counts a running erasure of private-room history and runs `body`
    // inside the private-room service's own erasure hold when that service
    // exists (else directly); the body's failure comes out of it.
    virtual QCoro::Task<void> duringPrivateRoomHistoryErasure(ErasureBody body) = 0;
    // Clears the public-area history, through the area-voice endpoint's erase
    // hook when one is attached.
    virtual QCoro::Task<void> clearAreaHistory() = 0;

    // Whether the private groups are available now (the group engine runs).
    virtual bool groupsReady() const = 0;
    // Erases every group's posts and queued content in one change of the
    // group engine; only while groupsReady(). Fails while the engine holds
    // records it could not restore, which the erasure must not drop.
    virtual QCoro::Task<void> clearGroupHistory() = 0;
};

}  // namespace ulvox
