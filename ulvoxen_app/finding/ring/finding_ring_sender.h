// FindingRingSender: pushes the outbox's pending rings to their contacts.
// Every change of the outbox runs a pass; a pass sends each pending command
// whose contact has no send in flight, at most once every 30 seconds for the
// same command, and only while the outbox may still send it. A send started
// before a reload of the outbox or a retirement of its contact stops
// counting as current, so nothing stale goes out after either.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <QMetaObject>
#include <QCoroTask>

#include "ulvox_async/shared_result.h"
#include "ulvoxen_app/finding/finding_permission_queries.h"
#include "ulvoxen_app/finding/native/finding_native_lease.h"
#include "ulvoxen_app/finding/ring/finding_ring_outbox.h"

namespace ulvox::finding {

class FindingRingSender {
public:
    static constexpr std::size_t kSendLimit = 1000;
    static constexpr std::chrono::seconds kResendAfter{30};

    // The contact's port, none when it has none now.
    using ContactResolver = std::function<std::optional<FindingContactPort>(const std::string& peer)>;
    // Whether a queued command may still go: the runtime lets a stop
    // always pass, a ring while the contact's permission still matches it.
    using QueuedCheck = std::function<bool(const QueuedFindingRing& ring)>;

    FindingRingSender(FindingRingOutbox& outbox, ContactResolver contact, QueuedCheck queuedCurrent,
                      FindingErrorReporter& reporter);
    ~FindingRingSender();
    FindingRingSender(const FindingRingSender&) = delete;
    FindingRingSender& operator=(const FindingRingSender&) = delete;

    void resume();
    std::size_t inFlight() const { return m_sends.size(); }
    // Completes when no send is in flight.
    QCoro::Task<void> idle();
    // Stops every send at its next check; waits for those in flight.
    QCoro::Task<void> close();

private:
    struct LastSend {
        ProtocolTime at;
        QueuedFindingRing record;
    };

    QCoro::Task<void> send(std::string peer, FindingContactPort port, QueuedFindingRing ring,
                           std::function<bool()> allowed);

    FindingRingOutbox& m_outbox;
    ContactResolver m_contact;
    QueuedCheck m_queuedCurrent;
    FindingErrorReporter& m_reporter;
    QMetaObject::Connection m_subscription;
    std::map<std::string, SharedResult<void>> m_sends;
    std::map<std::string, LastSend> m_last;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
    bool m_resuming = false;
    bool m_again = false;
    bool m_closed = false;
};

}  // namespace ulvox::finding
