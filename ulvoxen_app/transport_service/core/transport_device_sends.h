// TransportDeviceSends: the members of the transport service that the
// messaging service, the people list and the connection panel call
// directly: bytes addressed to an endpoint (pings, pongs and receipts), the
// record of a message the user sent (which keeps the conversation consent
// alive for a day), the manual connection to a local-network address and
// the disconnection of a peer.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QCoroFwd>
#include <QObject>

#include "ulvox_async/task_owner.h"
#include "ulvox_protocol/bytes.h"
#include "ulvox_protocol/protocol_clock.h"
#include "ulvoxen_app/transport_service/core/transport_texts.h"

namespace ulvox {

class ContactBook;
class ConnectionService;
class ContactState;
class DiscoveryIdentity;
class SecureSession;

namespace transport {

inline constexpr const char* kLocalConnectionFailed = "Local connection failed: ";
// A join the user asked for that is not tried, with the reason; the typed
// address is not logged.
inline constexpr const char* kLocalConnectionRefused = "Local connection not tried: ";
inline constexpr const char* kJoinAlreadyRunning = "another one is running";
inline constexpr const char* kJoinMayNotCommunicate = "this profile may not communicate now";
inline constexpr const char* kJoinContactsRestricted = "new contacts are restricted outside an in-person addition";
inline constexpr const char* kLocalConnectionOpened = "Local connection opened";
inline constexpr const char* kConversationDisconnected = "Conversation disconnected";
inline constexpr const char* kRecognitionAnnouncementUnavailable = "Recognition announcement unavailable: ";

struct DeviceSendEnvironment {
    ProtocolClockFunction now;
    std::function<bool()> closed;
    std::function<bool()> mayCommunicate;
    std::function<bool()> contactsRestricted;
    std::function<bool()> inPersonAdditionActive;
    std::function<ContactBook*()> contacts;
    ContactState* state = nullptr;
    std::function<DiscoveryIdentity*()> discovery;
    std::function<std::shared_ptr<ConnectionService>()> connections;
    std::function<SecureSession*(const std::string& endpointId)> sessionAt;
    std::function<void(const std::string&)> warn;
    std::function<void(const std::string&)> info;
    // The LAN transport's manual connect (address, requested conversation
    // time); absent without a LAN transport.
    std::function<QCoro::Task<void>(std::string address, std::optional<ProtocolTime> requestedAt)> lanConnect;
    // The running (or a new) profile announcement; its failure is logged.
    std::function<SharedResult<void>()> announceProfile;
    std::function<void(const std::string& peerId)> decline;
    std::function<std::optional<std::string>(const std::string& peerId)> nearbyEndpoint;
    std::function<void(const std::string& endpointName)> removeNearbyEndpoint;
    // The envelope send and the mesh private send: the fast lane's envelope
    // send, the secure-endpoint and secure-transport tests, the application
    // encoding at the envelope's priority, the mesh send of an application
    // text (with its lifetime) and the close of a peer's private mesh
    // session.
    std::function<bool(const std::string& peerId)> fastLaneConnected;
    std::function<QCoro::Task<void>(std::string peerId, std::string text)> sendEnvelope;
    std::function<bool(const std::string& endpointId)> isSecureEndpoint;
    std::function<bool(const std::string& peerId)> usesSecureTransport;
    std::function<QCoro::Task<void>(SecureSession& session, std::string text)> sendOnSession;
    std::function<QCoro::Task<void>(std::string peerId, std::string recipient, std::string text,
                                    std::optional<std::chrono::seconds> lifetime)>
        sendOnMesh;
    std::function<QCoro::Task<void>(std::string peerId, std::string reason)> closeMeshPrivate;
};

class TransportDeviceSends : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool lanConnecting READ lanConnecting NOTIFY lanConnectingChanged)
    Q_PROPERTY(bool contactUnavailable READ contactUnavailable NOTIFY contactUnavailableChanged)

public:
    static constexpr std::chrono::seconds kActivityHorizon{86400};
    static constexpr std::chrono::seconds kControlLifetime{60};

    explicit TransportDeviceSends(DeviceSendEnvironment environment);
    ~TransportDeviceSends() override;

    QCoro::Task<void> sendBytes(std::string endpointId, Bytes bytes);
    QCoro::Task<void> recordLocalMessage(std::string peerId, std::optional<ProtocolTime> activityAt = std::nullopt);
    QCoro::Task<bool> connect(std::string address);
    QCoro::Task<void> disconnect(std::string endpointId);

    bool lanConnecting() const { return m_lanConnecting; }
    bool contactUnavailable() const { return m_contactUnavailable; }

Q_SIGNALS:
    void lanConnectingChanged();
    void contactUnavailableChanged();

private:
    void setLanConnecting(bool value);
    void setContactUnavailable(bool value);

    DeviceSendEnvironment m_env;
    bool m_lanConnecting = false;
    bool m_contactUnavailable = false;
    // The profile announcements recordLocalMessage started; last member.
    TaskOwner m_tasks;
};

// The mesh lifetime of a device-level text: 60 seconds for a JSON object
// whose "type" is "ping", "pong" or "ack", none otherwise.
std::optional<std::chrono::seconds> deviceTextLifetime(const std::string& text);

}  // namespace transport
}  // namespace ulvox
