/*
 * Builds the set of functions through which the transport service obtains its deferred stores
 * without knowing their concrete classes. Each function captures the shared database pointer, so
 * the database lives at least as long as the function does, and makes its FeatureStore when
 * called. The two token functions pass that pointer on to coroutines that read or write one record
 * per device.
 */
#include "ulvoxen_app/messaging/deferred/deferred_store_factories.h"

#include <utility>

#include <QCoroTask>

#include "ulvox_protocol/mesh_identity.h"
#include "ulvoxen_app/messaging/deferred/deferred_file_inbox.h"
#include "ulvoxen_app/messaging/deferred/deferred_prekey_inbox.h"
#include "ulvoxen_app/messaging/deferred/deferred_text_outbox.h"
#include "ulvoxen_app/storage/history/database_service.h"
#include "ulvoxen_app/storage/history/feature_store.h"
#include "ulvoxen_app/transport_service/core/transport_deferred_delivery.h"

namespace ulvox {

namespace {

// The database comes in by value, so the coroutine's own frame keeps it alive while the read is
// suspended; a reference could outlive its owner.
QCoro::Task<std::optional<std::string>> readToken(std::shared_ptr<DatabaseService> database, std::string deviceId) {
    FeatureStore store(*database);
    auto reading = store.read(transport::kDeferredNamespace, std::move(deviceId));
    std::optional<std::string> token = co_await reading;
    co_return token;
}

QCoro::Task<void> storeToken(std::shared_ptr<DatabaseService> database, std::string deviceId, std::string token) {
    FeatureStore store(*database);
    auto putting = store.put(transport::kDeferredNamespace, std::move(deviceId), std::move(token));
    co_await putting;
}

}  // namespace

transport::DeferredStoreFactories deferredStoreFactories(std::shared_ptr<DatabaseService> database) {
    transport::DeferredStoreFactories factories;
    // The outbox takes the vault as a pointer, which may be null; the two inboxes below take a
    // reference and need one.
    factories.textOutbox = [database](ProtocolClockFunction clock, std::shared_ptr<const MeshIdentity> identity,
                                      DeferredPrekeyStorage* vault) {
        return std::static_pointer_cast<transport::DeferredTextOutbox>(std::make_shared<DeferredTextOutbox>(
            std::move(clock), std::move(identity), FeatureStore(*database), vault));
    };
    factories.fileInbox = [database](DeferredPrekeyStorage& vault, std::string deviceId, ProtocolClockFunction clock) {
        return std::static_pointer_cast<transport::DeferredFileInbox>(
            std::make_shared<DeferredFileInbox>(FeatureStore(*database), vault, std::move(deviceId), std::move(clock)));
    };
    // The prekey inbox works with the concrete DeferredFileInbox, so files has to come from the
    // fileInbox function above; for another implementation of the interface the cast gives a null
    // pointer.
    factories.prekeyInbox = [database](ProtocolClockFunction clock, std::shared_ptr<transport::DeferredFileInbox> files,
                                       std::shared_ptr<const MeshIdentity> identity, DeferredPrekeyStorage& vault) {
        return std::static_pointer_cast<transport::DeferredPrekeyInbox>(
            std::make_shared<DeferredPrekeyInbox>(std::move(clock), std::dynamic_pointer_cast<DeferredFileInbox>(files),
                                                  std::move(identity), FeatureStore(*database), vault));
    };
    factories.readVaultToken = [database](std::string deviceId) { return readToken(database, std::move(deviceId)); };
    factories.storeVaultToken = [database](std::string deviceId, std::string token) {
        return storeToken(database, std::move(deviceId), std::move(token));
    };
    return factories;
}

}  // namespace ulvox
