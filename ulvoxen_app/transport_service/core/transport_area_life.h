// What the life hands the public area, when one is registered: the
// router's flags on area posts after they change, and the posts the router
// kept while the user could not communicate, without their alerts.
#pragma once

namespace ulvox {

class MeshRouter;

namespace transport {

class TransportFeatures;

// Nothing without a router or a registered area.
void handAreaFlags(TransportFeatures& features, const MeshRouter* mesh);
void handPublicHistory(TransportFeatures& features, const MeshRouter* mesh);

}  // namespace transport
}  // namespace ulvox
