// The group live video bound to a transport service: its admission reads
// the service's life, login, age gate and groups, it hosts and watches over
// the service's LAN transport and posts through the group engine; the
// engine hands it the invitations it receives and the invitations to carry
// over a gathering edge, and the service closes the hosted video when the
// interface leaves the foreground and at shutdown.
#pragma once

#include <memory>

#include "ulvoxen_app/transport_service/feature/transport_group_live_video.h"

namespace ulvox::transport {

class TransportService;

// The service must outlive the live video (it owns it).
std::unique_ptr<TransportGroupLiveVideo> attachGroupLiveVideo(TransportService& service);

}  // namespace ulvox::transport
