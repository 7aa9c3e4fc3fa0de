/*
 * Wires three devices so that A and B can meet only by way of C, then reads back what their
 * delivery stores persist. SetUp puts its hooks into the bed before it builds the devices, sets
 * their links and starts them. The vaults map is shared between the hook that hands out vaults and
 * the text that reports their counters. Tests pair the devices, wait for the lots, may then take B
 * out of range, and look at the result through the feature store or the message table.
 */
#include "ulvoxen_app/messaging/testing/bed/deferred_delivery_bed_fixture.h"

#include <chrono>
#include <utility>

#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/json.h"
#include "ulvox_protocol/mesh_identity.h"
#include "ulvox_transport/mesh/mesh_router.h"
#include "ulvox_transport/mesh/mesh_routes.h"
#include "ulvox_transport/session/secure_session.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/messaging/deferred/deferred_prekey_inbox.h"
#include "ulvoxen_app/messaging/deferred/deferred_store_factories.h"
#include "ulvoxen_app/messaging/deferred/deferred_text_outbox.h"
#include "ulvoxen_app/messaging/service/private_message_service.h"
#include "ulvoxen_app/messaging/service/private_messaging_binding.h"
#include "ulvoxen_app/storage/history/feature_store.h"
#include "ulvoxen_app/transport_service/contacts/pairing_requests.h"
#include "ulvoxen_app/transport_service/core/peer_connection_request.h"
#include "ulvoxen_app/transport_service/transport_pairing.h"
#include "ulvoxen_app/transport_service/core/transport_deferred_delivery.h"
#include "ulvoxen_app/transport_service/core/transport_mesh_privacy.h"
#include "ulvoxen_app/transport_service/core/transport_mesh_private_channel.h"
#include "ulvoxen_app/transport_service/transport_service.h"
#include "ulvoxen_app/transport_service/core/transport_subsystem_ports.h"
#include "ulvoxen_app/transport_service/testing/bed/bed_texts.h"
#include "ulvoxen_app/messaging/testing/deferred_store_test_support.h"

namespace ulvox::test {

void DeferredDeliveryBedTest::SetUp() {
    bed.seedsContacts = false;
    bed.deferredPrekeyVault = [this](TestbedDevice& device) {
        // The vault is made on the first ask for a name and reused after that, so a device built
        // again under the same name finds its earlier vault and counter.
        auto& vault = vaults[device.name()];
        if (!vault) vault = std::make_shared<CountingPrekeyVault>();
        return vault;
    };
    bed.extendDevice = [](TestbedDevice& device, transport::TransportDependencies& dependencies) {
        dependencies.discovery = std::make_shared<BedScreen>();
        // The empty deleter makes this a borrowed pointer: the device keeps owning its database,
        // and the stores must not outlive it.
        dependencies.deferredStores =
            deferredStoreFactories(std::shared_ptr<DatabaseService>(&device.database(), [](DatabaseService*) {}));
        AppServices* services = &device.services();
        // The message service is looked up at each call, not captured here, because it may join
        // the device later; until then the callback answers null.
        dependencies.deferredMessages = std::make_shared<MessageServiceDeferredMessages>(
            [services]() -> std::shared_ptr<PrivateMessageService> {
                return services->contains<PrivateMessageService>() ? services->read<PrivateMessageService>()
                                                                   : nullptr;
            });
    };
    extendBed();
    addDevices({"A", "B", "C"});
    // Only the A to B radio link is cut, so C still hears both. The loop below then cuts the LAN
    // for all three pairs, which leaves the radio path through C.
    bed.setInRange("A", "B", false);
    for (const auto& [first, second] : {std::pair{"A", "B"}, std::pair{"A", "C"}, std::pair{"B", "C"}}) {
        bed.setLanCut(first, second, true);
    }
    startAll();
}

std::string DeferredDeliveryBedTest::publicId(const std::string& name) {
    return MeshIdentity::publicId(bed.device(name).identity().publicKeys());
}

bool DeferredDeliveryBedTest::holdsLot(const std::string& on, const std::string& peer) {
    // False also while there is no outbox yet, so this can be polled during startup. The lot is
    // looked up by the peer's public id, not by the contact id that sessions use.
    const auto outbox = transport(on).deferredDelivery().outbox();
    return outbox && bed.run(outbox->hasFileLot(publicId(peer)));
}

std::string DeferredDeliveryBedTest::stores(const std::string& name) {
    auto& delivery = transport(name).deferredDelivery();
    // Any name other than A reports on its link with A. Flags print as 0 or 1, and a device
    // without a vault prints -1 for its stores.
    const std::string peer = name == "A" ? "B" : "A";
    const auto* record = transport(name).meshPrivacy().meshNoise(id(peer));
    return name + ": inbox " + std::to_string(delivery.inbox() != nullptr) + ", outbox " +
           std::to_string(delivery.outbox() != nullptr) + ", negotiated " +
           std::to_string(record != nullptr && record->session && record->session->deferredPrekeysNegotiated()) +
           ", vault stores " + std::to_string(vaults[name] ? vaults[name]->stores : -1);
}

void DeferredDeliveryBedTest::pair() { ASSERT_NO_FATAL_FAILURE(pairOverTheMesh()); }

void DeferredDeliveryBedTest::pairWithLots() {
    // A fatal assertion returns only from the function it stands in, so without this wrapper the
    // wait below would go on after a failed pairing.
    ASSERT_NO_FATAL_FAILURE(pair());
    ASSERT_TRUE(advanceUntil([&] { return holdsLot("A", "B") && holdsLot("B", "A"); }))
        << stores("A") << "; " << stores("B");
}

void DeferredDeliveryBedTest::bLeaves() {
    bed.setInRange("B", "C", false);
    ASSERT_TRUE(advanceUntil([&] { return !transport("A").meshPrivate().isSecureReady(id("B")); },
                             std::chrono::minutes(5)))
        << "A still reaches B";
    // Readiness and session state are separate: isSecureReady has to turn false while the session
    // stays connected. This check catches a session that closed during the wait.
    ASSERT_TRUE(promoted("A", "B")) << "A's session with B closed";
}

std::optional<Value> DeferredDeliveryBedTest::featureRecord(const std::string& name, const std::string& nameSpace,
                                                            const std::string& key) {
    const auto text = bed.run(FeatureStore(bed.device(name).database()).read(nameSpace, key));
    if (!text) return std::nullopt;
    return parseJson(*text);
}

Bytes DeferredDeliveryBedTest::reservedOnA(const std::string& uniqueId) {
    // A's own id completes the namespace and the text's id completes the key, so "m1" is read
    // under "text:m1". A missing record, a record that is no map, or a bytes field that is absent
    // or not text all give empty bytes.
    const auto record = featureRecord("A", DeferredTextOutbox::kNamespacePrefix + id("A"), "text:" + uniqueId);
    const Value* bytes = record && record->map() ? record->map()->find("bytes") : nullptr;
    return bytes != nullptr && bytes->text() != nullptr ? base64Decode(*bytes->text()) : Bytes{};
}

std::map<std::string, std::string> DeferredDeliveryBedTest::proofsOnB() {
    std::map<std::string, std::string> proofs;
    const auto records =
        bed.run(FeatureStore(bed.device("B").database()).list(DeferredPrekeyInbox::kProofsPrefix + id("B")));
    for (const FeatureRecord& record : records) {
        const Value proof = parseJson(record.data);
        // Each proof must be an object with text under uid and digest, since both are dereferenced
        // directly. Two records with one uid would leave the digest listed last.
        const ValueMap& fields = *proof.map();
        proofs[*fields.get("uid").text()] = *fields.get("digest").text();
    }
    return proofs;
}

std::vector<std::string> DeferredDeliveryBedTest::storedWithText(const std::string& name, const std::string& text) {
    // The text is bound as a parameter, so quotes in it match literally. A message stored twice
    // gives two ids, in row order.
    return bed.run(bed.device(name).database().run([text](SqlDatabase& db) {
        auto statement = db.prepare("SELECT uniqueId FROM messages WHERE message = ?1 ORDER BY id");
        statement.bindAll(text);
        std::vector<std::string> ids;
        while (statement.step()) ids.push_back(statement.text(0));
        return ids;
    }));
}

}  // namespace ulvox::test
