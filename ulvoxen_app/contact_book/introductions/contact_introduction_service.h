// ContactIntroductionService: keeps every contact introduction of this
// device, the presenter's and the participant's alike, and drives them. It
// starts an introduction (offer), admits received packets (receive), carries
// out the user's answer (accept, refuse), withdraws introductions, stores
// every step in the feature store before it takes effect, sends each reserved
// packet to the right contact, completes an introduction by binding the
// introduced contact, and prunes what has expired. The screens ask it about
// pending requests and about who introduced whom.
//
// The service never touches a link: the transport hands it plain callbacks to
// check a policy and a contact, to reach and send to a contact, and to bind
// or retire an introduced contact. Every operation that changes records runs
// on one operation chain whose first operation restores the journal; a
// journal that cannot be restored blocks every later operation, since
// nothing is repaired. pump and the queries are not serialised; withdraw
// retires authorizations at once, outside the chain, so that sends under way
// stop even while other work waits.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <QCoroTask>
#include <QObject>

#include "ulvox_async/cancellation.h"
#include "ulvox_async/operation_chain.h"
#include "ulvox_async/shared_result.h"
#include "ulvox_async/task_owner.h"
#include "ulvox_protocol/introductions/contact_introduction_exchange.h"
#include "ulvox_protocol/introductions/contact_introduction_record.h"
#include "ulvox_protocol/protocol_clock.h"
#include "ulvoxen_app/storage/history/feature_store.h"

namespace ulvox {

// A check that holds while the condition it captured still holds.
using IntroductionGuard = std::function<bool()>;

// A contact of an introduction and the name it is introduced under.
struct IntroducedContact {
    IntroductionContact contact;
    std::string name;
};

// When a received introduction began on this device and how long it lives.
struct IntroductionLifetime {
    ProtocolTime opened;
    std::chrono::microseconds duration{0};
};

// What a participant reveals of its current discovery identity.
struct IntroductionDiscoveryProof {
    std::int64_t generation = 0;
    PeerProfile profile;
    PeerProfile discoveryProfile;
};

// An incoming introduction that awaits the user's answer.
struct IntroductionRequest {
    std::string name;
    std::optional<std::string> note;
    std::string presenter;
    std::string uid;
    bool operator==(const IntroductionRequest&) const = default;
};

// How the transport takes an introduced contact into its contact book.
struct IntroductionBinding {
    IntroductionGuard current;
    std::function<void(const ContactIntroductionRecord& completed)> bind;
};

struct ContactIntroductionCollaborators {
    // None when introductions are not allowed now.
    std::function<std::optional<IntroductionGuard>()> capturePolicy = [] { return std::optional<IntroductionGuard>(); };
    // None when the contact may not take part now.
    std::function<std::optional<IntroductionGuard>(const IntroductionContact&)> captureContact =
        [](const IntroductionContact&) { return std::optional<IntroductionGuard>(); };
    // Whether a packet can be sent to the contact now.
    std::function<bool(const IntroductionContact&)> routeAvailable = [](const IntroductionContact&) { return false; };
    // Completes once the packet was delivered; cancelled through `cancel`.
    std::function<QCoro::Task<void>(IntroductionContact recipient, Bytes packet, ProtocolTime expires,
                                    IntroductionGuard current, CancellationToken cancel)>
        send;
    // None when the other participant cannot be bound now.
    std::function<std::optional<IntroductionBinding>(const IntroductionOpening&)> captureBinding =
        [](const IntroductionOpening&) { return std::optional<IntroductionBinding>(); };
    std::function<void(const ContactIntroductionRecord&)> retireBinding = [](const ContactIntroductionRecord&) {};
    // Logs at warning level.
    std::function<void(std::exception_ptr)> reportError = [](std::exception_ptr) {};
};

class ContactIntroductionService : public QObject {
    Q_OBJECT

public:
    static constexpr const char* kTooManyEntries = "Too many introduction journal entries";
    static constexpr std::size_t kIdentifierBytes = 18;

    ContactIntroductionService(FeatureStore store, ProtocolClockFunction clock,
                               ContactIntroductionCollaborators collaborators, MeshIdentity identity,
                               ContactIntroductionExchange::RandomSource random = &crypto::randomFill);
    ~ContactIntroductionService() override;
    ContactIntroductionService(const ContactIntroductionService&) = delete;
    ContactIntroductionService& operator=(const ContactIntroductionService&) = delete;

    const std::string& nameSpace() const { return m_nameSpace; }
    bool restored() const { return m_restored; }
    bool isClosed() const { return m_closed; }

    // Every operation below fails with IntroductionUnavailable when the
    // service is closed or its conditions do not hold.
    SharedResult<std::string> offer(IntroducedContact first, IntroductionGuard guard, std::optional<std::string> note,
                                    IntroducedContact second);
    SharedResult<void> receive(IntroductionContact sender, ContactIntroduction packet, IntroductionLifetime lifetime,
                               IntroductionGuard guard);
    SharedResult<void> accept(std::string uid, IntroductionGuard guard, IntroductionDiscoveryProof proof);
    SharedResult<void> refuse(std::string uid, IntroductionGuard guard);
    // Every introduction, or those that concern `peer`.
    SharedResult<void> withdraw(std::optional<std::string> peer = std::nullopt);
    SharedResult<void> maintain();
    // Starts the sends that are due; returns at once.
    void pump();

    // Empty before the journal was restored.
    std::vector<IntroductionRequest> requests();
    std::optional<std::string> presenterFor(const std::string& peer) const;
    std::optional<IntroductionStatus> presentationFor(const std::string& peer) const;
    // The records in their order, for the screens' and the tests' eyes.
    std::vector<ContactIntroductionRecord> records() const;
    // The recipients a send is under way to.
    const std::set<std::string>& sendsInFlight() const { return m_inFlight; }

    // Every call answers the same operation.
    SharedResult<void> close();

Q_SIGNALS:
    void changed();

private:
    class Authorization;
    using AuthorizationPtr = std::shared_ptr<Authorization>;
    using SentKey = std::tuple<std::string, IntroductionRole, IntroductionPhase>;
    struct PendingPacket {
        std::string id;
        AuthorizationPtr authorization;
        ContactIntroduction packet;
        IntroductionContact recipient;
    };

    ProtocolTime now() const { return m_clock(); }
    AuthorizationPtr borrow(const std::vector<IntroductionContact>& contacts) const;
    template <typename Operation>
    SharedResult<detail::OperationResultT<Operation>> serialize(Operation operation);
    QCoro::Task<void> restore();
    QCoro::Task<void> prune();
    QCoro::Task<void> commit(ContactIntroductionRecord record, AuthorizationPtr authorization, IntroductionGuard guard);
    QCoro::Task<void> withdrawRecord(ContactIntroductionRecord record);
    QCoro::Task<void> flushWithdrawals();
    QCoro::Task<void> activate(ContactIntroductionRecord record, AuthorizationPtr authorization,
                               IntroductionGuard guard);
    QCoro::Task<void> sendPacket(PendingPacket pending);
    std::vector<PendingPacket> pendingPackets();
    bool appliesToWithdrawal(const ContactIntroductionRecord& record, const std::optional<std::string>& peer) const;
    IntroductionStatus presentationStatus(const ContactIntroductionRecord& record, ProtocolTime at) const;
    const ContactIntroductionRecord* find(const std::string& id) const;
    void store(const ContactIntroductionRecord& record);
    void emitChange();

    FeatureStore m_store;
    ProtocolClockFunction m_clock;
    ContactIntroductionCollaborators m_collaborators;
    std::string m_nameSpace;
    ContactIntroductionExchange::RandomSource m_random;
    ContactIntroductionExchange m_exchange;
    // In insertion order.
    std::vector<ContactIntroductionRecord> m_records;
    std::map<std::string, IntroductionPresentation> m_presentations;
    std::map<std::string, AuthorizationPtr> m_authorizations;
    std::map<std::string, std::string> m_pendingWithdrawals;
    std::set<SentKey> m_sent;
    std::set<std::string> m_inFlight;
    std::optional<SharedResult<void>> m_closing;
    bool m_restored = false;
    bool m_closed = false;
    OperationChain m_chain;
    // Last: destroyed first, so no send resumes into a destroyed service.
    TaskOwner m_tasks;
};

}  // namespace ulvox
