// What the people screens take of the transport service: the contacts and
// their trust, the pairing requests, introductions, the people radar and the
// groups a conversation list shows (PeopleScreensTransport); what the
// conversation screen and the in-person page ask on top of that
// (ChatScreenTransport, InPersonAddTransport); and what
// the connection panel, the diagnostics page and the home notice read of the
// links (ConnectionScreensTransport). The composition root registers the
// transport service's bindings to them beside the service.
//
// The members answer as the service's members of the same names do: the
// companions' and the contact book's fail with StateError "Transport
// service is not initialized" before the service was initialized.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <QCoroFwd>

#include "ulvox_async/shared_result.h"
#include "ulvox_protocol/protocol_clock.h"

namespace ulvox {

class ContactBook;
class ContactState;
class DiscoveryIdentity;
struct IntroductionRequest;
struct MeshDiagnostics;
struct PeerProfile;

namespace transport {
class ContactCardTransport;
class TransportContactIntroductions;
class TransportContactTrust;
class TransportDeviceSends;
class TransportDirectLinks;
class TransportDirectSessions;
class TransportFindingPresence;
class TransportGroupEntries;
class TransportGroups;
class TransportHosting;
class TransportIdentity;
class TransportLanPeers;
class TransportLifecycleState;
class TransportNearbySessions;
class TransportPairing;
class TransportPrivateInternet;
}  // namespace transport

class PeopleScreensTransport {
public:
    virtual ~PeopleScreensTransport() = default;

    // Closed, or shutting down.
    virtual bool closed() const = 0;

    virtual ContactBook& contactBook() const = 0;
    virtual ContactState& contactState() const = 0;
    virtual DiscoveryIdentity& discoveryIdentity() const = 0;
    virtual transport::TransportContactTrust& contactTrust() const = 0;
    virtual transport::TransportPairing& pairing() const = 0;
    virtual transport::TransportDirectSessions& directSessions() const = 0;
    virtual transport::TransportLifecycleState& lifecycle() const = 0;
    virtual transport::TransportFindingPresence& findingPresence() const = 0;
    virtual transport::TransportGroups& groupState() const = 0;
    virtual transport::TransportGroupEntries& groupEntries() const = 0;

    virtual bool isSecureReady(const std::string& peer) const = 0;
    virtual QCoro::Task<void> requestVerification(std::string contactId) = 0;
    virtual QCoro::Task<void> clearVerification(std::string contactId) = 0;
    virtual QCoro::Task<void> setRecognition(std::string contactId, bool enabled) = 0;
    virtual QCoro::Task<void> resetPairing(std::string contactId) = 0;

    virtual std::vector<IntroductionRequest> introductionRequests() const = 0;
    virtual std::vector<PeerProfile> introductionChoices(const std::string& peer) const = 0;
    virtual QCoro::Task<std::string> introduce(std::string firstPeer, std::string secondPeer,
                                               std::function<bool()> current, std::optional<std::string> note) = 0;
    virtual QCoro::Task<void> answerIntroduction(std::string uid, bool accept, std::function<bool()> current) = 0;
};

class ChatScreenTransport : public PeopleScreensTransport {
public:
    virtual transport::ContactCardTransport& contactCards() const = 0;
    virtual transport::TransportPrivateInternet& privateInternet() const = 0;
    virtual transport::TransportContactIntroductions& contactIntroductions() const = 0;

    virtual bool waitingForConversationConsent(const std::string& deviceId) const = 0;
    virtual bool needsConversationResumption(const std::string& contactId) const = 0;
    virtual bool conversationResumed(const std::string& contactId) const = 0;
    virtual bool hasExpiredConversationConsent(const std::string& contactId) const = 0;
    virtual std::optional<std::string> introducedBy(const std::string& peer) const = 0;
    virtual bool privateInternetEnabled() const = 0;
    virtual std::optional<ProtocolTime> privateInternetExpiresAt(const std::string& peer) const = 0;
};

// The in-person adding page: the in-person window, the peers found near and
// the request or join that pairs with one of them.
class InPersonAddTransport : public PeopleScreensTransport {
public:
    virtual transport::ContactCardTransport& contactCards() const = 0;
    virtual transport::TransportNearbySessions& nearbySessions() const = 0;
    virtual transport::TransportDirectLinks& directLinks() const = 0;

    virtual bool pairingInProgress() const = 0;
    // StateError "In-person addition unavailable" without a foreground
    // interface or when the user may not communicate.
    virtual std::uint64_t beginInPersonAddition() = 0;
    virtual void endInPersonAddition(std::optional<std::uint64_t> generation) = 0;
    virtual bool inPersonAdditionActive() const = 0;
    virtual QCoro::Task<bool> requestInPersonPeer(std::string alias) = 0;
    virtual QCoro::Task<void> start() = 0;
    virtual SharedResult<void> startBluetooth() = 0;
    virtual QCoro::Task<bool> connect(std::string address) = 0;
};

class ConnectionScreensTransport {
public:
    virtual ~ConnectionScreensTransport() = default;

    virtual transport::TransportIdentity& identityState() const = 0;
    virtual transport::TransportDirectLinks& directLinks() const = 0;
    virtual transport::TransportLanPeers& lanPeers() const = 0;
    virtual transport::TransportHosting& hosting() const = 0;
    virtual transport::TransportDeviceSends& deviceSends() const = 0;
    virtual MeshDiagnostics diagnostics() const = 0;

    virtual SharedResult<void> startBluetooth() = 0;
    virtual QCoro::Task<bool> connect(std::string address) = 0;
    virtual QCoro::Task<void> startHosting() = 0;
};

}  // namespace ulvox
