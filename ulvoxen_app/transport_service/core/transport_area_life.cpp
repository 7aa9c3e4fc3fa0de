/*
 * Passes the router's flags on area posts, and the posts it kept, to the registered area port, and
 * does nothing when the router or the port is absent.
 */
#include "ulvoxen_app/transport_service/core/transport_area_life.h"

#include <utility>
#include <vector>

#include "ulvox_transport/area/area_flag.h"
#include "ulvox_transport/mesh/mesh_router.h"
#include "ulvoxen_app/transport_service/core/transport_features.h"
#include "ulvoxen_app/transport_service/core_ports/public_area_port.h"

namespace ulvox::transport {

void handAreaFlags(TransportFeatures& features, const MeshRouter* mesh) {
    if (mesh == nullptr) return;
    if (PublicAreaPort* area = features.find<PublicAreaPort>()) area->setAreaFlags(mesh->areaFlags());
}

void handPublicHistory(TransportFeatures& features, const MeshRouter* mesh) {
    if (mesh == nullptr) return;
    PublicAreaPort* area = features.find<PublicAreaPort>();
    if (area == nullptr) return;
    // Posts are moved out of the returned list, so handing them over needs no copy.
    for (AreaPost& post : mesh->publicHistory()) area->receiveArea(std::move(post), false);
}

}  // namespace ulvox::transport
