// What pairing requests, conversation consent and contact revocation ask of
// the rest of the transport service: the service core, the mesh router, the
// discovery identity, the contact book, the Noise session policy, the mesh
// pairing exchange and the features that hang off a pairing (waves, in-person
// addition, identity changes, gatherings). The transport service binds what
// it has; every member starts with an inert answer (absent, false, nothing
// done), so a graph without a concern still runs and refuses cleanly.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <QCoroTask>

#include "ulvox_protocol/peer_profile.h"
#include "ulvox_protocol/protocol_clock.h"
#include "ulvox_protocol/value.h"

namespace ulvox {

class SociableRequestScope;

// A mesh peer as the router knows it: its alias and its announced profile.
// `handle` is the router's own record of it, compared by identity to tell
// that the peer was not replaced meanwhile.
struct PairingPeer {
    std::string alias;
    PeerProfile profile;
    std::shared_ptr<const void> handle;
};

// The conversation a request carries: its current check, the fingerprint the
// offer was made for and the contact id. The pairing that answers it must
// authenticate exactly that contact and identity. Compared by address: an
// offer replaced or withdrawn is no longer the pairing's offer.
struct PairingConversationOffer {
    std::function<bool()> current;
    std::string fingerprint;
    std::string peer;
};

// A received mesh pairing message, kept with how it came.
struct PairingMessage {
    PairingPeer peer;
    ValueMap message;
    std::shared_ptr<const void> receivedLifetime;
};

class PairingSessionView;

// A mark on one session that does not keep the session alive: it tells the
// views of that very session from the others while the session lives, and
// marks nothing once the session is gone.
class SessionMark {
public:
    virtual ~SessionMark() = default;
    virtual bool gone() const = 0;
    virtual bool marks(const PairingSessionView& session) const = 0;
};

// The secure session of a pairing or a direct session, reduced to what
// refusing a request and revoking a contact read and do; the transport
// service adapts its secure sessions to it (SecureSessionView). Views are
// held by `SessionHandle`s.
class PairingSessionView : public std::enable_shared_from_this<PairingSessionView> {
public:
    virtual ~PairingSessionView() = default;

    // The mark of this session. By default the view is the session itself,
    // held weakly; a view made per call over a session owned elsewhere marks
    // that session instead.
    virtual std::shared_ptr<const SessionMark> mark() const;

    virtual std::optional<PeerProfile> helloProfile() const = 0;
    virtual std::optional<std::string> authenticatedPeerId() const = 0;
    virtual bool connected() const = 0;
    virtual bool closing() const = 0;
    virtual bool closed() const = 0;
    // A local or remote wave age band is set.
    virtual bool hasWaveBand() const = 0;
    virtual bool supportsSociableWaves() const = 0;
    virtual bool hasPairingCode() const = 0;
    // Tells the peer and closes with "Pairing declined".
    virtual QCoro::Task<void> decline() = 0;
    virtual QCoro::Task<void> close(std::string reason) = 0;

    std::optional<std::string> helloProfileId() const {
        const auto hello = helloProfile();
        if (!hello) return std::nullopt;
        return hello->id;
    }
    bool connectedAndOpen() const { return connected() && !closing(); }
    // Either side has sent a wave.
    bool isWaveRequest() const { return hasWaveBand(); }
    // Still running as a wave request: it supports waves, is neither
    // connected nor closed, and has a wave band or no pairing code yet.
    bool runsAsWaveRequest() const {
        return supportsSociableWaves() && !connectedAndOpen() && !closed() && (hasWaveBand() || !hasPairingCode());
    }
};

using SessionHandle = std::shared_ptr<PairingSessionView>;

namespace detail {

class ViewMark final : public SessionMark {
public:
    explicit ViewMark(std::weak_ptr<const PairingSessionView> view) : m_view(std::move(view)) {}
    bool gone() const override { return m_view.expired(); }
    bool marks(const PairingSessionView& session) const override {
        const auto view = m_view.lock();
        return view && view.get() == &session;
    }

private:
    std::weak_ptr<const PairingSessionView> m_view;
};

}  // namespace detail

inline std::shared_ptr<const SessionMark> PairingSessionView::mark() const {
    return std::make_shared<const detail::ViewMark>(weak_from_this());
}

// A direct session as consent expiry sees it.
struct DirectSessionEntry {
    std::string endpointId;
    SessionHandle session;
    // The mesh router has a link under the endpoint id.
    bool meshLinked = false;
    // Its admission as a mesh relay link is still current.
    bool relayAdmitted = false;
    // Its connection is still being admitted: the consent the admission
    // records is not there yet, and the admission checks it itself.
    bool admitting = false;
};

// How a pairing message goes out: in person, over an identity change's direct
// route, and the check that must still hold when it is sent.
struct PairingSendOptions {
    bool inPerson = false;
    bool overIdentityChangeRoute = false;
    std::function<bool()> current;
};

// What a mesh pairing starts with.
struct MeshPairingStart {
    std::string alias;
    std::string sessionId;
    bool inPerson = false;
    bool verificationOnly = false;
    bool conversationRequested = false;
    std::optional<ProtocolTime> conversationGestureAt;
    std::shared_ptr<void> identityChange;
};

// The wave a request makes: its gesture check and the captured scope's
// outcome.
struct WaveRequestScope {
    // Retires the scope; it is stored under the alias until the request ends.
    std::function<void()> retire;
    // The captured scope itself, which the pairing takes over when it starts.
    std::shared_ptr<SociableRequestScope> scope;
};

struct PairingHooks {
    // --- service core
    std::function<bool()> closed = [] { return true; };
    // The user may communicate now.
    std::function<bool()> mayCommunicate = [] { return false; };
    std::function<bool()> contactsRestricted = [] { return true; };
    // The user interface is attached and in the foreground.
    std::function<bool()> uiForeground = [] { return false; };
    std::function<ProtocolTime()> now = [] { return ProtocolTime{}; };
    std::function<void(const std::string&)> warn = [](const std::string&) {};
    // The opening of the contact's private mesh session, when one is pending.
    std::function<std::optional<QCoro::Task<void>>(std::string contactId)> pendingMeshOpening = [](std::string) {
        return std::optional<QCoro::Task<void>>();
    };
    std::function<bool(const std::string& contactId, const std::string& fingerprint)> hasConsentedTextSession =
        [](const std::string&, const std::string&) { return false; };
    std::function<bool(const std::string& contactId)> isSecureReady = [](const std::string&) { return false; };
    // An automatic LAN connection runs, or a direct session is pairing.
    std::function<bool()> directPairingInProgress = [] { return false; };
    // The endpoint id the connection service holds for a device, and its
    // metadata object (compared by identity).
    std::function<std::optional<std::string>(const std::string& deviceId)> endpointOf = [](const std::string&) {
        return std::optional<std::string>();
    };
    std::function<std::shared_ptr<const void>(const std::string& deviceId)> connectionMetadata =
        [](const std::string&) { return std::shared_ptr<const void>(); };

    // --- private mesh sessions and direct sessions
    std::function<std::vector<std::string>()> privateMeshContacts = [] { return std::vector<std::string>(); };
    std::function<SessionHandle(const std::string& contactId)> privateMeshSession = [](const std::string&) {
        return SessionHandle();
    };
    std::function<QCoro::Task<void>(std::string contactId, std::string reason)> closePrivateMeshSession =
        [](std::string, std::string) { return nothing(); };
    std::function<std::vector<DirectSessionEntry>()> directSessions = [] { return std::vector<DirectSessionEntry>(); };
    // The direct session at the endpoint id.
    std::function<SessionHandle(const std::string& endpointId)> directSessionAt = [](const std::string&) {
        return SessionHandle();
    };
    std::function<void(const std::string& linkId)> removeLink = [](const std::string&) {};

    // --- mesh router
    std::function<std::vector<PairingPeer>()> knownPeers = [] { return std::vector<PairingPeer>(); };
    std::function<std::optional<PairingPeer>(const std::string& alias)> meshPeer = [](const std::string&) {
        return std::optional<PairingPeer>();
    };
    std::function<bool(const std::string& alias)> hasRoute = [](const std::string&) { return false; };
    // The check of the router's current direct route to the alias; empty
    // when there is none.
    std::function<std::function<bool()>(const std::string& alias)> captureDirectRoute = [](const std::string&) {
        return std::function<bool()>();
    };

    // --- discovery identity and contact book
    std::function<std::string()> localAlias = [] { return std::string(); };
    std::function<std::optional<std::string>(const std::string& alias)> authenticatedContact = [](const std::string&) {
        return std::optional<std::string>();
    };
    std::function<std::optional<std::string>(const PeerProfile& announced)> recognizedContact = [](const PeerProfile&) {
        return std::optional<std::string>();
    };
    // The public id of the contact's recorded identity.
    std::function<std::optional<std::string>(const std::string& contactId)> identityPublicId = [](const std::string&) {
        return std::optional<std::string>();
    };
    std::function<bool(const std::string& id)> blocked = [](const std::string&) { return false; };
    std::function<bool(const std::string& contactId)> contactPermitted = [](const std::string&) { return false; };
    std::function<bool(const std::string& contactId)> hasConversationConsent = [](const std::string&) { return false; };
    std::function<bool(const std::string& contactId)> recognitionEnabled = [](const std::string&) { return false; };
    // The record exists with a secret, is not verified, recognition is not
    // disabled, and its last recognition activity lies 24 hours or more back.
    std::function<bool(const std::string& contactId)> temporaryRecognitionExpired = [](const std::string&) {
        return false;
    };
    std::function<void(const std::string& contactId, ProtocolTime at)> recordOutbound = [](const std::string&,
                                                                                           ProtocolTime) {};
    std::function<QCoro::Task<void>()> announceProfile = [] { return nothing(); };

    // --- Noise session policy
    std::function<bool(const std::string& key)> claimHandshake = [](const std::string&) { return false; };

    // The mesh pairing exchange answers these: its sessions by alias, the
    // contact its session stands for, starting a pairing, sending a pairing
    // message, queueing a received one on its alias's chain, ending a
    // session with its state, and the completion waited on by a pairing.
    std::function<std::vector<std::string>()> pairingSessionAliases = [] { return std::vector<std::string>(); };
    std::function<SessionHandle(const std::string& alias)> pairingSession = [](const std::string&) {
        return SessionHandle();
    };
    std::function<QCoro::Task<bool>(MeshPairingStart start)> beginMeshPairing = [](MeshPairingStart) {
        return answer(false);
    };
    std::function<QCoro::Task<void>(std::string alias, ValueMap message, PairingSendOptions options)> sendPairing =
        [](std::string, ValueMap, PairingSendOptions) { return unavailable(); };
    std::function<void(PairingMessage message)> enqueuePairing = [](PairingMessage) {};
    // The one timer of the alias's pairing: the invite's lapse before the
    // pairing starts, its deadline after. Arming replaces the alias's timer.
    std::function<void(const std::string& alias, std::chrono::milliseconds after, std::function<void()> action)>
        armPairingTimer = [](const std::string&, std::chrono::milliseconds, std::function<void()>) {};
    std::function<void(const std::string& alias)> cancelPairingTimer = [](const std::string&) {};
    // Ends the alias's pairing session and its state; answers whether one
    // was registered. `notifyPeer` finishes an in-person session instead of
    // closing it.
    std::function<bool(const std::string& alias, bool notifyPeer)> retirePairingSession = [](const std::string&, bool) {
        return false;
    };
    std::function<void(const std::string& alias)> completePairing = [](const std::string&) {};
    // Adds the alias to the peers requested in person, or takes it out: the
    // in-person window ends their requests when it closes.
    std::function<void(const std::string& alias, bool held)> markInPersonPeer = [](const std::string&, bool) {};
    std::function<void(const std::string& key)> removeInviteCooldown = [](const std::string&) {};
    std::function<void(const std::string& contactId)> removePairedAliases = [](const std::string&) {};

    // Sociable waves: the pending set-ups, whether a wave to the alias may
    // go now, capturing its scope, and retiring a session's wave request.
    std::function<std::size_t()> sociableSetups = [] { return std::size_t{0}; };
    std::function<bool(const std::string& alias)> waveAllowed = [](const std::string&) { return false; };
    std::function<std::optional<WaveRequestScope>(const std::string& alias, const std::string& person)> captureWave =
        [](const std::string&, const std::string&) { return std::optional<WaveRequestScope>(); };
    std::function<QCoro::Task<void>(SessionHandle session)> retireWaveRequest = [](SessionHandle) { return nothing(); };

    // In-person addition: the transport service binds them to the exchange's
    // route check and the direct pairing port, whose window stays closed
    // until in-person addition is built.
    std::function<bool()> inPersonAdditionActive = [] { return false; };
    std::function<bool(const std::string& alias)> hasDirectAdditionRoute = [](const std::string&) { return false; };

    // Identity changes: whether the change is still current and owned,
    // marking its invite pending, and retiring the accepted change whose
    // invite was pending for the alias.
    std::function<bool(const std::shared_ptr<void>& change)> identityChangeCurrent = [](const std::shared_ptr<void>&) {
        return false;
    };
    std::function<void(const std::shared_ptr<void>& change)> markInvitePending = [](const std::shared_ptr<void>&) {};
    std::function<void(const std::string& alias)> retireInvitedIdentityChange = [](const std::string&) {};
    // Retires the contact's accepted, else presented, identity change and
    // closes its session.
    std::function<void(const std::string& contactId)> retireContactIdentityChange = [](const std::string&) {};

    // Gatherings: exchanges in progress count toward the pairing slots, and
    // their resumes wake when a slot frees. The transport service binds them
    // to the exchange's neighbour ports, inert until gatherings are built.
    std::function<std::size_t()> gatheringExchanges = [] { return std::size_t{0}; };
    std::function<void()> wakeGatheringResumes = [] {};

    static QCoro::Task<void> nothing() { co_return; }
    static QCoro::Task<bool> answer(bool value) { co_return value; }
    static QCoro::Task<void> unavailable();
};

}  // namespace ulvox
