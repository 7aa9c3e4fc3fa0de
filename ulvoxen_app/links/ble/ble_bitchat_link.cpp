// Bitchat links, their write scopes and the queue that yields to own mesh
// writes; the transport's side (reservations, preemptions, the radio's
// retirement) is in ble_mesh_bitchat.cpp.
#include "ulvoxen_app/links/ble/ble_bitchat_link.h"

#include <utility>
#include <vector>

#include <QCoroTask>

#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/links/ble/ble_mesh_transport.h"
#include "ulvoxen_app/links/ble/ble_send_queue.h"

namespace ulvox {

// Passes Bitchat writes through a scheduler that yields to own mesh writes, and ties each link to
// the transport's record of it. A link hands a write to its scope, which tracks it and gives it to
// the queue's scheduler; the scheduler's wait hook parks while own writes are pending. A link
// opens once through start. Closing retires it, waits for the opening to end, releases the
// connection, drains running writes and then removes the link from the transport. The queue closes
// with its last scope.
BitchatWriteScope::BitchatWriteScope(std::shared_ptr<BitchatSendQueue> queue) : m_queue(std::move(queue)) {}

namespace {

// One Bitchat write, entered among the scope's writes in flight while it runs.
QCoro::Task<void> bitchatTrackedWrite(std::shared_ptr<std::map<std::uint64_t, SharedResult<void>>> inFlight,
                                      std::uint64_t id, BitchatWriteOperation operation) {
    SharedResult<void> done;
    inFlight->emplace(id, done);
    try {
        auto writing = operation();
        co_await writing;
    } catch (...) {
        // The result completes even when the write failed, since a closing scope waits only for
        // the write to end; the failure itself goes to the sender. The entry is erased first, so
        // closeSteps does not find it again when it wakes.
        inFlight->erase(id);
        done.complete();
        throw;
    }
    inFlight->erase(id);
    done.complete();
}

}  // namespace

// A write enters m_inFlight only when the scheduler runs it, so close waits for running writes and
// not for queued ones. The closure shares the map, not the scope, and so may outlive the scope.
BitchatWriteOperation BitchatWriteScope::tracked(BitchatWriteOperation operation) {
    const auto id = m_nextWrite++;
    return [inFlight = m_inFlight, id, operation = std::move(operation)]() {
        return bitchatTrackedWrite(inFlight, id, operation);
    };
}

QCoro::Task<void> BitchatWriteScope::send(std::int64_t bytes, TransmissionPriority priority,
                                          BitchatWriteOperation operation) {
    auto queue = m_queue;
    auto sent = queue->scheduler().send(bytes, priority, tracked(std::move(operation)), TransmissionDomain::bitchat,
                                        m_scope);
    co_await sent;
}

QCoro::Task<bool> BitchatWriteScope::trySend(std::int64_t bytes, TransmissionPriority priority,
                                             BitchatWriteOperation operation) {
    auto queue = m_queue;
    auto admitted = queue->scheduler().trySend(bytes, priority, m_scope, tracked(std::move(operation)));
    // False stands for a refusal only; an admitted write that fails throws.
    if (!admitted) co_return false;
    auto result = *admitted;
    co_await result;
    co_return true;
}

void BitchatWriteScope::retire() { m_scope->retire(); }

SharedResult<void> BitchatWriteScope::close() {
    if (!m_closing) m_closing = SharedResult<void>::fromTask(closeSteps());
    return *m_closing;
}

QCoro::Task<void> BitchatWriteScope::closeSteps() {
    auto self = shared_from_this();
    retire();
    // The map changes while this waits, so each round copies the first result and then looks
    // again: with writes 3 and 4 running, it waits for 3, then for 4 if that is still there.
    while (!m_inFlight->empty()) {
        auto waiting = m_inFlight->begin()->second;
        co_await waiting;
    }
    m_queue->release(this);
}

BitchatSendQueue::BitchatSendQueue(BleMeshTransport& transport, std::function<void(BitchatSendQueue&)> onClosed)
    : m_transport(transport),
      m_transportAlive(transport.m_alive),
      m_onClosed(std::move(onClosed)),
      m_scheduler(BleSendQueue::kBudget, BleSendQueue::kReservation, [this] { return waitForPrincipal(); }) {
    m_listener = m_transport.addWritePriorityListener([this] { wake(); });
}

BitchatSendQueue::~BitchatSendQueue() {
    // m_transport is a plain reference; the weak pointer tells whether it may still be used. A
    // zero m_listener means release has already removed the listener.
    if (m_listener != 0 && !m_transportAlive.expired()) m_transport.removeWritePriorityListener(m_listener);
}

std::shared_ptr<BitchatWriteScope> BitchatSendQueue::open() {
    if (m_closed) throw StateError(kOriginalForeignQueueClosed);
    auto scope = std::make_shared<BitchatWriteScope>(shared_from_this());
    m_scopes.insert(scope.get());
    return scope;
}

// The last scope out closes the queue for good; a scope released twice is ignored. m_closed is set
// before wake, so that a parked waitForPrincipal leaves its loop instead of parking again.
void BitchatSendQueue::release(BitchatWriteScope* scope) {
    if (m_scopes.erase(scope) == 0 || !m_scopes.empty()) return;
    m_closed = true;
    if (m_listener != 0 && !m_transportAlive.expired()) m_transport.removeWritePriorityListener(m_listener);
    m_listener = 0;
    wake();
    m_scheduler.close();
    if (m_onClosed) m_onClosed(*this);
}

void BitchatSendQueue::wake() {
    if (m_principalWait && !m_principalWait->isFinished()) m_principalWait->complete();
}

QCoro::Task<void> BitchatSendQueue::waitForPrincipal() {
    auto self = shared_from_this();
    // The transport's life is tested before m_transport is used. Waking only means look again:
    // each round parks on a fresh result, since a completed one would no longer hold it back.
    while (!m_closed && !m_transportAlive.expired() && m_transport.hasPendingUlvoxWrites()) {
        SharedResult<void> parked;
        m_principalWait = parked;
        try {
            co_await parked;
        } catch (...) {
            m_principalWait.reset();
            throw;
        }
        m_principalWait.reset();
    }
}

BleBitchatLink::BleBitchatLink(BleMeshTransport& transport, std::function<bool()> current, std::string device,
                               std::function<QCoro::Task<void>()> release, std::function<QCoro::Task<void>()> open,
                               BleRole role)
    : m_transport(transport),
      m_current(std::move(current)),
      m_device(std::move(device)),
      m_release(std::move(release)),
      m_open(std::move(open)),
      m_role(role) {}

bool BleBitchatLink::owned() const {
    if (m_transport.isDisposed() || !m_transport.isStarted()) return false;
    for (const auto& [key, link] : m_transport.m_bitchatLinks) {
        if (link.get() == this) return true;
    }
    return false;
}

// m_checking answers no to a call that the owner's predicate makes back into this method, without
// retiring the link. owned is asked again afterwards because the predicate may have made the
// transport drop the link. Any other no is final.
bool BleBitchatLink::current() {
    if (m_retired || m_checking) return false;
    m_checking = true;
    bool wanted = false;
    if (owned()) {
        try {
            wanted = m_current && m_current();
        } catch (...) {
            wanted = false;
        }
        wanted = wanted && owned();
    }
    m_checking = false;
    if (!wanted) retire();
    return wanted;
}

void BleBitchatLink::retire() {
    m_retired = true;
    if (m_writes) m_writes->retire();
}

void BleBitchatLink::start() {
    if (m_started) return;
    m_started = true;
    SharedResult<void>::fromTask(startSteps());
}

QCoro::Task<void> BleBitchatLink::startSteps() {
    auto self = shared_from_this();
    try {
        if (!current()) throw StateError(kForeignBlePurposeRetired);
        auto opening = m_open();
        co_await opening;
    } catch (...) {
        const auto error = std::current_exception();
        // Only BitchatGattUnavailable on a central link still held earns the device a back-off;
        // other failures just reach the waiters below.
        if (m_role == BleRole::central && !m_retired && owned()) {
            try {
                std::rethrow_exception(error);
            } catch (const BitchatGattUnavailable&) {
                m_transport.recordBackoff(m_device, true);
            } catch (...) {
            }
        }
        retire();
        // Settled before close, whose steps wait for the opening to end.
        m_openingDone.fail(error);
        m_whenReady.fail(error);
        (void)close();
        co_return;
    }
    m_openingDone.complete();
    if (current()) {
        if (m_role == BleRole::central) {
            if (m_transport.m_foreignBackoffs.erase(m_device) > 0) m_transport.m_foreignBackoffOrder.remove(m_device);
        }
        m_connected = true;
        m_whenReady.complete();
    } else {
        m_whenReady.fail(std::make_exception_ptr(StateError(kForeignBleOpeningRetired)));
        (void)close();
    }
}

QCoro::Task<void> BleBitchatLink::write(std::int64_t bytes, BitchatWriteOperation operation,
                                        TransmissionPriority priority) {
    auto self = shared_from_this();
    if (!m_connected || !current()) throw StateError(kForeignBleWriteTargetRetired);
    auto writes = m_writes;
    {
        auto awaited = writes->send(bytes, priority, std::move(operation));
        co_await awaited;
    }
}

QCoro::Task<bool> BleBitchatLink::tryWrite(std::int64_t bytes, BitchatWriteOperation operation,
                                           TransmissionPriority priority) {
    auto self = shared_from_this();
    if (!m_connected || !current()) co_return false;
    auto writes = m_writes;
    auto trying = writes->trySend(bytes, priority, std::move(operation));
    const bool written = co_await trying;
    co_return written;
}

void BleBitchatLink::observeBitchatAnnouncement(bool ownPeer) {
    if (!m_connected || !current()) return;
    // Once false, the answer stays false: the second test asks whether there is an answer yet, so
    // the announcements true, false, true leave false.
    if (!ownPeer) {
        m_ownPeer = false;
    } else if (!m_ownPeer) {
        m_ownPeer = true;
    }
}

SharedResult<void> BleBitchatLink::close() {
    if (m_closing) return *m_closing;
    return beginClose();
}

// close keeps returning a failed outcome; this starts the steps over once they have failed.
SharedResult<void> BleBitchatLink::retryClose() {
    if (m_closing && !m_closeFailed) return *m_closing;
    return beginClose();
}

SharedResult<void> BleBitchatLink::beginClose() {
    m_closeFailed = false;
    SharedResult<void> closing;
    // Stored before the steps run, so that a close called from inside them joins this one.
    m_closing = closing;
    auto self = shared_from_this();
    [](std::shared_ptr<BleBitchatLink> link, SharedResult<void> result) -> QCoro::Task<void> {
        try {
            auto steps = link->closeSteps();
            co_await steps;
            result.complete();
        } catch (...) {
            link->m_closeFailed = true;
            result.fail(std::current_exception());
        }
    }(self, closing);
    return closing;
}

QCoro::Task<void> BleBitchatLink::closeSteps() {
    retire();
    if (m_started) {
        auto opening = m_openingDone;
        try {
            co_await opening;
        } catch (...) {
        }
    }
    // If the release fails, the link stays in m_bitchatLinks and its scope is not closed, so that
    // retryClose can take the same steps again.
    auto releasing = m_release();
    co_await releasing;
    auto writes = m_writes;
    auto scopeClosed = writes->close();
    co_await scopeClosed;
    auto& links = m_transport.m_bitchatLinks;
    std::erase_if(links, [this](const auto& entry) { return entry.second.get() == this; });
}

}  // namespace ulvox
