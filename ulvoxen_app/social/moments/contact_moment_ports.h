// What the moments take of the rest of the application, as two ports:
// ContactMomentTransport, the transport service's moment binding and the
// connection service's readiness events; and MomentContactDirectory, the
// known contacts with their keys and standing (consent, block list,
// community policy). The application binds both over its services; the
// tests give their own.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QCoroTask>
#include <QObject>

#include "ulvox_protocol/peer_profile.h"
#include "ulvoxen_app/social/transport/transport_contact_moments.h"
#include "ulvoxen_app/transport_service/feature/transport_finding.h"

namespace ulvox {

// Whether a check holds; a failing check does not.
inline bool momentCheckHolds(const std::function<bool()>& check) {
    try {
        return check && check();
    } catch (...) {
        return false;
    }
}

class ContactMomentTransport {
public:
    using Endpoint = std::shared_ptr<transport::ContactMomentEndpoint>;

    virtual ~ContactMomentTransport();

    // StateError "Moment endpoint unavailable" when the transport refuses
    // the endpoint; answers the detach, which waits for the binding's close.
    virtual std::function<QCoro::Task<void>()> attach(Endpoint endpoint) = 0;
    virtual std::optional<transport::ContactMomentPort> connectedPort(const Endpoint& endpoint,
                                                                      const std::string& contactId) = 0;
    virtual QCoro::Task<std::optional<transport::ContactMomentPort>> preparePort(Endpoint endpoint,
                                                                                 std::string contactId,
                                                                                 std::function<bool()> stillWanted) = 0;
    virtual bool ownsPort(const Endpoint& endpoint, const transport::ContactMomentPort& port) const = 0;
    virtual std::optional<transport::ContactMomentAuthor> prepareAuthor(const Endpoint& endpoint,
                                                                        const std::string& contactId,
                                                                        std::function<bool()> guard) = 0;
    virtual bool ownsAuthor(const Endpoint& endpoint, const transport::ContactMomentAuthor& author) const = 0;
    virtual bool ownsReceipt(const transport::ContactMomentReceipt& receipt) const = 0;
    // The received frame's remaining lifetime; zero once it ran out.
    virtual std::chrono::microseconds remaining(const transport::ContactMomentReceipt& receipt) const = 0;

    // The devices with a live connection now.
    virtual std::vector<std::string> connectedDevices() const = 0;
    // Calls `ready` with the device id of every connection that becomes
    // ready; answers the call that stops it.
    virtual std::function<void()> observeDeviceReady(std::function<void(const std::string& deviceId)> ready) = 0;
};

class MomentContactDirectory : public QObject {
    Q_OBJECT
public:
    ~MomentContactDirectory() override;

    virtual std::vector<PeerProfile> knownContacts() const = 0;
    std::optional<PeerProfile> knownContact(const std::string& contactId) const;
    // Lower-case hex SHA-256 of the contact's signing key as the transport
    // holds it now, or none.
    virtual std::optional<std::string> identityFingerprint(const std::string& contactId) const = 0;
    virtual transport::FindingAccessRevision accessRevision(const std::string& contactId) const = 0;
    virtual bool hasConversationConsent(const std::string& contactId) const = 0;
    virtual bool isBlocked(const std::string& contactId) const = 0;
    virtual bool showsProfile(const std::string& contactId) const = 0;
    // The community policy hides this content id ("moment:" and a key).
    virtual bool isHidden(const std::string& contentId) const = 0;
    virtual bool termsAccepted() const = 0;
    virtual QCoro::Task<void> block(std::string contactId) = 0;
    // The id of the device's present mesh identity.
    virtual std::string ownIdentityId() const = 0;

Q_SIGNALS:
    // The known contacts, the block list or the community lists changed.
    void changed();
};

}  // namespace ulvox
