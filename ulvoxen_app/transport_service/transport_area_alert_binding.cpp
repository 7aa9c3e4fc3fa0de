/*
 * Answers questions about area posts by locking a weak reference to the transport service on each
 * call and passing the question to its public area, so the binding itself does not keep the
 * service alive.
 */
#include "ulvoxen_app/transport_service/transport_area_alert_binding.h"

#include "ulvox_transport/area/area_post.h"
#include "ulvoxen_app/transport_service/feature/transport_public_area.h"
#include "ulvoxen_app/transport_service/transport_service.h"

namespace ulvox::transport {

std::vector<AreaPost> TransportAreaAlertBinding::areaPosts() const {
    const auto service = m_service.lock();
    // Without a service the answer is an empty list; otherwise the locked pointer holds the
    // service until the call returns.
    if (!service) return {};
    return service->publicArea().areaPosts();
}

std::vector<AreaPost> TransportAreaAlertBinding::visibleAreaPosts() const {
    const auto service = m_service.lock();
    if (!service) return {};
    return service->publicArea().visibleAreaPosts();
}

bool TransportAreaAlertBinding::isOwnAreaPost(const AreaPost& post) const {
    const auto service = m_service.lock();
    return service && service->publicArea().isOwnAreaPost(post);
}

bool TransportAreaAlertBinding::areaPostHidden(const std::string& postId) const {
    const auto service = m_service.lock();
    return service && service->publicArea().areaPostHidden(postId);
}

}  // namespace ulvox::transport
