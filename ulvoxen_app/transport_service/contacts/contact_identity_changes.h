// ContactIdentityChanges: the companion of the transport service that offers
// the user a known contact's changed identity keys and renews the contact
// once the user accepts. The private-peer check refuses a contact that
// authenticates with another fingerprint and hands the change here; it is
// presented for at most 120 seconds while the user looks at the application.
// An accepted change renews the pairing over the LAN service the change came
// from, else over the mesh (in person when contacts are restricted), and
// only that renewal session is admitted for the contact meanwhile. The
// contact book replaces the contact and retires the change.
//
// Everything runs on the event loop. Every wait is followed by a check that
// the accepted table still holds this very change; captured checks compare
// generations and the presentation token by value.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QCoroTask>

#include "ulvox_async/shared_result.h"
#include "ulvox_protocol/peer_profile.h"
#include "ulvox_protocol/protocol_clock.h"
#include "ulvox_transport/mesh/mesh_direct.h"
#include "ulvoxen_app/contact_book/book/contact_book_ports.h"
#include "ulvoxen_app/transport_service/contacts/pairing_ports.h"
#include "ulvoxen_app/transport_service/contacts/private_peer_check.h"
#include "ulvoxen_app/transport_service/core/transport_lan_discovery.h"
#include "ulvoxen_app/transport_service/core/transport_texts.h"

namespace ulvox {

class ContactState;
class Timer;
class TimerFactory;

namespace transport {

// The notice screens are handed; they compare notices by identity.
struct ContactIdentityChangeNotice {
    std::string contactId;
    std::string contactName;
};
using IdentityChangeNotice = std::shared_ptr<const ContactIdentityChangeNotice>;
// The accepting screen's check: whether it still stands behind the
// acceptance. Compared by identity when cancelling.
using IdentityChangeCheck = std::shared_ptr<const std::function<std::optional<bool>()>>;
// Told that a renewal failed after the acceptance committed to it, with a
// check of whether a retry still makes sense.
using IdentityChangeCancelled = std::function<void(std::function<bool()> retryAllowed)>;

// Where a renewal over the local network goes.
struct IdentityChangeLanRoute {
    std::string address;
    std::string serviceKey;
    LanServiceRecord service;
};

// The first host of the service that is not link-local, as the "ws" URI of
// the socket path; an IPv6 host is bracketed. None without such a host.
std::optional<std::string> identityChangeLanAddress(const LanServiceRecord& service);

// A presented or accepted change. The contact book reads and writes the
// base; the rest is this companion's.
struct ContactIdentityChangeRecord final : ContactIdentityChange {
    IdentityChangeNotice notice;
    PeerProfile announcedProfile;
    std::string contactId;
    std::string recipient;
    std::function<bool()> routeCurrent;
    std::function<bool()> retryAllowed;
    // The current check of the direct egress over an in-person link; empty
    // when there was none.
    std::function<bool()> inPersonEgress;
    // That egress itself: an in-person renewal's messages go over it alone.
    std::optional<MeshDirectEgress> exactLink;
    std::optional<IdentityChangeLanRoute> lanRoute;
    ProtocolTime renewalDeadline;
    std::unique_ptr<Timer> presentationTimer;
    // Present while an acceptance waits for a mesh renewal.
    std::optional<SharedResult<bool>> renewalWaiter;
    std::unique_ptr<Timer> renewalTimer;
    std::function<bool()> learnedRoute;
    // The renewal session, by address, and how to close it.
    const void* renewalSession = nullptr;
    std::function<QCoro::Task<void>(std::string reason)> closeRenewal;
    std::function<void()> endChange;
    IdentityChangeCheck acceptCurrent;
    IdentityChangeCancelled onCancelled;
    bool invitePending = false;
    bool retired = false;
};

// What the changes ask of the service core, the user interface, the mesh
// router, the LAN transport, the pairing requests and the message service.
// Every member starts inert: no interface, no route, nothing renewed.
struct IdentityChangeHooks {
    // --- service core and user interface
    std::function<bool()> closed = [] { return true; };
    std::function<bool()> hasUi = [] { return false; };
    std::function<bool()> uiForeground = [] { return false; };
    // The visibility guard of what the user sees now.
    std::function<std::function<bool()>()> captureVisibleContent = [] { return std::function<bool()>(); };
    // None when the shell cannot tell; the foreground flag answers then.
    std::function<std::optional<bool>()> appHasForegroundFocus = [] { return std::optional<bool>(); };
    std::function<bool()> canCommunicate = [] { return false; };
    std::function<std::string()> localDeviceId = [] { return std::string(); };
    std::function<bool()> contactsRestricted = [] { return true; };
    std::function<bool(const std::string& id)> blocked = [](const std::string&) { return false; };
    std::function<ProtocolTime()> now = [] { return ProtocolTime{}; };
    // The name of the contact among the discovery identity's known contacts.
    std::function<std::optional<std::string>(const std::string& contactId)> contactName = [](const std::string&) {
        return std::optional<std::string>();
    };
    std::function<bool(const std::string& contactId)> isAuthorizedContact = [](const std::string&) { return false; };

    // --- mesh router
    std::function<std::optional<PeerProfile>(const std::string& alias)> meshPeerProfile = [](const std::string&) {
        return std::optional<PeerProfile>();
    };
    std::function<bool(const std::string& alias)> hasRoute = [](const std::string&) { return false; };
    // The current check of a direct egress to the alias over a "ble:" or
    // "lan:" link the router still owns; empty without one.
    std::function<std::function<bool()>(const std::string& alias)> inPersonEgress = [](const std::string&) {
        return std::function<bool()>();
    };
    // The egress behind that check, which pins an in-person renewal to its
    // link; none without one.
    std::function<std::optional<MeshDirectEgress>(const std::string& alias)> inPersonExactLink =
        [](const std::string&) { return std::optional<MeshDirectEgress>(); };
    // The check of a route to the alias learned within the last 90 seconds
    // over a current link; empty without one.
    std::function<std::function<bool()>(const std::string& alias)> captureLearnedRoute = [](const std::string&) {
        return std::function<bool()>();
    };
    std::function<std::uint64_t()> meshRevision = [] { return std::uint64_t{0}; };
    // The requestable mesh peer of the contact whose identity's public id is
    // not blocked and resolves to the contact; its alias is that public id.
    std::function<std::optional<PairingPeer>(const std::string& contactId)> retryPeer = [](const std::string&) {
        return std::optional<PairingPeer>();
    };

    // --- LAN transport; absent when there is none
    std::function<bool()> lanAvailable = [] { return false; };
    std::function<bool()> lanPausedForTemporaryNetwork = [] { return false; };
    std::function<std::vector<LanServiceRecord>()> lanServices = [] { return std::vector<LanServiceRecord>(); };
    // Whether the service discovered under the key is still the captured one.
    std::function<bool(const std::string& key, const LanServiceRecord& captured)> lanServiceStill =
        [](const std::string&, const LanServiceRecord&) { return false; };
    struct LanRenewal {
        std::string address;
        std::string contactId;
        std::string alias;
        std::optional<ProtocolTime> conversationGestureAt;
        std::function<bool()> openingCurrent;
        // Hands over the renewal session: its address and its close.
        std::function<void(const void* session, std::function<QCoro::Task<void>(std::string)> close)> onOwned;
    };
    std::function<QCoro::Task<void>(LanRenewal renewal)> lanConnect = [](LanRenewal) -> QCoro::Task<void> {
        co_return;
    };

    // --- pairing requests and the message service
    std::function<QCoro::Task<bool>(std::string alias, bool inPerson, std::optional<ProtocolTime> gestureAt,
                                    std::shared_ptr<void> change)>
        requestMeshPeer = [](std::string, bool, std::optional<ProtocolTime>, std::shared_ptr<void>) {
            return PairingHooks::answer(false);
        };
    std::function<void(const std::string& alias)> removeRequest = [](const std::string&) {};
    // The pending request and the pairing session under the alias, by
    // address.
    std::function<const void*(const std::string& alias)> pendingRequest = [](const std::string&) {
        return static_cast<const void*>(nullptr);
    };
    std::function<const void*(const std::string& alias)> pairingSession = [](const std::string&) {
        return static_cast<const void*>(nullptr);
    };
    // How to close the pairing session under the alias; empty without one.
    std::function<std::function<QCoro::Task<void>(std::string)>(const std::string& alias)> pairingSessionCloser =
        [](const std::string&) { return std::function<QCoro::Task<void>(std::string)>(); };
    // Marks the contact's identity change under way in the message service;
    // answers the action that ends it.
    std::function<std::function<void()>(const std::string& contactId)> beginContactIdentityChange =
        [](const std::string&) { return std::function<void()>(); };
    // The in-person window is open and may be used now.
    std::function<bool()> inPersonAdditionActive = [] { return false; };
    // Drops the pending contact confirmations; answers whether any were.
    std::function<bool()> dropContactConfirmations = [] { return false; };
};

class ContactIdentityChanges final : public IdentityChangeGate {
public:
    static constexpr std::size_t kMaximumPresented = 16;
    static constexpr std::chrono::seconds kPresentation{120};
    static constexpr std::chrono::seconds kRenewalDelay{30};

    // The state, the hooks and the timers must outlive the changes.
    ContactIdentityChanges(ContactState& state, IdentityChangeHooks& hooks, TimerFactory& timers);
    ~ContactIdentityChanges() override;
    ContactIdentityChanges(const ContactIdentityChanges&) = delete;
    ContactIdentityChanges& operator=(const ContactIdentityChanges&) = delete;

    using Change = std::shared_ptr<ContactIdentityChangeRecord>;

    // --- the private-peer check's side
    std::optional<bool> admitRenewal(const std::string& contactId, const PeerProfile& announced,
                                     const std::string& fingerprint, const std::string* recipient,
                                     const CheckedSession& session, bool allowInPerson) override;
    void noticeIdentityChange(const CheckedSession& session, const PeerProfile& announced, const std::string& contactId,
                              const std::string& previousFingerprint, const std::string& fingerprint,
                              const std::string& recipient) override;

    // --- for the screens
    IdentityChangeNotice contactIdentityChange(const std::string& contactId) const;
    // Presented changes first, then accepted ones, each in insertion order.
    std::vector<IdentityChangeNotice> contactIdentityChangeNotices() const;
    QCoro::Task<bool> acceptContactIdentityChange(IdentityChangeNotice notice, IdentityChangeCheck check,
                                                  IdentityChangeCancelled onCancelled = {});
    bool isWaitingForContactIdentityChange(const IdentityChangeNotice& notice) const;
    bool isSendingContactIdentityChange(const IdentityChangeNotice& notice) const;
    void cancelPendingContactIdentityChange(const IdentityChangeNotice& notice, const IdentityChangeCheck& check);
    bool isContactIdentityChangeRequest(const IdentityChangeNotice& notice, const void* request) const;
    using Retry = std::function<QCoro::Task<bool>()>;
    std::optional<Retry> captureContactIdentityChangeRetry(const std::string& contactId);
    std::function<bool()> captureInPersonContactChangeCompletion(const IdentityChangeNotice& notice);

    // --- for the pairing, the contact book and the life cycle
    void retireIdentityChange(const Change& change, bool close = true, bool reportFailure = false);
    // Ends every change and the pending contact confirmations.
    void retireContactIdentityChanges();
    bool identityChangeCurrent(const Change& change);
    bool identityChangeRouteCurrent(const Change& change);
    bool ownsContactIdentityChange(const Change& change);
    bool matchesIdentityChangeAlias(const Change& change, const PeerProfile& profile) const;
    // A mesh router change: waiters whose change is no longer owned give up.
    void meshChanged();
    // The accepted change whose invite is pending under the alias.
    void retireInvitedIdentityChange(const std::string& alias);
    // The first accepted change still under way whose renewal waits for
    // the peer under the alias to answer its invite; none without one.
    Change invitedChange(const std::string& alias) const;
    // What a mesh pairing with `peer` renews as it starts: the change it was
    // given, else, for a pairing the user asked for by an invite still
    // awaited, the change waiting on that invite. A change is renewed only
    // by a pairing the user asked for, by the first such pairing, while it
    // is current and for the peer it was noticed with; then it no longer
    // waits for its invite.
    struct Renewal {
        bool refused = false;
        Change change;
    };
    Renewal joinMeshPairing(Change given, const PeerProfile& peer, bool requestedByUser, bool awaitingInvite);
    // The contact's accepted, else presented, change.
    void retireContactIdentityChange(const std::string& contactId);
    // The renewal pairing took the session.
    void bindRenewalSession(const Change& change, const void* session,
                            std::function<QCoro::Task<void>(std::string)> close);
    // The presented or accepted change behind the contact book's view of it.
    Change recordOf(const ContactIdentityChange& change) const;
    // The accepted change whose renewal is the session.
    Change renewedBy(const void* session) const;
    Change accepted(const std::string& contactId) const;
    // The exact link of the accepted change renewing over the alias in
    // person; none without one.
    std::optional<MeshDirectEgress> exactLinkFor(const std::string& alias) const;
    Change presented(const std::string& contactId) const;
    std::size_t presentedCount() const { return m_presentedOrder.size(); }

private:
    QCoro::Task<bool> waitForMeshRenewal(Change change);
    QCoro::Task<bool> renew(Change change, std::optional<ProtocolTime> gestureAt);
    bool erase(const Change& change);
    Change find(const IdentityChangeNotice& notice) const;

    ContactState& m_state;
    IdentityChangeHooks& m_hooks;
    TimerFactory& m_timers;
    // Contact id to change, with the insertion order beside.
    std::map<std::string, Change> m_presented;
    std::vector<std::string> m_presentedOrder;
    std::map<std::string, Change> m_accepted;
    std::vector<std::string> m_acceptedOrder;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

}  // namespace transport
}  // namespace ulvox
