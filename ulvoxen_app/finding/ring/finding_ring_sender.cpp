/*
 * Runs passes over the outbox's pending commands and starts at most one send for each contact.
 * resume() is the single way in: the outbox's change signal calls it, and so does each finished
 * send, so a slot that falls free is used again. m_sends holds the sends in flight and m_last the
 * latest attempt for each contact. A running send asks its callback again whether it may go on, as
 * the outbox, the permission or this object may have changed meanwhile.
 */
#include "ulvoxen_app/finding/ring/finding_ring_sender.h"

#include <exception>
#include <set>
#include <utility>
#include <vector>

#include <QObject>

namespace ulvox::finding {

FindingRingSender::FindingRingSender(FindingRingOutbox& outbox, ContactResolver contact, QueuedCheck queuedCurrent,
                                     FindingErrorReporter& reporter)
    : m_outbox(outbox), m_contact(std::move(contact)), m_queuedCurrent(std::move(queuedCurrent)), m_reporter(reporter) {
    m_subscription = QObject::connect(&m_outbox, &FindingRingOutbox::changed, [this] { resume(); });
}

FindingRingSender::~FindingRingSender() {
    m_closed = true;
    QObject::disconnect(m_subscription);
}

QCoro::Task<void> FindingRingSender::idle() {
    // The result is copied out of the map before the wait, because the finishing send erases its
    // own entry.
    while (!m_sends.empty()) {
        const SharedResult<void> flying = m_sends.begin()->second;
        co_await settled(flying);
    }
}

QCoro::Task<void> FindingRingSender::close() {
    // Set before the wait, so that no finishing send starts another and running ones see it at
    // their next check.
    m_closed = true;
    QObject::disconnect(m_subscription);
    while (!m_sends.empty()) {
        const SharedResult<void> flying = m_sends.begin()->second;
        co_await settled(flying);
    }
}

void FindingRingSender::resume() {
    // A pass that ends a send runs the next pass after itself, not inside.
    if (m_resuming) {
        m_again = true;
        return;
    }
    m_resuming = true;
    do {
        m_again = false;
        if (m_closed || !m_outbox.available()) break;
        std::vector<QueuedFindingRing> pending;
        try {
            pending = m_outbox.pending();
        } catch (...) {
            m_reporter.report(std::current_exception());
            break;
        }
        std::set<std::string> peers;
        for (const auto& ring : pending) peers.insert(ring.peer);
        // Forgets contacts with nothing pending, which keeps m_last no larger than the queue.
        std::erase_if(m_last, [&](const auto& entry) { return !peers.contains(entry.first); });
        const ProtocolTime now = m_outbox.now();
        for (const auto& ring : pending) {
            if (m_sends.size() >= kSendLimit) break;
            if (m_sends.contains(ring.peer)) continue;
            const auto last = m_last.find(ring.peer);
            // A command sent at 100 s is skipped at 120 s and may go again at 130 s. At 90 s,
            // after the clock was set back, it also goes, as the age would otherwise stay below
            // the limit for too long. Another command is not held back.
            if (last != m_last.end() && last->second.record.sameOperation(ring) && now >= last->second.at &&
                now - last->second.at < kResendAfter) {
                continue;
            }
            std::optional<FindingContactPort> port;
            try {
                port = m_contact(ring.peer);
            } catch (...) {
                m_reporter.report(std::current_exception());
                continue;
            }
            if (!port) continue;
            bool queuedHolds = false;
            try {
                queuedHolds = m_queuedCurrent && m_queuedCurrent(ring);
            } catch (...) {
                queuedHolds = false;
            }
            if (!m_outbox.canSend(ring, *port) || !queuedHolds) continue;
            // Noted before the send begins, so a send that fails also waits out the interval.
            m_last.insert_or_assign(ring.peer, LastSend{now, ring});
            const std::uint64_t generation = m_outbox.generation();
            const std::uint64_t changes = m_outbox.changeCounter(ring.peer);
            // Latches: once false, false for this send.
            auto guardHeld = std::make_shared<bool>(true);
            std::function<bool()> guard = [this, alive = std::weak_ptr<bool>(m_alive), guardHeld, generation, changes,
                                           ring, port = *port] {
                if (!*guardHeld || alive.expired()) return false;
                *guardHeld = m_outbox.generation() == generation && m_outbox.changeCounter(ring.peer) == changes &&
                             m_outbox.canSend(ring, port);
                return *guardHeld;
            };
            auto allowedHeld = std::make_shared<bool>(true);
            std::function<bool()> allowed = [this, alive = std::weak_ptr<bool>(m_alive), allowedHeld, guard, ring] {
                if (!*allowedHeld || alive.expired()) return false;
                bool holds = !m_closed && guard();
                if (holds) {
                    try {
                        holds = m_queuedCurrent && m_queuedCurrent(ring);
                    } catch (...) {
                        holds = false;
                    }
                }
                *allowedHeld = holds;
                return holds;
            };
            SharedResult<void> done;
            // The slot is taken before the coroutine starts, since it may finish before run()
            // returns and must find its entry to erase.
            m_sends.insert_or_assign(ring.peer, done);
            // The lambda captures nothing and gets all it needs as parameters, which live in the
            // coroutine's frame after the lambda itself is gone.
            auto run = [](FindingRingSender* self, std::weak_ptr<bool> alive, std::string peer,
                          FindingContactPort port, QueuedFindingRing ring, std::function<bool()> allowed,
                          SharedResult<void> done) -> QCoro::Task<void> {
                co_await self->send(peer, std::move(port), std::move(ring), std::move(allowed));
                done.complete();
                if (alive.expired()) co_return;
                const auto held = self->m_sends.find(peer);
                // Erases the entry only if it is still this send's own.
                if (held != self->m_sends.end() && held->second.sameAs(done)) self->m_sends.erase(held);
                self->resume();
            };
            run(this, m_alive, ring.peer, *port, ring, std::move(allowed), done);
        }
    } while (m_again && !m_closed);
    m_resuming = false;
}

QCoro::Task<void> FindingRingSender::send(std::string peer, FindingContactPort port, QueuedFindingRing ring,
                                          std::function<bool()> allowed) {
    (void)peer;
    auto active = std::make_shared<bool>(true);
    try {
        if (allowed()) {
            // Once the send has returned, active makes a copy of the callback kept by the port
            // answer false.
            std::function<bool()> current = [active, allowed] { return *active && allowed(); };
            co_await port.send(ring.control, std::move(current));
        }
    } catch (...) {
        m_reporter.report(std::current_exception());
    }
    *active = false;
}

}  // namespace ulvox::finding
