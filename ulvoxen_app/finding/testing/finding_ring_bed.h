// The ringing parts of one bed device, wired as the finding runtime wires
// them: the native finding host over the in-memory native double, the ring
// journal and receiver of the rung side, and the outbox and sender of the
// ringing side, all over the device's own history. The device routes
// "ring" and "ringStop" to the receiver and "ringAck" to the outbox.
// restartRinging() builds the outbox and the sender again over the same
// history, as a restart of the runtime does.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <QCoroTask>

#include "ulvoxen_app/finding/native/finding_native_host.h"
#include "ulvoxen_app/finding/ring/finding_ring_outbox.h"
#include "ulvoxen_app/finding/ring/finding_ring_receiver.h"
#include "ulvoxen_app/finding/ring/finding_ring_sender.h"
#include "ulvoxen_app/finding/testing/finding_bed.h"
#include "ulvoxen_app/finding/testing/finding_native_double.h"

namespace ulvox {
class PlatformChannels;
}

namespace ulvox::finding::bed {

class FindingRingBedParts {
public:
    explicit FindingRingBedParts(FindingBedDevice& device);
    ~FindingRingBedParts();
    FindingRingBedParts(const FindingRingBedParts&) = delete;
    FindingRingBedParts& operator=(const FindingRingBedParts&) = delete;

    // Claims the native host and loads the outbox; after the device opened.
    QCoro::Task<void> open();
    // Before the device closes.
    QCoro::Task<void> close();
    QCoro::Task<void> restartRinging();
    // While off, ring commands that reach this device are lost on the way.
    void setReachable(bool reachable) { m_reachable = reachable; }
    // Waits for this device's sends and the receiver's background work.
    QCoro::Task<void> idle();

    // Rings the contact under the permission it announced to this device.
    QCoro::Task<QueuedFindingRing> ring(const std::string& peer);
    QCoro::Task<std::optional<QueuedFindingRing>> stop(const QueuedFindingRing& ring);

    testing::FindingNativeDouble& native() { return *m_native; }
    FindingNativeHost& host() { return *m_host; }
    FindingRingJournal& journal() { return *m_journal; }
    FindingRingReceiver& receiver() { return *m_receiver; }
    FindingRingOutbox& outbox() { return *m_outbox; }
    FindingRingSender& sender() { return *m_sender; }

private:
    class Ownership;

    void buildRinging();
    QCoro::Task<void> closeRinging();
    bool queuedCurrent(const QueuedFindingRing& ring);

    FindingBedDevice& m_device;
    std::unique_ptr<PlatformChannels> m_channels;
    std::unique_ptr<testing::FindingNativeDouble> m_native;
    std::shared_ptr<Ownership> m_ownership;
    std::shared_ptr<FindingNativeHost> m_host;
    std::shared_ptr<FindingRingJournal> m_journal;
    std::unique_ptr<FindingRingReceiver> m_receiver;
    std::unique_ptr<FindingRingOutbox> m_outbox;
    std::unique_ptr<FindingRingSender> m_sender;
    bool m_reachable = true;
};

}  // namespace ulvox::finding::bed
