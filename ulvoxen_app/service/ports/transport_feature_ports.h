// What the application core asks of the transport service's features: the
// holds and clearings that an erasure of all history runs through, and
// whether the private groups are there to be cleared.
#pragma once

#include <functional>

#include <QCoroFwd>

namespace ulvox {

class PrivateGroupEngine;

class TransportService {
public:
    // The rest of an erasure, run inside a hold.
    using ErasureBody = std::function<QCoro::Task<void>()>;

    virtual ~TransportService() = default;

    // Counts a running erasure of private-room history and runs `body`
    // inside the private-room service's own erasure hold when that service
    // exists (else directly); the body's failure comes out of it.
    virtual QCoro::Task<void> duringPrivateRoomHistoryErasure(ErasureBody body) = 0;
    // Clears the public-area history, through the area-voice endpoint's erase
    // hook when one is attached.
    virtual QCoro::Task<void> clearAreaHistory() = 0;

    // Whether the private groups are available now (the group engine runs).
    virtual bool groupsReady() const = 0;
    // The group engine the transport built; only while groupsReady().
    virtual PrivateGroupEngine& groupEngine() = 0;
};

}  // namespace ulvox
