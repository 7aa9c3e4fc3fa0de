// TransportLiveTalkie: the two live ways of a private talkie with one
// contact. Live Bluetooth push-to-talk sends its floor signals and short
// Opus packets as sealed datagrams of the contact's mesh private session,
// directly over one Bluetooth link (TalkieBlePort); the live peer-to-peer
// talkie negotiates a WebRTC burst over a connected direct LAN session on
// which both sides announced live talkie (TalkieLivePort). Both ports are
// built on the binding snapshot and latch.
//
// The Bluetooth port is kept per mesh private session and handed out again
// while it is current; it holds only while the application is in the
// foreground with its content shown, so a trip to the background stales it
// for good.
//
// It takes part in the transport through the feature registration
// (live_talkie_transport_binding.h builds it over a service and registers
// it).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <QCoroFwd>
#include <QPointer>

#include "ulvox_protocol/media/talkie_live_signal.h"
#include "ulvox_protocol/voice/talkie_ble_signal.h"
#include "ulvoxen_app/transport_service/core/transport_feature_registry.h"
#include "ulvoxen_app/transport_service/core/transport_private_ports.h"
#include "ulvoxen_app/transport_service/feature/feature_stream.h"

namespace ulvox {

class SecureSession;

namespace transport {

struct BleTalkieProfile;
class TransportContactsPort;
struct TransportDependencies;
class TransportDirectSessions;
class TransportFeatureModel;
class TransportLifePort;
class TransportMeshPort;

struct TalkieBlePort {
    using Check = std::function<bool()>;
    // This device is the floor authority of the pair.
    bool authority = false;
    FeatureStream<TalkieBleSignal> signals;
    // MessageAdmissionCancelled for a lifetime above 10.564 s, a stale port,
    // a caller that no longer wants it, a signal that breaks the grant rule,
    // an audio signal sealed above the profile's bound, or a deadline passed.
    std::function<QCoro::Task<void>(TalkieBleSignal signal, std::chrono::microseconds lifetime, Check current)>
        send;
    Check current;
};

struct TalkieLivePort {
    using Check = std::function<bool()>;
    QPointer<SecureSession> session;
    FeatureStream<TalkieLiveSignal> signals;
    std::function<QCoro::Task<void>(TalkieLiveSignal signal, Check current)> send;
    Check current;
};

class TransportLiveTalkie {
public:
    using Check = std::function<bool()>;
    // As long as a grant of the floor.
    static constexpr std::chrono::microseconds kMaxBleLifetime{10'564'000};

    struct Ports {
        const TransportDependencies& dependencies;
        TransportLifePort& life;
        TransportContactsPort& contacts;
        TransportMeshPort& mesh;
        TransportDirectSessions& directSessions;
        TransportFeatureModel& model;
        const std::optional<BleTalkieProfile>& profile;
        // The user-interface foreground flag, the application's foreground
        // focus (the flag as fallback) and the visible-content capture.
        std::function<bool()> uiForeground;
        std::function<bool()> foregroundFocus;
        std::function<Check()> captureVisibleContent;
        // Where the talkie takes the "talkieBle" maps contacts send, for as
        // long as it lives; none when a test drives it directly.
        PrivateFeatureAdmissions* admissions = nullptr;
        // Where it takes the live signals of direct sessions, likewise.
        DirectTalkieReceivers* directSignals = nullptr;
    };

    explicit TransportLiveTalkie(Ports ports);
    ~TransportLiveTalkie();
    TransportLiveTalkie(const TransportLiveTalkie&) = delete;
    TransportLiveTalkie& operator=(const TransportLiveTalkie&) = delete;

    std::optional<TalkieBlePort> privateBleTalkie(const std::string& contactId);
    std::optional<TalkieLivePort> privateTalkieLive(const std::string& contactId);

    // A signal may travel on the private path: not `release`, no group grant.
    static bool validPrivateGrant(const TalkieBleSignal& signal);

    // The "talkieBle" row of the mesh receive path: true once published;
    // MessageAdmissionCancelled for a reception that does not qualify.
    QCoro::Task<bool> receiveBleTalkie(PeerProfile sender, ValueMap map, PrivateDelivery delivery);
    // A received "talkieLive" payload of an admitted direct LAN session;
    // FormatError for a signal that does not parse.
    void receiveTalkieLive(SecureSession& session, const Bytes& signal);

    // The ports held in the Bluetooth talkie table whose session is still
    // a peer's mesh private session, and how many ports were built since start-up: a second request
    // for a current port builds none.
    std::size_t cachedBlePorts() const;
    std::uint64_t blePortsBuilt() const { return m_blePortsBuilt; }

private:
    struct CachedPort;

    // The latching purpose check of a Bluetooth talkie with the contact over
    // that session; none when it fails at once.
    Check blePurpose(const std::string& contactId, const std::shared_ptr<SecureSession>& session);
    std::optional<TalkieBlePort> buildBlePort(const std::string& contactId);
    // The cached port's session still lives and is still a peer's mesh
    // private session.
    bool heldSession(const CachedPort& cached) const;

    Ports m_ports;
    PrivateFeatureAdmissions::Registration m_receiving;
    DirectTalkieReceivers::Registration m_signalReceiving;
    // The "direct Bluetooth talkie" table: one port per mesh private
    // session, held while that session lives.
    std::map<const SecureSession*, std::shared_ptr<CachedPort>> m_blePorts;
    std::uint64_t m_blePortsBuilt = 0;
};

}  // namespace transport
}  // namespace ulvox
