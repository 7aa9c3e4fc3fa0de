// The group entries bound to a transport service: they read its login, its
// groups and engine, its contacts, fast lanes, direct sessions and mesh, and
// the service's receive path, maintenance, disposal and file-access
// revocation call back into them.
#pragma once

#include <memory>

#include "ulvoxen_app/transport_service/feature/transport_group_entries.h"

namespace ulvox::transport {

class TransportService;

// Makes the entries over `service` and binds the "groupMedia" dispatch, the
// group media flush and close and the group-media revoke hook to them. The
// service must outlive the entries (it owns them).
std::unique_ptr<TransportGroupEntries> attachGroupEntries(TransportService& service);

}  // namespace ulvox::transport
