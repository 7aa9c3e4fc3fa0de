// The memory air between two devices that hear each other on some services
// only: what a scan reports, what discovery finds, and which writes and
// notifications get through, before and after the pair carries everything
// again.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ulvoxen_app/links/tests/ble_test_support.h"
#include "ulvoxen_app/links/ble/ble_radio.h"
#include "ulvoxen_app/links/testing/memory_ble_air.h"

namespace ulvox::test {
namespace {

// Sets up one central and one peripheral on a shared in-memory air and compares what passes
// between them as the set of carried services changes. The radios report through callbacks into
// the fixture's lists, and listen() runs one full round, from scan to disconnect, and returns
// copies of those lists. The same radios serve each round of the test, so a round has to clear the
// lists and disconnect again.
class MemoryAirServicesTest : public BleBackendFixture {
protected:
    void SetUp() override {
        BleBackendFixture::SetUp();
        central = air.createRadio("AA:00:00:00:00:01");
        peripheral = air.createRadio("BB:00:00:00:00:02");
        // Both services get one characteristic each, so a characteristic recorded later tells
        // which service it came through.
        for (const char* service : {ble_gatt::kOwnService, ble_gatt::kBitchatService}) {
            const char* characteristic =
                service == ble_gatt::kOwnService ? ble_gatt::kOwnCharacteristic : ble_gatt::kBitchatCharacteristic;
            peripheral->serveService(
                BleServiceInfo{service, {BleCharacteristicInfo{characteristic, true, true, true}}});
        }
        // Advertising is set apart from serving: a scan reports the advertised services, while
        // discovery asks for those served above.
        peripheral->setAdvertisedServices({ble_gatt::kOwnService, ble_gatt::kBitchatService});
        peripheral->setWriteRequestHandler([this](const BleWriteRequest& request) {
            written.push_back(request.characteristic);
            return ble_gatt::kAttSuccess;
        });
        // Assigns instead of appending, so a repeated scan result replaces the last one and does
        // not double its services.
        QObject::connect(central.get(), &BleRadio::scanResult,
                         [this](const BleScanResult& result) { scanned = result.services; });
        QObject::connect(central.get(), &BleRadio::valueReceived,
                         [this](const std::string&, const std::string& characteristic, const Bytes&) {
                             notified.push_back(characteristic);
                         });
    }

    // The radios go first, while the lists their callbacks write to still exist. Left to the
    // destructor, the lists would die before the radios, since members are destroyed in reverse
    // order.
    void TearDown() override {
        central.reset();
        peripheral.reset();
        BleBackendFixture::TearDown();
    }

    // What the central sees and reaches of the peripheral, one service after
    // the other.
    struct Heard {
        std::vector<std::string> scanned;
        std::vector<std::string> discovered;
        std::vector<std::string> written;
        std::vector<std::string> notified;
        // Compares the vectors element by element, so the order of the services counts as well.
        bool operator==(const Heard&) const = default;
    };

    Heard listen() {
        scanned.clear();
        written.clear();
        notified.clear();
        Heard heard;
        run(central->startScan(BleScanSettings{{ble_gatt::kOwnService, ble_gatt::kBitchatService}}));
        // Scan results arrive through the event loop, so they are collected before the scan is
        // stopped.
        settle();
        heard.scanned = scanned;
        run(central->stopScan());
        // Connecting and discovering stand outside the try below: they must succeed even when the
        // pair carries no service, and discovery then just finds nothing.
        run(central->connect(peripheral->address()));
        for (const auto& service : run(central->discoverServices(peripheral->address()))) {
            heard.discovered.push_back(service.uuid);
        }
        for (const auto& [service, characteristic] :
             {std::pair{ble_gatt::kOwnService, ble_gatt::kOwnCharacteristic},
              std::pair{ble_gatt::kBitchatService, ble_gatt::kBitchatCharacteristic}}) {
            // One try for each service, so a refusal for the first does not keep the second from
            // being tested. The first call that throws skips the rest for that service.
            try {
                // Subscribing comes first, because the notification below is meant for a
                // subscriber.
                run(central->subscribe(peripheral->address(), service, characteristic));
                run(central->writeWithoutResponse(peripheral->address(), service, characteristic, Bytes{1}));
                run(peripheral->notify(characteristic, Bytes{2}, std::nullopt));
            } catch (const PlatformError&) {
                // Not carried: nothing of it reaches the other side.
            }
        }
        // Writes and notifications may still be on their way; the lists are copied once they have
        // arrived.
        settle();
        heard.written = written;
        heard.notified = notified;
        run(central->disconnect(peripheral->address()));
        settle();
        return heard;
    }

    std::unique_ptr<MemoryBleRadio> central;
    std::unique_ptr<MemoryBleRadio> peripheral;
    std::vector<std::string> scanned;
    std::vector<std::string> written;
    std::vector<std::string> notified;
};

TEST_F(MemoryAirServicesTest, APairHearsOnlyTheServicesItCarries) {
    const std::string own = ble_gatt::kOwnService;
    const std::string bitchat = ble_gatt::kBitchatService;
    const std::string ownValue = ble_gatt::kOwnCharacteristic;
    const std::string bitchatValue = ble_gatt::kBitchatCharacteristic;
    const Heard everything{{own, bitchat}, {own, bitchat}, {ownValue, bitchatValue}, {ownValue, bitchatValue}};
    EXPECT_EQ(listen(), everything);

    // The list names what still gets through, not what is blocked.
    air.setCarriedServices(central->address(), peripheral->address(), std::vector<std::string>{bitchat});
    EXPECT_EQ(listen(), (Heard{{bitchat}, {bitchat}, {bitchatValue}, {bitchatValue}}));

    // The addresses are swapped here, yet the new setting replaces the earlier one: a pair is the
    // same whichever device is named first.
    air.setCarriedServices(peripheral->address(), central->address(), std::vector<std::string>{});
    const Heard nothing;
    EXPECT_EQ(listen(), nothing) << "a pair that carries no service is as good as out of range";

    // No list and an empty list are opposites: the empty one above carries nothing, while nullopt
    // lifts the limit.
    air.setCarriedServices(central->address(), peripheral->address(), std::nullopt);
    EXPECT_EQ(listen(), everything);
}

}  // namespace
}  // namespace ulvox::test
