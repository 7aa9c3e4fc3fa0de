/*
 * Answers each question of the alert source by locking the weak service pointer, looking up the
 * public area registered on it and forwarding the call. Nothing is cached here, so an area missing
 * at one call can answer the next. Without a service or an area the list reads give an empty list
 * and the predicates give false.
 */
#include "ulvoxen_app/area/transport_area_alert_binding.h"

#include "ulvox_transport/area/area_post.h"
#include "ulvoxen_app/area/public_area_transport_binding.h"
#include "ulvoxen_app/area/transport_public_area.h"
#include "ulvoxen_app/transport_service/transport_service.h"

namespace ulvox::transport {

// Each read holds the service while it asks the area registered on it.
std::vector<AreaPost> TransportAreaAlertBinding::areaPosts() const {
    const auto service = m_service.lock();
    const TransportPublicArea* area = service ? publicAreaOf(*service) : nullptr;
    if (area == nullptr) return {};
    return area->areaPosts();
}

std::vector<AreaPost> TransportAreaAlertBinding::visibleAreaPosts() const {
    const auto service = m_service.lock();
    const TransportPublicArea* area = service ? publicAreaOf(*service) : nullptr;
    if (area == nullptr) return {};
    return area->visibleAreaPosts();
}

// False can also mean that there was no area to ask, so it does not prove that somebody else wrote
// the post.
bool TransportAreaAlertBinding::isOwnAreaPost(const AreaPost& post) const {
    const auto service = m_service.lock();
    const TransportPublicArea* area = service ? publicAreaOf(*service) : nullptr;
    return area != nullptr && area->isOwnAreaPost(post);
}

bool TransportAreaAlertBinding::areaPostHidden(const std::string& postId) const {
    const auto service = m_service.lock();
    const TransportPublicArea* area = service ? publicAreaOf(*service) : nullptr;
    return area != nullptr && area->areaPostHidden(postId);
}

}  // namespace ulvox::transport
