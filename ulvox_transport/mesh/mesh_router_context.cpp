#include "ulvox_transport/mesh/mesh_router_context.h"

#include <utility>

#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/mesh_identity.h"
#include "ulvox_protocol/tokens.h"
#include "ulvox_transport/mesh/mesh_log.h"

namespace ulvox {

MeshRouterContext::MeshRouterContext(std::shared_ptr<const MeshIdentity> identity, MeshRouterCallbacks callbacks,
                                     TimerFactory& timers)
    : m_identity(std::move(identity)), m_callbacks(std::move(callbacks)), m_timers(timers) {
    if (!m_identity) throw ArgumentError("Mesh router requires an identity");
    if (!m_callbacks.now) throw ArgumentError("Mesh router requires a clock");
}

void MeshRouterContext::setIdentity(std::shared_ptr<const MeshIdentity> identity) {
    if (!identity) throw ArgumentError("Mesh router requires an identity");
    m_identity = std::move(identity);
}

std::string MeshRouterContext::ownId() const { return m_identity->id(); }

Bytes MeshRouterContext::randomBytes(std::size_t count) const {
    if (!m_callbacks.randomBytes) return crypto::randomBytes(count);
    auto bytes = m_callbacks.randomBytes(count);
    if (bytes.size() != count) throw StateError("Mesh router random source gave the wrong length");
    return bytes;
}

std::string MeshRouterContext::newFrameId() const { return base64UrlEncode(randomBytes(kTokenBytes)); }

std::shared_ptr<const MeshIdentity> MeshRouterContext::aliasRecipient(const std::string& id) const {
    if (!m_callbacks.aliasRecipient) return nullptr;
    return m_callbacks.aliasRecipient(id);
}

bool MeshRouterContext::isLocalRecipient(const std::string& id) const {
    return id == ownId() || aliasRecipient(id) != nullptr;
}

std::optional<std::string> MeshRouterContext::recognizedPeer(const PeerProfile& profile) const {
    if (!m_callbacks.recognizedPeer) return std::nullopt;
    return m_callbacks.recognizedPeer(profile);
}

MeshLimitedOwner MeshRouterContext::currentLimitedOwner() const {
    if (!m_callbacks.currentLimitedOwner) return nullptr;
    return m_callbacks.currentLimitedOwner();
}

std::optional<std::int64_t> MeshRouterContext::noticeRevision() const {
    if (!m_callbacks.noticeRevision) return std::nullopt;
    return m_callbacks.noticeRevision();
}

void MeshRouterContext::reportLinkFailed(const std::string& linkId) const {
    if (!m_callbacks.onLinkFailed) return;
    try {
        m_callbacks.onLinkFailed(linkId);
    } catch (const std::exception& error) {
        qCWarning(lcMesh) << "link failure report failed:" << error.what();
    }
}

}  // namespace ulvox
