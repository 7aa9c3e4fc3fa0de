// The deferred stores the transport service creates for the application:
// the text outbox, the prekey inbox and the file inbox over the history
// database's feature records and the deferred prekey vault, and the vault
// token remembered per device identity ("deferred_prekey_vault_v1").
#pragma once

#include <memory>

#include "ulvoxen_app/transport_service/core/transport_deferred_stores.h"

namespace ulvox {

class DatabaseService;

transport::DeferredStoreFactories deferredStoreFactories(std::shared_ptr<DatabaseService> database);

}  // namespace ulvox
