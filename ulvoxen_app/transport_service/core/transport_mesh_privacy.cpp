/*
 * Keeps the mesh-privacy state in plain maps: Noise records and their start times by peer, and
 * field attempts by session address. setMeshNoise and takeMeshNoise keep the first two in step and
 * then wake whoever waits for a change. createPolicies must run before meshHandshakeStarts or a
 * policy accessor, as the policies do not exist until then.
 */
#include "ulvoxen_app/transport_service/core/transport_mesh_privacy.h"

#include <utility>

#include "ulvox_protocol/noise_session_policy.h"
#include "ulvox_transport/link/frame_link.h"
#include "ulvox_transport/session/secure_session.h"

namespace ulvox::transport {

TransportMeshPrivacy::TransportMeshPrivacy() = default;

TransportMeshPrivacy::~TransportMeshPrivacy() = default;

void TransportMeshPrivacy::createPolicies(ProtocolClockFunction now) {
    m_noisePolicy.set(std::make_shared<NoiseSessionPolicy>(now));
    // The clock is copied into the first policy and moved only into this last one, so both hold a
    // usable function.
    m_noiseRecoveryPolicy.set(std::make_shared<NoiseRecoveryPolicy>(std::move(now)));
}

std::int64_t TransportMeshPrivacy::meshHandshakeStarts() const { return noisePolicy().granted(); }

void TransportMeshPrivacy::setFieldAttempt(const SecureSession& session, FieldAttempt attempt) {
    // The key is the bare address and does not keep the session alive. An entry that outlived its
    // session could be found for a later one at the same address, so forgetSession has to run when
    // a session goes.
    m_bluetoothFieldAttempts.insert_or_assign(&session, attempt);
}

std::optional<TransportMeshPrivacy::FieldAttempt> TransportMeshPrivacy::fieldAttempt(
    const SecureSession& session) const {
    const auto found = m_bluetoothFieldAttempts.find(&session);
    if (found == m_bluetoothFieldAttempts.end()) return std::nullopt;
    return found->second;
}

const TransportMeshPrivacy::MeshNoiseSession* TransportMeshPrivacy::meshNoise(const std::string& peer) const {
    const auto found = m_meshNoise.find(peer);
    // The pointer leads into the map and dangles once takeMeshNoise erases this peer, so copy the
    // record before any suspension.
    return found == m_meshNoise.end() ? nullptr : &found->second;
}

std::optional<ProtocolTime> TransportMeshPrivacy::meshNoiseStarted(const std::string& peer) const {
    const auto found = m_meshNoiseStarted.find(peer);
    if (found == m_meshNoiseStarted.end()) return std::nullopt;
    return found->second;
}

std::vector<std::string> TransportMeshPrivacy::meshNoisePeers() const {
    std::vector<std::string> peers;
    for (const auto& entry : m_meshNoise) peers.push_back(entry.first);
    return peers;
}

void TransportMeshPrivacy::setMeshNoise(const std::string& peer, MeshNoiseSession record, ProtocolTime started) {
    m_meshNoise.insert_or_assign(peer, std::move(record));
    m_meshNoiseStarted.insert_or_assign(peer, started);
    // Announced last, so a woken waiter finds both the record and its start time.
    announceMeshNoiseChange();
}

std::optional<TransportMeshPrivacy::MeshNoiseSession> TransportMeshPrivacy::takeMeshNoise(const std::string& peer) {
    // The start time goes even when no record is found; that case announces nothing.
    m_meshNoiseStarted.erase(peer);
    const auto found = m_meshNoise.find(peer);
    if (found == m_meshNoise.end()) return std::nullopt;
    MeshNoiseSession record = std::move(found->second);
    m_meshNoise.erase(found);
    announceMeshNoiseChange();
    return record;
}

void TransportMeshPrivacy::announceMeshNoiseChange() {
    // The waiters hold the completed result; later ones wait for the next.
    std::exchange(m_meshNoiseChange, SharedResult<void>()).complete();
}

void TransportMeshPrivacy::forgetSession(const SecureSession& session) { m_bluetoothFieldAttempts.erase(&session); }

void TransportMeshPrivacy::forgetFileSupport(const std::string& peer) {
    m_fileInventorySupport.erase(peer);
    m_largeFileSupport.erase(peer);
}

}  // namespace ulvox::transport
