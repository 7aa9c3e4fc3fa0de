/*
 * Keeps one endpoint in a slot used by attach, the detach callback and close(). Before emptying
 * it, both detach and close() check a weak life token and that the slot still holds the endpoint
 * they began with, so a late call leaves a successor alone. Only detaching raises the revision.
 */
#include "ulvoxen_app/transport_service/feature/social/transport_social_profile.h"

#include <utility>

#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/social/social_profile_endpoint.h"

namespace ulvox::transport {

TransportSocialProfile::TransportSocialProfile(Ports ports) : m_ports(std::move(ports)) {}

TransportSocialProfile::~TransportSocialProfile() = default;

std::function<QCoro::Task<void>()> TransportSocialProfile::attach(std::shared_ptr<SocialProfileEndpoint> endpoint) {
    const bool closed = m_ports.serviceClosed && m_ports.serviceClosed();
    if (closed || m_endpoint || !endpoint) throw StateError(kProfileEndpointUnavailable);
    m_endpoint = endpoint;
    return [this, alive = std::weak_ptr<bool>(m_alive), endpoint]() -> QCoro::Task<void> {
        // If the first detach takes the revision from 0 to 1, a second call finds the slot empty
        // and leaves it at 1.
        if (!alive.expired() && m_endpoint == endpoint) {
            m_endpoint.reset();
            ++m_revision;
        }
        auto closing = endpoint->close();
        co_await closing;
    };
}

std::shared_ptr<ProfilePhotoNetwork> TransportSocialProfile::photos() const {
    return m_endpoint ? m_endpoint->photos() : nullptr;
}

bool TransportSocialProfile::attached() const { return m_endpoint != nullptr; }

bool TransportSocialProfile::publicPhotosEnabled() const { return m_endpoint && m_endpoint->publicPhotosEnabled(); }

QCoro::Task<void> TransportSocialProfile::close() {
    const auto endpoint = m_endpoint;
    if (!endpoint) co_return;
    const std::weak_ptr<bool> alive = m_alive;
    // Unless a detach intervenes, the slot stays filled during this wait, so attach is refused
    // until the close has finished.
    auto closing = endpoint->close();
    co_await closing;
    if (!alive.expired() && m_endpoint == endpoint) m_endpoint.reset();
}

}  // namespace ulvox::transport
