// TransportContactIntroductions: contact introductions as the transport
// service owns them. It creates the introduction service and hands it its
// collaborators, decides when introductions are allowed at all and which
// contacts may take part, binds and unbinds an introduced contact in the
// shared contact state, finds a route to a contact and carries each packet
// over a direct session or the mesh, receives packets from both paths, runs
// the maintenance, withdraws introductions when circumstances change, and
// answers the screens (introducing two contacts, answering an incoming
// introduction, who introduced whom).
//
// Every guard it hands out is a function evaluated at each check, never a
// stored answer: it compares what it captured (generations, the local device
// id, the known identity) with the present, so any change in between makes
// it fail for good.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QCoroFwd>

#include "ulvox_async/shared_result.h"
#include "ulvox_async/task_owner.h"
#include "ulvox_protocol/value.h"
#include "ulvoxen_app/contact_book/introductions/contact_introduction_service.h"
#include "ulvoxen_app/transport_service/contacts/introduction_transport_hooks.h"
#include "ulvoxen_app/transport_service/core/transport_feature_registry.h"

namespace ulvox {

class ContactState;

namespace transport {

class TransportContactIntroductions {
public:
    static constexpr std::int64_t kMaxLifetimeMs = 86'400'000;
    static constexpr const char* kFrameType = "introduction";

    // The state must outlive the companion.
    TransportContactIntroductions(ContactState& state, IntroductionTransportHooks hooks);
    ~TransportContactIntroductions();
    TransportContactIntroductions(const TransportContactIntroductions&) = delete;
    TransportContactIntroductions& operator=(const TransportContactIntroductions&) = delete;

    IntroductionTransportHooks& hooks() { return m_hooks; }

    // Creates the service once, with this companion's members as its
    // collaborators.
    void create(FeatureStore store, MeshIdentity identity,
                ContactIntroductionExchange::RandomSource random = &crypto::randomFill);
    ContactIntroductionService* introductionService() const { return m_service.get(); }
    std::int64_t introductionGeneration() const { return m_generation; }
    bool maintenanceRunning() const { return m_maintenance.has_value(); }

    // --- for the screens; every refusal is IntroductionUnavailable
    QCoro::Task<std::string> introduce(std::string firstPeer, std::string secondPeer, std::function<bool()> current,
                                       std::optional<std::string> note);
    QCoro::Task<void> answerIntroduction(std::string uid, bool accept, std::function<bool()> current);
    bool introductionsAvailable() const;
    std::vector<PeerProfile> introducedContactProfiles() const;
    std::vector<IntroductionRequest> introductionRequests() const;
    std::optional<std::string> introducedBy(const std::string& peer) const;
    std::optional<IntroductionStatus> presentationFor(const std::string& peer) const;
    std::vector<PeerProfile> introductionChoices(const std::string& peer) const;

    // --- for the service
    std::optional<IntroductionGuard> captureIntroductionPolicy() const;
    std::optional<IntroductionGuard> captureIntroductionContact(const IntroductionContact& contact) const;
    bool introductionRoute(const std::string& peer) const;
    QCoro::Task<void> sendIntroduction(IntroductionContact recipient, Bytes packet, ProtocolTime expires,
                                       IntroductionGuard current, CancellationToken cancel);
    std::optional<IntroductionBinding> captureIntroductionBinding(const IntroductionOpening& opening) const;
    void retireIntroductionBinding(const ContactIntroductionRecord& record);

    // --- within the transport
    // An application frame of type "introduction" from a direct session.
    QCoro::Task<void> receiveDirectIntroduction(PeerProfile sender, ValueMap map, std::function<bool()> current);
    // Takes the "introduction" maps of the mesh receive path for as long as
    // the companion lives.
    void receiveOn(PrivateFeatureReceivers& receivers);
    // A packet from either path; none for a mesh envelope whose lifetime is
    // over.
    QCoro::Task<void> receiveIntroductionPacket(PeerProfile sender, Value payload,
                                                std::optional<IntroductionLifetime> lifetime,
                                                std::function<bool()> current);
    // Without a peer every introduction, which makes every captured policy
    // stale at once.
    void withdrawIntroductions(std::optional<std::string> peer);
    void maintainIntroductions();
    void pumpIntroductions();
    bool introductionPolicyCurrent() const;
    bool introductionPeerAllowed(const std::string& peer) const;
    // The application frame of a packet; "lifetimeMs" only on the direct path.
    static Bytes encodeIntroduction(ByteView packet, std::optional<std::int64_t> lifetimeMs);
    // The introduction contact of a profile with identity keys whose contact
    // guard holds now.
    std::optional<IntroductionContact> introductionContact(const PeerProfile& profile) const;

    // Closes the service; every call answers the same operation.
    SharedResult<void> close();

private:
    // Holds while the service is still this very instance.
    std::function<bool()> sameService() const;
    std::function<bool()> screenGuard(std::function<bool()> current) const;

    ContactState& m_state;
    IntroductionTransportHooks m_hooks;
    std::shared_ptr<ContactIntroductionService> m_service;
    std::int64_t m_generation = 0;
    std::optional<SharedResult<void>> m_maintenance;
    std::optional<SharedResult<void>> m_closing;
    PrivateFeatureReceivers::Registration m_receiving;
    // Last: destroyed first.
    TaskOwner m_tasks;
};

}  // namespace transport
}  // namespace ulvox
