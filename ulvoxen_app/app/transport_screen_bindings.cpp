/*
 * Adapts the transport service to the narrower ports that the screens use, so that a screen
 * depends on its own interface and not on the whole service. Most bindings hold a shared pointer
 * to the service and forward each call without keeping a copy of any state, so answers reflect the
 * service at the moment of the call. The private-internet options port differs: it holds a weak
 * pointer, falls back to plain values when the service is gone, and throws when asked to change
 * something. The registration function at the end creates the bindings and enters them in the
 * application's services; the bind functions above it also let callers obtain a single port
 * directly.
 */
#include "ulvoxen_app/app/transport_screen_bindings.h"

#include "ulvoxen_app/app/area_screens_binding.h"
#include "ulvoxen_app/app_invitations/app_invitation_transport_binding.h"
#include "ulvoxen_app/app/live_video_installation.h"
#include "ulvoxen_app/app/private_reactions_installation.h"
#include "ulvoxen_app/screens/area/area_ports.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <QCoroTask>

#include "ulvox_async/shared_result.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/peer_profile.h"
#include "ulvox_transport/mesh/mesh_diagnostics.h"
#include "ulvoxen_app/contact_book/book/contact_book.h"
#include "ulvoxen_app/contact_book/introductions/contact_introduction_service.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/transport_service/core/private_internet_ports.h"
#include "ulvoxen_app/transport_service/core/transport_features.h"
#include "ulvoxen_app/transport_service/core/transport_private_internet.h"
#include "ulvoxen_app/app_invitations/app_invitation_screens_ports.h"
#include "ulvoxen_app/transport_service/ports/contact_card_ports.h"
#include "ulvoxen_app/transport_service/ports/group_screens_ports.h"
#include "ulvoxen_app/transport_service/ports/home_shell_ports.h"
#include "ulvoxen_app/transport_service/ports/people_screens_ports.h"
#include "ulvoxen_app/transport_service/ports/private_internet_options_ports.h"
#include "ulvoxen_app/transport_service/ports/private_room_screens_ports.h"
#include "ulvoxen_app/transport_service/feature/private_room_service.h"
#include "ulvoxen_app/transport_service/ports/screen_rows_ports.h"
#include "ulvoxen_app/transport_service/transport_service.h"

namespace ulvox {
namespace {

// Exposes just the contact card part of the transport service. The shared pointer keeps the
// service alive while this binding exists, which matters because the method hands out a plain
// reference; a caller should not keep that reference longer than it keeps the binding.
class ContactCardsBinding final : public ContactCardsSource {
public:
    explicit ContactCardsBinding(std::shared_ptr<transport::TransportService> service)
        : m_service(std::move(service)) {}

    transport::ContactCardTransport& contactCards() const override { return m_service->contactCards(); }

private:
    std::shared_ptr<transport::TransportService> m_service;
};

// What the people screens' port answers, for each port that extends it.
template <typename Port>
class PeopleScreensBinding : public Port {
public:
    // Derived bindings inherit this constructor through their using declarations, so the service
    // has to be passed in once and is never replaced by the code here. A null service would fail
    // on the first forwarded call, since no method checks for it.
    explicit PeopleScreensBinding(std::shared_ptr<transport::TransportService> service)
        : m_service(std::move(service)) {}

    bool closed() const override { return m_service->closed(); }

    // This and the following accessors return references into the service, not snapshots. Changes
    // made through them act on the state that the other bindings of the same service see too.
    ContactBook& contactBook() const override { return m_service->contactBook(); }
    ContactState& contactState() const override { return m_service->contactState(); }
    DiscoveryIdentity& discoveryIdentity() const override { return m_service->discoveryIdentity(); }
    transport::TransportContactTrust& contactTrust() const override { return m_service->contactTrust(); }
    transport::TransportPairing& pairing() const override { return m_service->pairing(); }
    transport::TransportDirectSessions& directSessions() const override { return m_service->directSessions(); }
    transport::TransportLifecycleState& lifecycle() const override { return m_service->lifecycle(); }
    transport::TransportFindingPresence& findingPresence() const override { return m_service->findingPresence(); }
    transport::TransportGroups& groupState() const override { return m_service->groupState(); }
    transport::TransportGroupEntries& groupEntries() const override { return m_service->groupEntries(); }

    bool isSecureReady(const std::string& peer) const override { return m_service->isSecureReady(peer); }
    // The contact id is taken by value and moved on, so the task returned by the service does not
    // depend on a string owned by the caller. The same holds for the other task methods in this
    // class. The task is returned as it is, without a coroutine of its own, so results and
    // exceptions pass through unchanged.
    QCoro::Task<void> requestVerification(std::string contactId) override {
        return m_service->requestVerification(std::move(contactId));
    }
    QCoro::Task<void> clearVerification(std::string contactId) override {
        return m_service->clearVerification(std::move(contactId));
    }
    QCoro::Task<void> setRecognition(std::string contactId, bool enabled) override {
        return m_service->setRecognition(std::move(contactId), enabled);
    }
    QCoro::Task<void> resetPairing(std::string contactId) override {
        return m_service->resetPairing(std::move(contactId));
    }

    std::vector<IntroductionRequest> introductionRequests() const override { return m_service->introductionRequests(); }
    std::vector<PeerProfile> introductionChoices(const std::string& peer) const override {
        return m_service->introductionChoices(peer);
    }
    // The callback is handed to the service unevaluated, which leaves it to the service when to
    // ask whether the request is still current. An absent note stays an empty optional and is not
    // turned into an empty string.
    QCoro::Task<std::string> introduce(std::string firstPeer, std::string secondPeer, std::function<bool()> current,
                                       std::optional<std::string> note) override {
        return m_service->introduce(std::move(firstPeer), std::move(secondPeer), std::move(current), std::move(note));
    }
    QCoro::Task<void> answerIntroduction(std::string uid, bool accept, std::function<bool()> current) override {
        return m_service->answerIntroduction(std::move(uid), accept, std::move(current));
    }

protected:
    // Protected so that the chat and in-person bindings can forward their additional methods
    // through the same pointer instead of holding a second one.
    std::shared_ptr<transport::TransportService> m_service;
};

// Adds to the people screens' answers what a conversation needs: contact cards, introductions,
// consent state and private internet. Because its port extends the people port, one instance can
// serve both, and the registration function relies on that.
class ChatScreenBinding final : public PeopleScreensBinding<ChatScreenTransport> {
public:
    using PeopleScreensBinding::PeopleScreensBinding;

    transport::ContactCardTransport& contactCards() const override { return m_service->contactCards(); }
    transport::TransportPrivateInternet& privateInternet() const override { return m_service->privateInternet(); }
    transport::TransportContactIntroductions& contactIntroductions() const override {
        return m_service->contactIntroductions();
    }

    // The consent queries are separate calls to the service, so a caller that combines several of
    // them gets no shared snapshot. This one takes a device id, while the three after it take a
    // contact id; the two should not be swapped, since both are plain strings and the compiler
    // will not notice.
    bool waitingForConversationConsent(const std::string& deviceId) const override {
        return m_service->waitingForConversationConsent(deviceId);
    }
    bool needsConversationResumption(const std::string& contactId) const override {
        return m_service->needsConversationResumption(contactId);
    }
    bool conversationResumed(const std::string& contactId) const override {
        return m_service->conversationResumed(contactId);
    }
    bool hasExpiredConversationConsent(const std::string& contactId) const override {
        return m_service->hasExpiredConversationConsent(contactId);
    }
    std::optional<std::string> introducedBy(const std::string& peer) const override {
        return m_service->introducedBy(peer);
    }
    bool privateInternetEnabled() const override { return m_service->privateInternetEnabled(); }
    // An empty optional is passed through as the service gave it, so callers have to handle the
    // case of no expiry time before using the value.
    std::optional<ProtocolTime> privateInternetExpiresAt(const std::string& peer) const override {
        return m_service->privateInternetExpiresAt(peer);
    }
};

// Builds on the people screens' answers with the steps for adding someone in person: starting and
// ending an addition, looking for a peer and opening links. It is a separate instance from the
// chat binding, but both act on the same service, so an addition begun here is visible wherever
// that service is asked.
class InPersonAddBinding final : public PeopleScreensBinding<InPersonAddTransport> {
public:
    using PeopleScreensBinding::PeopleScreensBinding;

    transport::ContactCardTransport& contactCards() const override { return m_service->contactCards(); }
    transport::TransportNearbySessions& nearbySessions() const override { return m_service->nearbySessions(); }
    transport::TransportDirectLinks& directLinks() const override { return m_service->directLinks(); }

    bool pairingInProgress() const override { return m_service->pairingInProgress(); }
    // The number returned identifies this addition when it is handed back to endInPersonAddition.
    // Keep it unchanged between the two calls; this binding does not remember it.
    std::uint64_t beginInPersonAddition() override { return m_service->beginInPersonAddition(); }
    // The optional is forwarded untouched, so ending with no number and ending with a particular
    // number, such as 0, remain different requests to the service.
    void endInPersonAddition(std::optional<std::uint64_t> generation) override {
        m_service->endInPersonAddition(generation);
    }
    bool inPersonAdditionActive() const override { return m_service->inPersonAdditionActive(); }
    QCoro::Task<bool> requestInPersonPeer(std::string alias) override {
        return m_service->requestInPersonPeer(std::move(alias));
    }
    QCoro::Task<void> start() override { return m_service->start(); }
    // Returns a shared result where the neighbouring calls return tasks. The type is kept as the
    // service provides it, so callers wait on the service's own result and no second start is made
    // here.
    SharedResult<void> startBluetooth() override { return m_service->startBluetooth(); }
    QCoro::Task<bool> connect(std::string address) override { return m_service->connect(std::move(address)); }
};

// Gives connection screens the identity, link, hosting and diagnostic parts of the service.
// Bluetooth start and connect forward to the same service methods as the in-person binding, so
// calls from either place meet in one service.
class ConnectionScreensBinding final : public ConnectionScreensTransport {
public:
    explicit ConnectionScreensBinding(std::shared_ptr<transport::TransportService> service)
        : m_service(std::move(service)) {}

    transport::TransportIdentity& identityState() const override { return m_service->identityState(); }
    transport::TransportDirectLinks& directLinks() const override { return m_service->directLinks(); }
    transport::TransportLanPeers& lanPeers() const override { return m_service->lanPeers(); }
    transport::TransportHosting& hosting() const override { return m_service->hosting(); }
    transport::TransportDeviceSends& deviceSends() const override { return m_service->deviceSends(); }
    // Diagnostics come back by value, unlike the references above. A screen holding the result has
    // to ask again to see newer figures.
    MeshDiagnostics diagnostics() const override { return m_service->diagnostics(); }

    SharedResult<void> startBluetooth() override { return m_service->startBluetooth(); }
    QCoro::Task<bool> connect(std::string address) override { return m_service->connect(std::move(address)); }
    QCoro::Task<void> startHosting() override { return m_service->startHosting(); }

private:
    std::shared_ptr<transport::TransportService> m_service;
};

// Limits the home shell to starting the transport and reading its radio start state. Both calls
// reach the same service, so the state read afterwards belongs to the transport that was started.
class HomeShellBinding final : public HomeShellTransport {
public:
    explicit HomeShellBinding(std::shared_ptr<transport::TransportService> service) : m_service(std::move(service)) {}

    QCoro::Task<void> start() override { return m_service->start(); }
    transport::TransportStart& radioStart() const override { return m_service->radioStart(); }

private:
    std::shared_ptr<transport::TransportService> m_service;
};

// Offers the invitation part of the transport, which may be absent, together with direct sessions.
// Absence is reported as an exception because the port's method returns a reference and has no way
// to express a missing object.
class AppInvitationScreensBinding final : public AppInvitationScreensTransport {
public:
    explicit AppInvitationScreensBinding(std::shared_ptr<transport::TransportService> service)
        : m_service(std::move(service)) {}

    transport::TransportAppInvitations& appInvitations() const override {
        // Looked up on each call and not stored, so the answer follows the service's present
        // state. For example, a null lookup throws StateError now, while a later call succeeds if
        // the lookup then finds an object.
        transport::TransportAppInvitations* invitations = transport::appInvitationsOf(*m_service);
        if (invitations == nullptr) throw StateError(transport::kLocalInvitationUnavailable);
        return *invitations;
    }
    transport::TransportDirectSessions& directSessions() const override { return m_service->directSessions(); }

private:
    std::shared_ptr<transport::TransportService> m_service;
};

// Hands out the private room service as a shared pointer, so a screen may keep it beyond the life
// of this binding. The pointer is passed on unchecked, and a null from the transport service would
// arrive as null.
class PrivateRoomScreensBinding final : public PrivateRoomScreensTransport {
public:
    explicit PrivateRoomScreensBinding(std::shared_ptr<transport::TransportService> service)
        : m_service(std::move(service)) {}

    std::shared_ptr<PrivateRoomService> privateRooms() const override { return m_service->privateRooms(); }

private:
    std::shared_ptr<transport::TransportService> m_service;
};

// Supplies what list rows need to draw a contact or group. Time is taken from the service and not
// from the system clock directly, so rows compare against the same clock that the service reports.
class ScreenRowsBinding final : public ScreenRowsTransport {
public:
    explicit ScreenRowsBinding(std::shared_ptr<transport::TransportService> service) : m_service(std::move(service)) {}

    ContactBook& contactBook() const override { return m_service->contactBook(); }
    std::shared_ptr<MeshIdentity> identity() const override { return m_service->identity(); }
    ProtocolTime now() const override { return m_service->now(); }
    transport::TransportGroups& groupState() const override { return m_service->groupState(); }
    bool usesSecureTransport(const std::string& peer) const override { return m_service->usesSecureTransport(peer); }

private:
    std::shared_ptr<transport::TransportService> m_service;
};

// Serves the group screens with group state, entries, gatherings and the engine. The two contact
// checks are answered here as booleans, so this port need not expose the contact book itself.
class GroupScreensBinding final : public GroupScreensTransport {
public:
    explicit GroupScreensBinding(std::shared_ptr<transport::TransportService> service)
        : m_service(std::move(service)) {}

    transport::TransportGroups& groupState() const override { return m_service->groupState(); }
    transport::TransportGroupEntries& groupEntries() const override { return m_service->groupEntries(); }
    transport::TransportGatherings& gatherings() const override { return m_service->gatherings(); }
    PrivateGroupEngine& groupEngine() const override { return m_service->groupEngine(); }
    bool isAuthorizedContact(const std::string& contactId) const override {
        return m_service->contactBook().isAuthorizedContact(contactId);
    }
    // Passes both the contact and the fingerprint to the contact book, so the answer concerns that
    // pair. A fingerprint accepted for one contact should not be taken as an answer for another.
    bool hasVerifiedFingerprint(const std::string& contactId, const std::string& fingerprint) const override {
        return m_service->contactBook().hasVerifiedFingerprint(contactId, fingerprint);
    }
    QCoro::Task<void> resetPairing(std::string contactId) override {
        return m_service->resetPairing(std::move(contactId));
    }

private:
    std::shared_ptr<transport::TransportService> m_service;
};

// The transport service's private-internet members as the sheet reads them.
class TransportOptionsPort final : public PrivateInternetOptionsPort {
public:
    // Takes a weak pointer, so an options sheet that stays open does not keep the transport
    // service alive. Every method that needs the service must therefore lock it first, through
    // with() for reads or held() for changes.
    explicit TransportOptionsPort(std::weak_ptr<transport::TransportService> transport)
        : m_transport(std::move(transport)) {}

    bool available() const override {
        // The fallback also fixes the return type: false makes with() return bool. Once the
        // service is gone the answer is false, the same as when the service reports that private
        // internet is unavailable.
        return with(false, [](auto& p) { return p.privateInternetAvailable(); });
    }
    bool enabled() const override {
        return with(false, [](auto& p) { return p.privateInternetEnabled(); });
    }
    std::string operatorNames(const std::optional<std::string>& peer) const override {
        // Capturing the peer by reference is sound because with() runs the lambda before
        // returning. A version that stored the lambda for later would need its own copy.
        return with(std::string(), [&peer](auto& p) { return p.privateInternetOperatorNames(peer); });
    }
    // Calls a static function, so this answer does not need a live service and is the same before
    // and after it closes.
    std::string defaultRelays() const override { return transport::TransportPrivateInternet::defaultRelayHosts(); }
    std::optional<std::string> configuredRelay() const override {
        return with(std::optional<std::string>(), [](auto& p) { return p.configuredPrivateInternetRelay(); });
    }
    std::optional<Proposal> proposal(const std::string& peer) const override {
        // The return type is written out because the branches yield nullopt and a Proposal, which
        // would not deduce to one type. The result is empty both when the service is gone and when
        // it has no proposal for the peer; otherwise the id and relays are copied into the port's
        // own type, so the caller holds no reference into the transport.
        return with(std::optional<Proposal>(), [&peer](auto& p) -> std::optional<Proposal> {
            const auto found = p.privateInternetRelayProposal(peer);
            if (!found) return std::nullopt;
            return Proposal{found->id, found->relays};
        });
    }
    std::optional<ProtocolTime> expiresAt(const std::string& peer) const override {
        return with(std::optional<ProtocolTime>(), [&peer](auto& p) { return p.privateInternetExpiresAt(peer); });
    }
    bool waiting(const std::string& peer) const override {
        return with(false, [&peer](auto& p) { return p.privateInternetWaitingForPeer(peer); });
    }
    bool canAgree(const std::string& peer) const override {
        return with(false, [&peer](auto& p) { return p.canAgreePrivateInternet(peer); });
    }
    bool requestedByPeer(const std::string& peer) const override {
        return with(false, [&peer](auto& p) { return p.privateInternetRequestedByPeer(peer); });
    }
    QCoro::Task<void> setEnabled(bool on) override {
        // The local shared pointer lives in the coroutine frame, so the service survives until the
        // change has finished even if its other owners let go meanwhile. If it is already gone,
        // held() throws inside the coroutine, and the caller sees the error when awaiting the
        // task.
        const auto transport = held();
        const SharedResult<void> setting = transport->privateInternet().setPrivateInternetEnabled(on);
        co_await setting;
    }
    QCoro::Task<void> setRelay(std::optional<std::string> address) override {
        const auto transport = held();
        // An empty address is forwarded as an empty optional, which keeps it distinct from an
        // empty string.
        const SharedResult<void> setting = transport->privateInternet().setPrivateInternetRelay(std::move(address));
        co_await setting;
    }
    // Peer, callback and proposal id are taken by value because this coroutine can outlive the
    // caller's expression; references could dangle across the await. The callback is passed on
    // without being called here.
    QCoro::Task<void> agree(std::string peer, std::function<bool()> current,
                            std::optional<std::string> proposalId) override {
        const auto transport = held();
        auto agreeing = transport->privateInternet().agreePrivateInternet(std::move(peer), std::move(current),
                                                                          std::move(proposalId));
        co_await agreeing;
    }
    QCoro::Task<void> withdraw(std::string peer) override {
        const auto transport = held();
        auto withdrawing = transport->privateInternet().withdrawPrivateInternet(std::move(peer));
        co_await withdrawing;
    }

private:
    template <typename T, typename Read>
    T with(T fallback, Read read) const {
        // Locks once and keeps the pointer until read has returned, so the service cannot vanish
        // halfway through. For example, with(false, ...) gives false if the lock fails, and
        // otherwise whatever the lambda reads. The result is returned by value as T, so nothing
        // handed out refers to the service after the lock is released.
        const auto transport = m_transport.lock();
        if (!transport) return fallback;
        return read(transport->privateInternet());
    }
    // The counterpart of with() for changes: a silent fallback would make a change that never
    // happened look like success, so a missing service raises StateError. The caller must keep the
    // returned pointer for the whole operation.
    std::shared_ptr<transport::TransportService> held() const {
        auto transport = m_transport.lock();
        if (!transport) throw StateError("Transport service closed");
        return transport;
    }

    std::weak_ptr<transport::TransportService> m_transport;
};

}  // namespace

std::shared_ptr<ChatScreenTransport> bindChatScreen(std::shared_ptr<transport::TransportService> service) {
    return std::make_shared<ChatScreenBinding>(std::move(service));
}

std::shared_ptr<InPersonAddTransport> bindInPersonAdd(std::shared_ptr<transport::TransportService> service) {
    return std::make_shared<InPersonAddBinding>(std::move(service));
}

std::shared_ptr<ConnectionScreensTransport> bindConnectionScreens(
    std::shared_ptr<transport::TransportService> service) {
    return std::make_shared<ConnectionScreensBinding>(std::move(service));
}

std::shared_ptr<ContactCardsSource> bindContactCards(std::shared_ptr<transport::TransportService> service) {
    return std::make_shared<ContactCardsBinding>(std::move(service));
}

std::shared_ptr<GroupScreensTransport> bindGroupScreens(std::shared_ptr<transport::TransportService> service) {
    return std::make_shared<GroupScreensBinding>(std::move(service));
}

// Creates the bindings for one service and registers each under its port type. Those that hold a
// shared pointer keep the service alive while they exist; the options port merely observes it, so
// it does not extend that lifetime.
void registerTransportScreenPorts(AppServices& services, const std::shared_ptr<transport::TransportService>& service) {
    const std::shared_ptr<ChatScreenTransport> people = bindChatScreen(service);
    // The same object is registered under both port types, so people screens and the chat screen
    // share one binding. The chat port converts to the people port because it extends it.
    services.registerService<PeopleScreensTransport>(people);
    services.registerService<ChatScreenTransport>(people);
    // The conversation's live video rows and entry.
    services.registerService<ContactLiveVideoPort>(bindContactLiveVideo(service));
    // Whether a reaction can go to the contact.
    services.registerService<ContactReactionsPort>(bindContactReactions(service));
    services.registerService<InPersonAddTransport>(bindInPersonAdd(service));
    services.registerService<ConnectionScreensTransport>(bindConnectionScreens(service));
    services.registerService<HomeShellTransport>(std::make_shared<HomeShellBinding>(service));
    services.registerService<ScreenRowsTransport>(std::make_shared<ScreenRowsBinding>(service));
    services.registerService<ContactCardsSource>(bindContactCards(service));
    services.registerService<AppInvitationScreensTransport>(std::make_shared<AppInvitationScreensBinding>(service));
    services.registerService<GroupScreensTransport>(bindGroupScreens(service));
    // The shared pointer converts to a weak one in the constructor, which makes this registration
    // the exception among the bindings defined above.
    services.registerService<PrivateInternetOptionsPort>(std::make_shared<TransportOptionsPort>(service));
    services.registerService<AreaScreensTransport>(bindAreaScreens(service));
    services.registerService<PrivateRoomScreensTransport>(std::make_shared<PrivateRoomScreensBinding>(service));
}

}  // namespace ulvox
