// TransportMeshPrivacy: the transport service's companion for private
// traffic over the mesh: the rate limits of Noise handshakes and of session
// recovery, the mesh Noise sessions with their start times and openings,
// the counters of sealed sends, what peers said about file support, and the
// field-diagnostics attempt of each Bluetooth session. The session-keyed
// entries go when their session is destroyed.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "ulvox_async/shared_result.h"
#include "ulvox_protocol/protocol_clock.h"
#include "ulvoxen_app/transport_service/core/transport_late_field.h"

namespace ulvox {

class NoiseRecoveryPolicy;
class NoiseSessionPolicy;
class FrameLink;
class SecureSession;

namespace transport {

class TransportMeshPrivacy {
public:
    // One mesh Noise session with a peer: the link that feeds the session
    // its incoming frames, the session (destroyed before its link) and the
    // 32-character token that names its datagrams.
    struct MeshNoiseSession {
        std::shared_ptr<FrameLink> input;
        std::shared_ptr<SecureSession> session;
        std::string token;
    };
    // The field-diagnostics attempt of a Bluetooth session.
    struct FieldAttempt {
        std::int64_t attempt = 0;
        bool armed = false;
    };

    // The counters the sends and the receive path keep.
    struct Counters {
        // Openings awaited by mesh sends, at most 24.
        int meshSendsPreparing = 0;
        // Datagrams waiting for a pairing's contact recording, at most 24.
        int meshDataCount = 0;
        std::int64_t meshSealCount = 0;
        std::int64_t meshSealedPacketCount = 0;
    };

    TransportMeshPrivacy();
    ~TransportMeshPrivacy();
    TransportMeshPrivacy(const TransportMeshPrivacy&) = delete;
    TransportMeshPrivacy& operator=(const TransportMeshPrivacy&) = delete;

    // Both policies read `now`; a second call fails.
    void createPolicies(ProtocolClockFunction now);
    NoiseSessionPolicy& noisePolicy() const { return *m_noisePolicy.get(); }
    NoiseRecoveryPolicy& noiseRecoveryPolicy() const { return *m_noiseRecoveryPolicy.get(); }

    // Open mesh Noise sessions.
    std::size_t meshNoiseSessions() const { return m_meshNoise.size(); }
    // Handshake slots the Noise policy granted since start-up.
    std::int64_t meshHandshakeStarts() const;

    void setFieldAttempt(const SecureSession& session, FieldAttempt attempt);
    std::optional<FieldAttempt> fieldAttempt(const SecureSession& session) const;
    // Drops what is kept for the session.
    void forgetSession(const SecureSession& session);

    Counters counters;

    // The mesh Noise records. Pairing stores a record when its handshake
    // completes; the mesh private send takes it out when it closes it.
    const MeshNoiseSession* meshNoise(const std::string& peer) const;
    std::optional<ProtocolTime> meshNoiseStarted(const std::string& peer) const;
    std::vector<std::string> meshNoisePeers() const;
    void setMeshNoise(const std::string& peer, MeshNoiseSession record, ProtocolTime started);
    // Removes the record and its start time.
    std::optional<MeshNoiseSession> takeMeshNoise(const std::string& peer);
    // Completes at the next change of the records or of what pairing has in
    // progress, so a wait for a new session needs no polling.
    SharedResult<void> nextMeshNoiseChange() const { return m_meshNoiseChange; }
    void announceMeshNoiseChange();
    // Forgets what the contact's sessions said about file-inventory and
    // large-file resumption.
    void forgetFileSupport(const std::string& peer);
    // What each contact's "capabilities" answer said of file-inventory and
    // large-file resumption.
    std::map<std::string, bool>& fileInventorySupport() { return m_fileInventorySupport; }
    std::map<std::string, bool>& largeFileSupport() { return m_largeFileSupport; }

private:
    TransportLateField<std::shared_ptr<NoiseSessionPolicy>> m_noisePolicy;
    TransportLateField<std::shared_ptr<NoiseRecoveryPolicy>> m_noiseRecoveryPolicy;
    std::map<std::string, MeshNoiseSession> m_meshNoise;
    std::map<std::string, ProtocolTime> m_meshNoiseStarted;
    SharedResult<void> m_meshNoiseChange;
    std::optional<ProtocolTime> m_noiseMaintainedAt;
    std::map<std::string, bool> m_fileInventorySupport;
    std::map<std::string, bool> m_largeFileSupport;
    std::unordered_map<const SecureSession*, FieldAttempt> m_bluetoothFieldAttempts;
};

}  // namespace transport
}  // namespace ulvox
