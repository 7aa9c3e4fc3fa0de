// The loopback radio over the real relay script: the same walk through both
// roles gives the same events as the memory radio (one table for both), a
// peer or the air going away ends what depended on it, and the relay refuses
// oversize frames, a crowded air, a taken address and traffic to a receiver
// that does not read.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QCoroTask>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalSocket>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include "test_support/async_test.h"
#include "test_support/helper_process.h"
#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/links/ble/ble_radio.h"
#include "ulvoxen_app/links/testing/memory_ble_air.h"
#include "ulvoxen_app/platform/ble_loopback/loopback_ble_air.h"
#include "ulvoxen_app/platform/ble_loopback/loopback_ble_radio.h"

namespace ulvox::test {
namespace {

// Scan results carry a device address in lower case, while link events carry it as written here.
// The expected lists below therefore spell the same peripheral both as "0a:00:00:00:00:02" and
// through kPeripheral.
constexpr const char* kCentral = "0A:00:00:00:00:01";
constexpr const char* kPeripheral = "0A:00:00:00:00:02";
const std::string kService = ble_gatt::kBitchatService;
const std::string kCharacteristic = ble_gatt::kBitchatCharacteristic;

// The relay script in a process of its own, on a socket in a fresh folder.
class RelayProcess {
public:
    // `carried`: the only service heard between the devices, if any.
    explicit RelayProcess(const QString& carried = {}) {
        m_process.setProgram(QStringLiteral(ULVOX_SYSTEM_PYTHON));
        // socket() reads m_folder, which is declared before m_process and so already exists at
        // this point. Each relay gets a socket path of its own, and two of them can run side by
        // side.
        QStringList arguments{QStringLiteral(ULVOX_BLE_AIR_SCRIPT), QStringLiteral("--socket"), socket()};
        if (!carried.isEmpty()) arguments << QStringLiteral("--carry") << carried;
        m_process.setArguments(arguments);
        // Only the error channel is forwarded to the test's own output. Standard output has to
        // stay readable here, because the loop below looks for "ready" in it.
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        endWithThisProcess(m_process);
        m_process.start();
        // The script says "ready" once it listens; a hang is caught by the
        // safety limit only.
        while (!m_process.readAllStandardOutput().contains("ready")) {
            // This returns false after ten seconds and also when the script ends early, so a
            // script that dies at once does not cost the whole wait. The failure is recorded with
            // ADD_FAILURE because a constructor cannot use the ASSERT macros, which return from
            // the function.
            if (!m_process.waitForReadyRead(10000)) {
                ADD_FAILURE() << "the relay did not start";
                break;
            }
        }
    }
    ~RelayProcess() { stop(); }

    QString socket() const { return m_folder.filePath(QStringLiteral("air")); }
    std::string socketPath() const { return socket().toStdString(); }
    void stop() {
        // A test may stop the relay itself and the destructor then calls stop() again; the second
        // call ends here.
        if (m_process.state() == QProcess::NotRunning) return;
        m_process.terminate();
        m_process.waitForFinished(10000);
    }

private:
    // Members are destroyed in reverse order, so the folder with the socket is removed only after
    // the process object is gone.
    QTemporaryDir m_folder;
    QProcess m_process;
};

// Runs the event loop between checks, which is what lets queued signals and socket data arrive. It
// returns false once ten seconds have passed, so a caller has to check the result or the state it
// waited for.
bool waitFor(const std::function<bool()>& done) {
    // An event wait with a safety bound: it returns as soon as `done` holds.
    return QTest::qWaitFor(done, 10000);
}

// What one radio reported, one line per signal.
struct Heard {
    // All signals share this one list, so a test can compare the order of events of different
    // kinds. The bytes of each "value" line are in `values`, in the same order.
    std::vector<std::string> lines;
    std::vector<Bytes> values;
};

// "link" lines come from the radio's role as a central, "central" lines from its role as a
// peripheral. One connection thus shows as "link P up" on one side and "central C up" on the
// other.
void listen(BleRadio& radio, Heard& heard) {
    QObject::connect(&radio, &BleRadio::scanResult, [&heard](const BleScanResult& result) {
        std::string line = "scan " + result.device;
        for (const auto& service : result.services) line += " " + service;
        heard.lines.push_back(line);
    });
    QObject::connect(&radio, &BleRadio::connectionChanged, [&heard](const std::string& device, bool on) {
        heard.lines.push_back("link " + device + (on ? " up" : " down"));
    });
    QObject::connect(&radio, &BleRadio::peripheralConnectionChanged, [&heard](const std::string& device, bool on) {
        heard.lines.push_back("central " + device + (on ? " up" : " down"));
    });
    QObject::connect(&radio, &BleRadio::subscriptionChanged,
                     [&heard](const std::string& device, const std::string& characteristic, bool on) {
                         heard.lines.push_back("subscribed " + device + " " + characteristic + (on ? " on" : " off"));
                     });
    QObject::connect(&radio, &BleRadio::valueReceived,
                     [&heard](const std::string& device, const std::string& characteristic, const Bytes& value) {
                         heard.lines.push_back("value " + device + " " + characteristic);
                         // Pushed in the same handler as its line, so a wait on the number of
                         // lines also guarantees that the bytes are there.
                         heard.values.push_back(value);
                     });
    QObject::connect(&radio, &BleRadio::stateChanged, [&heard](BleRadioState state) {
        heard.lines.push_back(state == BleRadioState::poweredOn ? "state on" : "state off");
    });
}

// Turns the outcome of a call into text that EXPECT_EQ can compare: the code of a PlatformError,
// "other: " and the message for another standard exception, or "none" when nothing was thrown. A
// call that wrongly succeeds then fails the comparison with a readable value.
std::string errorCode(const std::function<void()>& action) {
    try {
        // PlatformError has its own handler ahead of the general one, so its code is returned and
        // not its message text.
        action();
    } catch (const PlatformError& error) {
        return error.code();
    } catch (const std::exception& error) {
        return std::string("other: ") + error.what();
    }
    return "none";
}

enum class Air { memory, loopback };

// Runs each test body once per Air value. The tests touch only the two BleRadio pointers, so
// neither radio can pass by behaviour of its own; of `memory` and `relay` only the one for the
// current parameter is set.
class RadioContractTest : public AsyncTest, public ::testing::WithParamInterface<Air> {
protected:
    void SetUp() override {
        if (GetParam() == Air::memory) {
            memory = std::make_unique<MemoryBleAir>(timers);
            central = memory->createRadio(kCentral);
            peripheral = memory->createRadio(kPeripheral);
        } else {
            // The relay's constructor waits for "ready", so the relay has to be built before the
            // radios, which join the air in their own constructors.
            relay = std::make_unique<RelayProcess>();
            central = std::make_unique<LoopbackBleRadio>(relay->socketPath(), kCentral);
            peripheral = std::make_unique<LoopbackBleRadio>(relay->socketPath(), kPeripheral);
        }
        // Listening starts after both radios are built and before any call on them. The expected
        // lists therefore hold no "state on" line, and no later event is missed.
        listen(*central, centralHeard);
        listen(*peripheral, peripheralHeard);
        peripheral->setWriteRequestHandler([this](const BleWriteRequest& request) {
            // Records only the length of the value; a request without a value counts as 0.
            // Returning kAttSuccess accepts every write.
            written.push_back(request.device + " " + request.characteristic + " " +
                              std::to_string(request.value ? request.value->size() : 0));
            return ble_gatt::kAttSuccess;
        });
    }
    void TearDown() override {
        // The radios go first, while the air they were built on still exists, and the base class
        // is torn down when nothing made in SetUp is left.
        central.reset();
        peripheral.reset();
        relay.reset();
        memory.reset();
        AsyncTest::TearDown();
    }

    // Lets what the last call caused arrive: the memory air posts it, the
    // loopback air sends it through the relay.
    void arrive(const Heard& heard, std::size_t lines) {
        // `lines` is the total heard since the test began, not the number of new lines. If that
        // many are already there, the wait ends at once. Surplus lines pass here and are caught by
        // the exact list comparisons in the tests.
        settle();
        EXPECT_TRUE(waitFor([&] { return heard.lines.size() >= lines; }))
            << "waited for " << lines << " events, heard " << heard.lines.size();
    }

    std::unique_ptr<MemoryBleAir> memory;
    std::unique_ptr<RelayProcess> relay;
    std::unique_ptr<BleRadio> central;
    std::unique_ptr<BleRadio> peripheral;
    Heard centralHeard;
    Heard peripheralHeard;
    std::vector<std::string> written;
};

TEST_P(RadioContractTest, BothRolesReportTheSameEventsOnEitherAir) {
    const std::string c = kCentral;
    const std::string p = kPeripheral;
    run(peripheral->addService(BleServiceInfo{kService, {BleCharacteristicInfo{kCharacteristic, true, false, true}}}));
    run(peripheral->startAdvertising({kService}));
    EXPECT_TRUE(peripheral->peripheralReady());

    // A scan that asks for another service hears nothing; ours hears P once
    // each time its advertisement changes.
    run(central->startScan(BleScanSettings{{ble_gatt::kOwnService}}));
    run(central->stopScan());
    // The peripheral began advertising before this scan, so a scan must also report a device that
    // was already on the air.
    run(central->startScan(BleScanSettings{{kService}}));
    arrive(centralHeard, 1);
    run(central->stopScan());
    // Exactly one line also proves that the first scan, for the other service, reported nothing.
    EXPECT_EQ(centralHeard.lines, (std::vector<std::string>{"scan 0a:00:00:00:00:02 " + kService}));

    run(central->connect(p));
    EXPECT_TRUE(central->isConnected(p));
    // connect() completes on the central's side; the peripheral reports the link through an event
    // of its own, which has to be waited for separately.
    arrive(peripheralHeard, 1);
    const auto services = run(central->discoverServices(p));
    ASSERT_EQ(services.size(), 1U);
    EXPECT_EQ(services.front().uuid, kService);
    ASSERT_EQ(services.front().characteristics.size(), 1U);
    EXPECT_TRUE(services.front().characteristics.front().notify);
    EXPECT_EQ(run(central->requestMtu(p, 185)), std::optional<int>(185));

    // Writes and notifications up to the MTU less 3 pass; one byte more is
    // refused on the side that sends it.
    EXPECT_EQ(errorCode([&] { run(peripheral->notify(kCharacteristic, Bytes(4, 1), c)); }),
              ble_radio_error::kDeviceNotFound)
        << "no notification to a central that did not subscribe";
    run(central->subscribe(p, kService, kCharacteristic));
    arrive(peripheralHeard, 2);
    EXPECT_EQ(peripheral->subscribedCentrals(kCharacteristic), std::vector<std::string>{c});
    // The MTU the central asked for applies to both directions: 185 less 3 leaves 182 bytes for a
    // notification too. The 3 bytes are the ATT opcode and the two-byte attribute handle.
    EXPECT_EQ(peripheral->maximumNotifyLength(c), std::optional<int>(182));
    run(central->writeWithoutResponse(p, kService, kCharacteristic, Bytes(182, 7)));
    // One byte over the limit throws in the sender. The check of `written` below, which expects
    // the 182-byte write alone, confirms that this one never reached the handler.
    EXPECT_EQ(errorCode([&] { run(central->writeWithoutResponse(p, kService, kCharacteristic, Bytes(183, 7))); }),
              "value-too-long");
    // A write without response completes with no word from the peer, so its arrival has to be
    // observed at the handler.
    EXPECT_TRUE(waitFor([&] { return !written.empty(); }));
    EXPECT_EQ(written, (std::vector<std::string>{c + " " + kCharacteristic + " 182"}));
    // With no device named, the value still reaches the subscribed central; the next call sends to
    // that central by address. Both must arrive, and in this order.
    run(peripheral->notify(kCharacteristic, Bytes{1, 2, 3}, std::nullopt));
    run(peripheral->notify(kCharacteristic, Bytes(182, 9), c));
    EXPECT_EQ(errorCode([&] { run(peripheral->notify(kCharacteristic, Bytes(183, 9), c)); }), "value-too-long");
    // Four lines: the scan result, the link coming up and the two values. The refused 183-byte
    // notification adds none.
    arrive(centralHeard, 4);
    EXPECT_EQ(centralHeard.values, (std::vector<Bytes>{Bytes{1, 2, 3}, Bytes(182, 9)}));

    run(central->disconnect(p));
    EXPECT_FALSE(central->isConnected(p));
    arrive(centralHeard, 5);
    // The fourth line is "central down", after the subscription's "off". Waiting for both sides
    // first means the checks below see the finished disconnect.
    arrive(peripheralHeard, 4);
    EXPECT_EQ(errorCode([&] { run(central->writeWithoutResponse(p, kService, kCharacteristic, Bytes{1})); }),
              "not-connected");
    EXPECT_TRUE(peripheral->subscribedCentrals(kCharacteristic).empty());

    EXPECT_EQ(centralHeard.lines, (std::vector<std::string>{
                                      "scan 0a:00:00:00:00:02 " + kService,
                                      "link " + p + " up",
                                      "value " + p + " " + kCharacteristic,
                                      "value " + p + " " + kCharacteristic,
                                      "link " + p + " down",
                                  }));
    // The subscription is reported off before the central is reported down, although the central
    // only disconnected and never unsubscribed. The exact comparison holds both radios to that
    // order.
    EXPECT_EQ(peripheralHeard.lines, (std::vector<std::string>{
                                         "central " + c + " up",
                                         "subscribed " + c + " " + kCharacteristic + " on",
                                         "subscribed " + c + " " + kCharacteristic + " off",
                                         "central " + c + " down",
                                     }));
}

TEST_P(RadioContractTest, APeripheralThatDisconnectsEndsTheCentralsLink) {
    run(peripheral->addService(BleServiceInfo{kService, {BleCharacteristicInfo{kCharacteristic, true, false, true}}}));
    run(central->connect(kPeripheral));
    arrive(peripheralHeard, 1);
    // The peripheral passes the central's address to the same disconnect() a central uses, so the
    // call must end a link whichever side opened it.
    run(peripheral->disconnect(kCentral));
    arrive(centralHeard, 2);
    EXPECT_FALSE(central->isConnected(kPeripheral));
    EXPECT_EQ(centralHeard.lines, (std::vector<std::string>{std::string("link ") + kPeripheral + " up",
                                                            std::string("link ") + kPeripheral + " down"}));
    // A device that is no longer connected has no notify length at all, as opposed to a length of
    // zero.
    EXPECT_EQ(peripheral->maximumNotifyLength(kCentral), std::nullopt);
}

// Two devices of this messenger share one connection for the own service
// and Bitchat's: a central subscribes to both characteristics on it, and
// each one's writes and notifications keep their characteristic; the
// connection's end takes both subscriptions.
TEST_P(RadioContractTest, OneConnectionCarriesTwoServicesApart) {
    const std::string c = kCentral;
    const std::string p = kPeripheral;
    const std::string own = ble_gatt::kOwnService;
    const std::string ownValue = ble_gatt::kOwnCharacteristic;
    const std::string bitchat = ble_gatt::kBitchatService;
    const std::string bitchatValue = ble_gatt::kBitchatCharacteristic;
    run(peripheral->addService(BleServiceInfo{own, {BleCharacteristicInfo{ownValue, true, true, true}}}));
    run(peripheral->addService(BleServiceInfo{bitchat, {BleCharacteristicInfo{bitchatValue, true, true, true}}}));
    run(central->connect(p));
    arrive(peripheralHeard, 1);
    EXPECT_EQ(run(central->discoverServices(p)).size(), 2U);
    run(central->subscribe(p, own, ownValue));
    // Asked again on the same connection, as the second service's side does.
    EXPECT_EQ(run(central->discoverServices(p)).size(), 2U);
    run(central->subscribe(p, bitchat, bitchatValue));
    arrive(peripheralHeard, 3);
    EXPECT_EQ(peripheral->subscribedCentrals(ownValue), std::vector<std::string>{c});
    EXPECT_EQ(peripheral->subscribedCentrals(bitchatValue), std::vector<std::string>{c});
    // The writes go out in the opposite order to the subscriptions and differ in length, so a
    // write credited to the wrong characteristic, or a swapped pair, shows up in `written`.
    run(central->writeWithoutResponse(p, bitchat, bitchatValue, Bytes{1}));
    run(central->writeWithoutResponse(p, own, ownValue, Bytes{2, 2}));
    EXPECT_TRUE(waitFor([&] { return written.size() >= 2; }));
    EXPECT_EQ(written, (std::vector<std::string>{c + " " + bitchatValue + " 1", c + " " + ownValue + " 2"}));
    run(peripheral->notify(ownValue, Bytes{3}, c));
    run(peripheral->notify(bitchatValue, Bytes{4}, c));
    arrive(centralHeard, 3);
    EXPECT_EQ(centralHeard.lines, (std::vector<std::string>{"link " + p + " up", "value " + p + " " + ownValue,
                                                            "value " + p + " " + bitchatValue}));
    EXPECT_EQ(centralHeard.values, (std::vector<Bytes>{Bytes{3}, Bytes{4}}));
    run(central->disconnect(p));
    // Six lines in all: the central coming up, two subscriptions on, the same two off, and the
    // central going down. Only the last one is compared by text, so the order of the two "off"
    // lines is left open.
    arrive(peripheralHeard, 6);
    EXPECT_TRUE(peripheral->subscribedCentrals(ownValue).empty());
    EXPECT_TRUE(peripheral->subscribedCentrals(bitchatValue).empty());
    EXPECT_EQ(peripheralHeard.lines.back(), "central " + c + " down");
}

// The lambda gives each run a readable suffix, Memory or Loopback, in place of the index. Such a
// suffix may hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Airs, RadioContractTest, ::testing::Values(Air::memory, Air::loopback),
                         [](const ::testing::TestParamInfo<Air>& info) {
                             return std::string(info.param == Air::memory ? "Memory" : "Loopback");
                         });

// ------------------------------------------------ loopback alone

class LoopbackRadioTest : public AsyncTest {
protected:
    void TearDown() override {
        // Radios leave while the relay still runs, so none of them sees the air go away during
        // teardown.
        radios.clear();
        relay.reset();
        AsyncTest::TearDown();
    }
    // The returned reference stays valid when more radios join, because the vector moves the
    // pointers and not the radios. It ends when the radio is erased from `radios`.
    LoopbackBleRadio& join(const std::string& address, LoopbackBleLimits limits = {}) {
        radios.push_back(std::make_unique<LoopbackBleRadio>(relay->socketPath(), address, limits));
        return *radios.back();
    }

    // Made anew with each test's fixture, so a relay is already listening when the test body
    // starts. A test that needs other arguments replaces it before the first join().
    std::unique_ptr<RelayProcess> relay = std::make_unique<RelayProcess>();
    std::vector<std::unique_ptr<LoopbackBleRadio>> radios;
};

TEST_F(LoopbackRadioTest, WithoutAnAirTheRadioIsOffAndRefusesWork) {
    // Construction succeeds even though nothing listens at this path. The failure shows in the
    // state, readable at once, and in the error of each call.
    LoopbackBleRadio radio(relay->socketPath() + "-missing", kCentral);
    EXPECT_EQ(radio.state(), BleRadioState::poweredOff);
    EXPECT_FALSE(radio.peripheralReady());
    EXPECT_EQ(errorCode([&] { run(radio.startScan(BleScanSettings{{kService}})); }), "radio-unavailable");
    EXPECT_EQ(errorCode([&] { run(radio.connect(kPeripheral)); }), "radio-unavailable");
}

TEST_F(LoopbackRadioTest, ConnectingToADeviceNotOnTheAirFails) {
    auto& radio = join(kCentral);
    // The radio itself is on here, so the error concerns the peer and differs from the
    // "radio-unavailable" of a radio without an air.
    EXPECT_EQ(errorCode([&] { run(radio.connect(kPeripheral)); }), ble_radio_error::kDeviceNotFound);
    EXPECT_FALSE(radio.isConnected(kPeripheral));
}

TEST_F(LoopbackRadioTest, APeerLeavingEndsItsLinksAndTheAirGoingTurnsTheRadioOff) {
    auto& central = join(kCentral);
    // Second in join order, which is how the erase below finds it. This reference must not be used
    // after that erase.
    auto& peripheral = join(kPeripheral);
    auto& third = join("0A:00:00:00:00:03");
    Heard heard;
    listen(central, heard);
    run(peripheral.addService(BleServiceInfo{kService, {BleCharacteristicInfo{kCharacteristic, true, false, true}}}));
    run(peripheral.startAdvertising({kService}));
    run(central.connect(kPeripheral));
    // The third device neither advertises nor serves anything; a connection needs only that it is
    // on the air. Its link must survive the peripheral's departure and end with the air.
    run(central.connect("0A:00:00:00:00:03"));
    (void)third;

    // The peripheral's radio goes without a word: the air says so.
    radios.erase(radios.begin() + 1);
    EXPECT_TRUE(waitFor([&] { return !central.isConnected(kPeripheral); }));
    EXPECT_TRUE(central.isConnected("0A:00:00:00:00:03"));

    // The air stops: the radio is off, its links gone.
    relay->stop();
    EXPECT_TRUE(waitFor([&] { return central.state() == BleRadioState::poweredOff; }));
    // The state can already read as off before the signals have been delivered, so the list gets a
    // wait of its own. "state off" comes last, after the link that was still open is reported
    // down.
    EXPECT_TRUE(waitFor([&] { return heard.lines.size() >= 5; }));
    EXPECT_EQ(heard.lines, (std::vector<std::string>{std::string("link ") + kPeripheral + " up",
                                                     "link 0A:00:00:00:00:03 up",
                                                     std::string("link ") + kPeripheral + " down",
                                                     "link 0A:00:00:00:00:03 down", "state off"}));
    EXPECT_FALSE(central.isConnected("0A:00:00:00:00:03"));
}

TEST_F(LoopbackRadioTest, ABoundedRadioHearsOnlySoManyDevices) {
    auto& listener = join(kCentral, LoopbackBleLimits{.heardDevices = 2});
    Heard heard;
    listen(listener, heard);
    run(listener.startScan(BleScanSettings{{kService}}));
    for (const char* address : {"0B:00:00:00:00:01", "0B:00:00:00:00:02", "0B:00:00:00:00:03"}) {
        auto& advertiser = join(address);
        run(advertiser.startAdvertising({kService}));
        // The listener answers the connect after the advertisement that went
        // before it on the same socket.
        run(advertiser.connect(kCentral));
    }
    // Two scan results and three connections make five lines. The third advertiser's "central up"
    // arrives after its advertisement, so by then a missing scan line means the advertisement was
    // dropped and is not merely late. The limit on devices heard does not stop that device from
    // connecting.
    EXPECT_TRUE(waitFor([&] { return heard.lines.size() >= 5; }));
    EXPECT_EQ(heard.lines, (std::vector<std::string>{"scan 0b:00:00:00:00:01 " + kService,
                                                     "central 0B:00:00:00:00:01 up",
                                                     "scan 0b:00:00:00:00:02 " + kService,
                                                     "central 0B:00:00:00:00:02 up",
                                                     "central 0B:00:00:00:00:03 up"}))
        << "the third advertiser is not kept";
}

TEST_F(LoopbackRadioTest, TheNativeBitchatSideServesAndAdvertisesTheBitchatService) {
    auto& phone = join(kPeripheral);
    auto& other = join(kCentral);
    LoopbackBitchatChannel channel(phone);
    Heard heard;
    listen(other, heard);
    run(other.startScan(BleScanSettings{{ble_gatt::kOwnService, kService}}));
    run(phone.startAdvertising({ble_gatt::kOwnService}));

    EXPECT_TRUE(run(channel.invokeMethod("openService", {})).isNull());
    EXPECT_TRUE(run(channel.invokeMethod("start", {})).isNull());
    // The first line reports the own service alone, the second comes when the channel's "start"
    // changes the advertisement.
    EXPECT_TRUE(waitFor([&] { return heard.lines.size() >= 2; }));
    EXPECT_EQ(heard.lines.back(), "scan 0a:00:00:00:00:02 " + bleLowerCase(ble_gatt::kOwnService) + " " + kService)
        << "beside the backend's own advertisement";
    run(other.connect(kPeripheral));
    const auto services = run(other.discoverServices(kPeripheral));
    // The phone advertises the own service but never added it, and advertising does not make a
    // service discoverable. Only the one opened through the channel is found.
    ASSERT_EQ(services.size(), 1U);
    EXPECT_EQ(services.front().uuid, kService);
    // The answer is kept: its text lives inside it.
    const auto claim = run(channel.invokeMethod("claimPeripheral", {}));
    const auto* client = claim.text();
    ASSERT_NE(client, nullptr);
    EXPECT_FALSE(client->empty()) << "a claim answers a client token";

    EXPECT_TRUE(run(channel.invokeMethod("stop", {})).isNull());
    EXPECT_TRUE(run(channel.invokeMethod("closeService", {})).isNull());
    // The connection stays up after the service is closed, so discovery succeeds with an empty
    // list and does not throw.
    EXPECT_TRUE(run(other.discoverServices(kPeripheral)).empty());
    // Needs no wait: the phone's answer to the discovery follows its changed advertisement on the
    // same socket.
    EXPECT_EQ(heard.lines.back(), "scan 0a:00:00:00:00:02 " + bleLowerCase(ble_gatt::kOwnService));
}

TEST_F(LoopbackRadioTest, AnAirThatCarriesOneServiceHidesTheOthers) {
    // The new relay starts before the assignment ends the old one, which their separate folders
    // allow. The service is passed in upper case, while the radios use kService as it stands, so
    // the relay has to match it regardless of case.
    relay = std::make_unique<RelayProcess>(QString::fromLatin1(ble_gatt::kBitchatService).toUpper());
    auto& phone = join(kPeripheral);
    auto& other = join(kCentral);
    Heard heard;
    listen(other, heard);
    run(other.startScan(BleScanSettings{{ble_gatt::kOwnService, kService}}));
    // The explicit std::string conversions give both pairs the same type, without which the braced
    // list could not be deduced.
    for (const auto& [service, characteristic] : {std::pair{std::string(ble_gatt::kOwnService),
                                                            std::string(ble_gatt::kOwnCharacteristic)},
                                                  std::pair{kService, kCharacteristic}}) {
        run(phone.addService(BleServiceInfo{service, {BleCharacteristicInfo{characteristic, true, true, true}}}));
    }
    // Advertising the own service alone is heard as no advertisement.
    run(phone.startAdvertising({ble_gatt::kOwnService}));
    run(other.connect(kPeripheral));
    phone.setNativeAdvertising({kService});
    EXPECT_TRUE(waitFor([&] { return heard.lines.size() >= 2; }));
    // "link up" being first shows that the own service alone produced no scan result. The second
    // line names one service although the phone now advertises two.
    EXPECT_EQ(heard.lines, (std::vector<std::string>{"link " + std::string(kPeripheral) + " up",
                                                     "scan 0a:00:00:00:00:02 " + kService}));
    const auto services = run(other.discoverServices(kPeripheral));
    ASSERT_EQ(services.size(), 1U) << "discovery finds only the carried service";
    EXPECT_EQ(services.front().uuid, kService);
}

// A raw client of the relay, for what a radio never sends.
class RawClient {
public:
    // Only opens the socket and sends no hello, so a test can choose the first line itself.
    explicit RawClient(const QString& socket) {
        m_socket.connectToServer(socket);
        EXPECT_TRUE(m_socket.waitForConnected(10000));
    }
    void send(const QByteArray& line) {
        // The newline ends the frame. flush() starts writing at once and does not wait for the
        // event loop.
        m_socket.write(line + "\n");
        m_socket.flush();
    }
    void hello(const std::string& address) {
        // The address goes into the JSON unescaped, so it must not contain quotes or backslashes.
        send(QByteArray(R"({"op":"hello","address":")") + address.c_str() + "\"}");
    }
    // Joins the air and waits until the air has taken it.
    void join(const std::string& address) {
        hello(address);
        EXPECT_TRUE(await("welcome")) << address;
    }
    // Waits for a frame with this op (and reason).
    std::optional<QJsonObject> await(const char* op, const char* why = "") {
        std::optional<QJsonObject> found;
        waitFor([&] {
            m_input += m_socket.readAll();
            qsizetype end;
            // Takes only whole lines. A partial line stays in m_input until more data comes, and
            // frames behind a match stay there for the next call.
            while ((end = m_input.indexOf('\n')) >= 0) {
                const auto frame = QJsonDocument::fromJson(m_input.left(end)).object();
                m_input.remove(0, end + 1);
                const auto reason = frame.value(QLatin1StringView("why")).toString();
                // An empty `why` accepts any reason. A line that is not JSON parses to an empty
                // object, whose op matches nothing.
                if (frame.value(QLatin1StringView("op")).toString() == QLatin1StringView(op) &&
                    (*why == '\0' || reason == QLatin1StringView(why))) {
                    found = frame;
                    return true;
                }
            }
            // Ends the wait early once the relay has hung up and everything was read. The data is
            // read first, so a "closed" frame sent just before the hang-up is still found.
            return m_socket.state() != QLocalSocket::ConnectedState && m_socket.bytesAvailable() == 0;
        });
        return found;
    }
    bool closes() {
        return waitFor([&] {
            // Input is thrown away here, so a frame the test wants to see must be awaited before
            // this call.
            m_socket.readAll();
            return m_socket.state() != QLocalSocket::ConnectedState;
        });
    }
    QLocalSocket& socket() { return m_socket; }

private:
    QLocalSocket m_socket;
    QByteArray m_input;
};

TEST_F(LoopbackRadioTest, TheRelayRefusesOversizeFramesATakenAddressAndACrowdedAir) {
    RawClient first(relay->socket());
    first.join("0C:00:00:00:00:00");
    // The receiver is not on the air either, yet the awaited reason is the size. The next frame
    // uses the same connection, so an oversize frame must not end the sender's link.
    first.send(QByteArray(R"({"op":"to","to":"0C:00:00:00:00:09","m":{"k":"x","id":4,"pad":")") +
               QByteArray(9000, 'a') + "\"}}");
    EXPECT_TRUE(first.await("refused", "oversize")) << "a frame over the bound";
    first.send(R"({"op":"to","to":"0C:00:00:00:00:09","m":{"k":"connect","id":5}})");
    const auto absent = first.await("refused", "absent");
    // ASSERT, because the next line dereferences the result.
    ASSERT_TRUE(absent);
    EXPECT_EQ(absent->value(QLatin1StringView("id")).toInt(), 5) << "the refusal names the request it ends";

    RawClient taken(relay->socket());
    taken.hello("0C:00:00:00:00:00");
    EXPECT_TRUE(taken.await("closed", "taken"));
    EXPECT_TRUE(taken.closes());

    RawClient nameless(relay->socket());
    nameless.send("not json");
    EXPECT_TRUE(nameless.closes());

    std::vector<std::unique_ptr<RawClient>> crowd;
    // Fifteen devices, which with `first` make sixteen. The two clients turned away above hold no
    // place.
    for (int i = 1; i < 16; ++i) {
        // Two hexadecimal digits, padded with a zero: 1 gives "01", 10 gives "0a", which toUpper()
        // makes "0A", and 15 gives "0F".
        const QString address = QStringLiteral("0D:00:00:00:00:%1").arg(i, 2, 16, QLatin1Char('0')).toUpper();
        crowd.push_back(std::make_unique<RawClient>(relay->socket()));
        // Waiting for each welcome makes sure the air is full before the extra device says hello.
        crowd.back()->join(address.toStdString());
    }
    RawClient extra(relay->socket());
    extra.hello("0E:00:00:00:00:00");
    EXPECT_TRUE(extra.await("closed", "full")) << "a seventeenth device";
}

TEST_F(LoopbackRadioTest, TheRelayRefusesTrafficToAReceiverThatDoesNotRead) {
    RawClient sender(relay->socket());
    sender.join("0C:00:00:00:00:01");
    RawClient sleeper(relay->socket());
    // Joins with an unlimited buffer, so the welcome is read before the limit below applies. With
    // the limit set, Qt stops reading from the socket once its own buffer is full.
    sleeper.join("0C:00:00:00:00:02");
    // From now on the sleeper reads no more than a small buffer holds.
    sleeper.socket().setReadBufferSize(1024);
    // Smaller than the 9000-byte padding refused as oversize in the test above, so size does not
    // stand in the way of "busy".
    const QByteArray frame = QByteArray(R"({"op":"to","to":"0C:00:00:00:00:02","m":{"k":"x","pad":")") +
                             QByteArray(7000, 'b') + "\"}}";
    // Enough to fill the socket's buffers and the relay's allowance many
    // times over; the sleeper reads none of it.
    for (int i = 0; i < 2000; ++i) sender.send(frame);
    EXPECT_TRUE(sender.await("refused", "busy"));
}

}  // namespace
}  // namespace ulvox::test
