// PairingRequests: the transport service's side of asking a nearby peer for a
// contact connection. It decides which peers can be asked, checks a request,
// keeps pairings to four at a time, decides which side opens the mesh pairing
// (the one whose discovery alias sorts first) and otherwise sends an invite
// that lapses after 10 seconds, gives a device the user asks to connect to a
// short allowance, handles received pairing messages one at a time per alias,
// and removes a request with every piece of state that belongs to it.
//
// Runs on the event loop. Work that waits keeps generations and tokens it
// captured, never addresses.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <QCoroTask>
#include <QProperty>

#include "ulvox_async/cancellation.h"
#include "ulvox_async/operation_chain.h"
#include "ulvox_async/shared_result.h"
#include "ulvox_protocol/protocol_clock.h"
#include "ulvoxen_app/transport_service/contacts/pairing_ports.h"

namespace ulvox {

class ContactState;
class PeerConnectionRequest;

// When an allowance was given and until when it holds.
struct PeerAllowance {
    ProtocolTime at;
    ProtocolTime expires;
};

// The options of a mesh request.
struct MeshPeerRequest {
    bool inPerson = false;
    bool requestedByUser = true;
    bool verificationOnly = false;
    bool wave = false;
    std::function<bool()> waveGestureCurrent;
    std::optional<ProtocolTime> conversationGestureAt;
    // Kept by the capturer: the stored offer is compared by identity.
    std::shared_ptr<const PairingConversationOffer> conversationOffer;
    std::shared_ptr<void> identityChange;
};

class PairingRequests {
public:
    static constexpr std::size_t kPairingCapacity = 4;
    static constexpr std::chrono::seconds kInviteTimeout{10};
    static constexpr std::chrono::seconds kAllowanceLifetime{30};
    static constexpr std::size_t kMaximumAllowances = 256;

    // The state and the hooks must outlive the requests.
    PairingRequests(ContactState& state, PairingHooks& hooks);
    ~PairingRequests();
    PairingRequests(const PairingRequests&) = delete;
    PairingRequests& operator=(const PairingRequests&) = delete;

    // Asks the first requestable peer for the contact or device id; does
    // nothing when there is none.
    QCoro::Task<void> requestPeer(std::string id);
    bool canRequestPeer(const std::string& id) const;
    // The first known peer that is, or stands for, the id and has a route.
    std::optional<PairingPeer> requestablePeer(const std::string& id) const;

    // The user asked to connect to the device: it leaves the suppressed
    // peers and may connect for 30 seconds.
    void allowRequestedPeer(const std::string& deviceId);
    // Takes the device's allowance out; answers its grant time while it
    // holds.
    std::optional<ProtocolTime> takeAllowance(const std::string& deviceId);
    const std::vector<std::pair<std::string, PeerAllowance>>& peerAllowances() const { return m_peerAllowances; }

    // True when a pairing or an invite went out; every refusal answers false
    // and changes nothing, except that a granted handshake slot stays counted.
    QCoro::Task<bool> requestMeshPeer(std::string alias, MeshPeerRequest options = {});

    // Hands a received pairing message to the exchange, which queues it
    // behind the earlier ones of its alias.
    void enqueuePairing(PairingMessage message);
    // The pairing started: the alias no longer awaits an invite.
    void dropAwaitedInvite(const std::string& alias);
    // Ends everything pending for the alias.
    void removeRequest(const std::string& alias, bool notifyPeer = false);
    std::size_t pendingPairingCount() const;
    // A pairing slot freed: wakes those waiting for one.
    void signalPairingSlot();
    bool pairingInProgress() const;

    // Shows a request made for the key (an alias or an endpoint id).
    void addRequest(const std::string& key, std::shared_ptr<PeerConnectionRequest> request);
    // Drops the key's request from the screens, and its device from the
    // verifications under way unless the user asked for one.
    void dropRequest(const std::string& key);
    // The direct sessions' pending requests, keyed by endpoint id: shown
    // beside the mesh ones, and dropped from the screens once they leave.
    void showDirectRequests(
        const std::vector<std::pair<std::string, std::shared_ptr<PeerConnectionRequest>>>& requests);
    void removeVerificationUnderWay(const std::string& contactId);

    // Shutdown: completes the slot waiter, cancels the timers, clears the
    // offers and refuses further pairing messages.
    void close();

    // Request state, read and written by the pairing exchange and consent.
    std::set<std::string> awaitedInvites;
    std::set<std::string> outgoingRequests;
    std::map<std::string, std::shared_ptr<const PairingConversationOffer>> conversationOffers;
    std::map<std::string, std::optional<ProtocolTime>> requestedConversationTimes;
    std::map<std::string, PairingMessage> parkedPairingMessages;
    std::map<std::string, WaveRequestScope> outgoingWaveScopes;
    std::map<std::string, std::shared_ptr<PeerConnectionRequest>> pairingRequests;
    QProperty<std::vector<std::shared_ptr<PeerConnectionRequest>>> connectionRequests;
    QProperty<std::vector<std::string>> verificationsUnderWay;
    std::set<std::string> requestedVerifications;
    SharedResult<void> pairingSlotFreed;

private:
    std::optional<std::string> contactFor(const PairingPeer& peer) const;
    QCoro::Task<bool> sendInvite(std::string alias, MeshPeerRequest options, std::optional<ProtocolTime> gestureAt);

    ContactState& m_state;
    PairingHooks& m_hooks;
    std::vector<std::pair<std::string, PeerAllowance>> m_peerAllowances;
    bool m_closed = false;
    std::set<std::string> m_directKeys;
    // Expires with the requests: a timer of the exchange that fires later
    // does nothing.
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

}  // namespace ulvox
