/*
 * Joins both halves of ringing to a bed device: an outbox and sender for rings going out, and a
 * receiver with a journal and a native host, answered by FindingNativeDouble, for rings coming in.
 * The constructor routes ring and ringStop to the receiver and ringAck to the outbox. The sending
 * half can be torn down and rebuilt by itself over the same store, while the receiving half stays.
 * Await open() before ringing and close() at the end.
 */
#include "ulvoxen_app/finding/testing/finding_ring_bed.h"

#include <utility>

#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"
#include "ulvoxen_app/finding/native/finding_native_leases.h"
#include "ulvoxen_app/kernel/platform/platform_channels.h"
#include "ulvoxen_app/storage/files/storage_ownership.h"

namespace ulvox::finding::bed {

// Stands for the storage lock shared by the host and the receiver: held from construction, and
// once released it cannot be taken again.
class FindingRingBedParts::Ownership final : public StorageOwnership {
public:
    void release() override { m_held = false; }
    bool holdsLock() const override { return m_held; }

private:
    bool m_held = true;
};

FindingRingBedParts::FindingRingBedParts(FindingBedDevice& device)
    : m_device(device),
      m_channels(std::make_unique<PlatformChannels>()),
      m_native(std::make_unique<testing::FindingNativeDouble>(*m_channels)),
      m_ownership(std::make_shared<Ownership>()) {
    FindingNativeHost::Options options;
    options.platformSupported = true;
    m_host = FindingNativeHost::create(
        *m_channels, device.account(), [this](std::exception_ptr error) { m_device.reporter().report(error); },
        m_ownership, options);
    // Withdrawals reported by the native side complete at once and change no permission.
    m_host->bindNativeWithdrawals([](FindingNativeRevocation) -> QCoro::Task<void> { co_return; });
    m_journal = std::make_shared<FindingRingJournal>([] { return true; }, device.store(), device.account());
    m_receiver = std::make_unique<FindingRingReceiver>(
        [this](std::shared_ptr<FindingRingWork> work, FindingNativeCallback ended) {
            // The peer is read before work is moved into reserveRing below; a null work gives an
            // empty peer.
            FindingPresentation presentation{"Ring", work ? work->permission().peer() : "", "Stop", "Revoke", false};
            return m_host->reserveRing(std::move(work), std::move(presentation), std::move(ended), {});
        },
        m_journal, [this] { return m_host->available(); }, device.reporter(), device.permissions(), m_ownership);
    buildRinging();
    const auto toReceiver = [this](FindingContactPort port, FindingControl control) -> QCoro::Task<void> {
        // While unreachable the control is dropped but the send still ends normally, so the sender
        // sees neither an error nor an acknowledgement caused by it.
        if (!m_reachable) co_return;
        co_await m_receiver->receive(std::move(port), std::move(control));
    };
    device.route(FindingMethod::ring, toReceiver);
    device.route(FindingMethod::ringStop, toReceiver);
    // Reads m_outbox at the time of the call, so after restartRinging() acknowledgements reach the
    // new outbox without routing again.
    device.route(FindingMethod::ringAck, [this](FindingContactPort port, FindingControl control) -> QCoro::Task<void> {
        co_await m_outbox->acknowledge(std::move(port), std::move(control));
    });
}

// The routes capture this, so they must go before the object does; the device has to outlive these
// parts.
FindingRingBedParts::~FindingRingBedParts() {
    m_device.unroute(FindingMethod::ring);
    m_device.unroute(FindingMethod::ringStop);
    m_device.unroute(FindingMethod::ringAck);
}

// The sender works on a reference to the outbox, so the outbox is created first and closeRinging()
// destroys it last.
void FindingRingBedParts::buildRinging() {
    m_outbox = std::make_unique<FindingRingOutbox>([] { return true; }, m_device.store(), m_device.directory(),
                                                   m_device.clock(), m_device.account());
    m_sender = std::make_unique<FindingRingSender>(
        *m_outbox,
        [this](const std::string& peer) -> std::optional<FindingContactPort> { return m_device.portTo(peer); },
        [this](const QueuedFindingRing& ring) { return queuedCurrent(ring); }, m_device.reporter());
}

bool FindingRingBedParts::queuedCurrent(const QueuedFindingRing& ring) {
    // A stop stays valid whatever became of the permission, so that a ring already started can
    // still be ended after a withdrawal.
    if (ring.control.method() == FindingMethod::ringStop) return true;
    const auto remote = m_device.remote().forPeer(ring.peer);
    // A queued ring counts only under the exact permission it was made with: one queued at
    // revision 2 is stale once the peer's permission stands at 3, even if that one grants too.
    return remote && remote->grants() && remote->control().id() == ring.control.grant() &&
           remote->revision() == ring.control.revision();
}

// The outbox uses the device's store, so FindingBedDevice::open() comes first.
QCoro::Task<void> FindingRingBedParts::open() {
    const SharedResult<bool> claiming = m_host->initialize();
    if (!co_await claiming) throw StateError("Finding bed native host unclaimed");
    const SharedResult<void> loading = m_outbox->ready();
    co_await loading;
}

// The sender is closed before the outbox it uses, and both are destroyed only after the outbox has
// drained. Both pointers are null afterwards, so a second call needs buildRinging() in between.
QCoro::Task<void> FindingRingBedParts::closeRinging() {
    co_await m_sender->close();
    m_outbox->close();
    const SharedResult<void> draining = m_outbox->drained();
    co_await draining;
    m_sender.reset();
    m_outbox.reset();
}

QCoro::Task<void> FindingRingBedParts::restartRinging() {
    co_await closeRinging();
    buildRinging();
    const SharedResult<void> loading = m_outbox->ready();
    co_await loading;
    // The sender resumes only after the new outbox has loaded from the store.
    m_sender->resume();
}

QCoro::Task<void> FindingRingBedParts::idle() {
    // The sender is waited for first, since what it delivers can give the receiver new work. It is
    // null once ringing has been closed.
    if (m_sender) co_await m_sender->idle();
    co_await m_receiver->idle();
}

// Closes each part before the ones it relies on: the receiver before its journal and the host it
// reserves rings from.
QCoro::Task<void> FindingRingBedParts::close() {
    co_await closeRinging();
    co_await m_receiver->close();
    m_journal->close();
    const SharedResult<void> draining = m_journal->drained();
    co_await draining;
    co_await m_host->close();
}

QCoro::Task<QueuedFindingRing> FindingRingBedParts::ring(const std::string& peer) {
    const auto remote = m_device.remote().forPeer(peer);
    if (!remote || !remote->grants()) throw FeatureAdmissionCancelled();
    // The permission's id and revision go into the queued ring; queuedCurrent() later compares
    // them with the permission held then.
    auto ringing = m_outbox->ring(m_device.portTo(peer), [] { return true; }, remote->control().id(),
                                  remote->revision());
    co_return co_await ringing;
}

// Needs no granting permission, in line with queuedCurrent() accepting each ringStop.
QCoro::Task<std::optional<QueuedFindingRing>> FindingRingBedParts::stop(const QueuedFindingRing& ring) {
    auto stopping = m_outbox->stop(ring, m_device.portTo(ring.peer), [] { return true; });
    co_return co_await stopping;
}

}  // namespace ulvox::finding::bed
