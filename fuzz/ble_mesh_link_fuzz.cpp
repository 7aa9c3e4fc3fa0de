// Feeds arbitrary fragments to the receive path of the Bluetooth mesh links
// of one device, as anyone in radio range can write them: through the
// reassembler to the hello rules, the close notice and the router, which
// here only records the frames it is given. Failures must reach the error
// callback and nowhere else; the transport keeps within its link limits and
// hands the router frames only from links that finished their hello.
//
// Input: byte 0 is the mode: bit 0 set makes the device able to address one
// central (no challenge), bit 1 opens a central link beside the peripheral
// link. Then records: a control byte (bit 0: the central link, else the
// peripheral link; bit 1: 600 ms pass first; bit 2: 31 seconds pass first),
// a 2-byte big-endian length (taken modulo 1024) and that many bytes of one
// write or notification.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <QCoroTask>

#include "fuzz/support/fuzz_application.h"
#include "fuzz/support/fuzz_support.h"
#include "ulvox_async/shared_result.h"
#include "ulvox_async/virtual_timer_factory.h"
#include "ulvoxen_app/links/ble/ble_backend.h"
#include "ulvoxen_app/links/ble/ble_mesh_transport.h"

namespace {

using ulvox::BleRole;
using ulvox::Bytes;
using ulvox::fuzz::require;

constexpr const char* kBleMeshLinkFuzzDevice = "FUZZ";

class BleMeshLinkFuzzBackend final : public ulvox::BleBackend {
public:
    ulvox::BleEventStream& events() override { return stream; }
    ulvox::BleCapabilities capabilities() override { return caps; }
    ulvox::BleAvailability availability() override { return ulvox::BleAvailability::ready; }
    QCoro::Task<void> startScan() override { co_return; }
    QCoro::Task<void> stopScan() override { co_return; }
    QCoro::Task<void> startPeripheral() override { co_return; }
    QCoro::Task<void> stopPeripheral() override { co_return; }
    QCoro::Task<void> connect(std::string) override { co_return; }
    QCoro::Task<void> disconnect(std::string, BleRole) override { co_return; }
    QCoro::Task<void> send(std::string, BleRole, Bytes) override { co_return; }
    QCoro::Task<int> maximumPacketLength(std::string, BleRole) override { co_return 185; }
    bool hasPeripheralSubscription(const std::string&) override { return true; }
    ulvox::SharedResult<void> dispose() override { return ulvox::SharedResult<void>::completed(); }
    ulvox::BleScanPower scanPower() const override { return power; }
    void setScanPower(ulvox::BleScanPower value) override { power = value; }
    bool bitchatDiscovery() const override { return false; }
    void setBitchatDiscovery(bool) override {}

    ulvox::BleEventStream stream;
    ulvox::BleCapabilities caps;
    ulvox::BleScanPower power = ulvox::BleScanPower::balanced;
};

class BleMeshLinkFuzzRouter final : public ulvox::BleMeshRouterPort {
public:
    explicit BleMeshLinkFuzzRouter(ulvox::ProtocolClockFunction now) : clock(std::move(now)) {}

    std::string id() const override { return std::string(64, '7'); }
    ulvox::ProtocolTime now() const override { return clock(); }
    QCoro::Task<void> addLink(std::string linkId, ulvox::MeshLinkWriters, ulvox::MeshLinkOptions) override {
        links.insert(std::move(linkId));
        co_return;
    }
    void removeLink(const std::string& linkId) override { links.erase(linkId); }
    QCoro::Task<void> receive(std::string linkId, Bytes) override {
        require(links.contains(linkId));
        ++frames;
        co_return;
    }
    QCoro::Task<void> announce() override { co_return; }
    bool ownsDirectIngress(const ulvox::MeshDirectIngress& ingress) const override {
        return links.contains(ingress.linkId);
    }
    std::optional<ulvox::MeshDirectEgress> directEgress(const std::string&, const std::string&) const override {
        return std::nullopt;
    }

    ulvox::ProtocolClockFunction clock;
    std::set<std::string> links;
    std::size_t frames = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ulvox::fuzz::quietApplication();
    ulvox::fuzz::FuzzInput input(data, size);
    const auto mode = input.byte();

    ulvox::VirtualTimerFactory timers;
    ulvox::ProtocolClock clock =
        ulvox::makeProtocolClock(timers, [] { return ulvox::ProtocolTime(std::chrono::seconds(1767225600)); });
    BleMeshLinkFuzzBackend backend;
    backend.caps.supportsPeripheral = true;
    backend.caps.addressesOneCentral = (mode & 1) != 0;
    BleMeshLinkFuzzRouter router([&clock] { return clock.now(); });
    std::size_t failures = 0;
    ulvox::BleMeshTransportOptions options;
    options.onError = [&failures](std::exception_ptr) { ++failures; };
    options.sendBytesPerSecond = 0;
    {
        ulvox::BleMeshTransport transport(backend, timers, router, std::move(options));
        auto started = ulvox::SharedResult<void>::fromTask(transport.start());
        ulvox::VirtualTimerFactory::settle();
        require(started.isFinished() && !started.isFailed());
        backend.stream.publish(
            ulvox::BleEvent::ready(kBleMeshLinkFuzzDevice, BleRole::peripheral, ulvox::BleProtocol::ulvox));
        if ((mode & 2) != 0) {
            backend.stream.publish(
                ulvox::BleEvent::ready(kBleMeshLinkFuzzDevice, BleRole::central, ulvox::BleProtocol::ulvox));
        }
        ulvox::VirtualTimerFactory::settle();
        while (!input.rest().empty()) {
            const auto control = input.byte();
            std::size_t length = static_cast<std::size_t>(input.byte()) << 8;
            length = (length | input.byte()) % 1024;
            const Bytes bytes = input.bytes(length);
            if ((control & 2) != 0) timers.advance(std::chrono::milliseconds(600));
            if ((control & 4) != 0) timers.advance(std::chrono::seconds(31));
            const auto role = (control & 1) != 0 ? BleRole::central : BleRole::peripheral;
            backend.stream.publish(
                ulvox::BleEvent::data(kBleMeshLinkFuzzDevice, role, ulvox::BleProtocol::ulvox, bytes));
            ulvox::VirtualTimerFactory::settle();
            require(transport.allLinkCount() <= ulvox::BleMeshTransport::kLinkLimit);
            require(transport.linkCount() <= ulvox::BleMeshTransport::kReadyLimit);
        }
        timers.advance(std::chrono::seconds(31));
        ulvox::VirtualTimerFactory::settle();
        auto disposal = transport.dispose();
        ulvox::VirtualTimerFactory::settle();
        require(disposal.isFinished() && !disposal.isFailed());
        require(transport.allLinkCount() == 0);
        require(transport.deliveriesInFlight() == 0);
    }
    ulvox::VirtualTimerFactory::settle();
    return 0;
}
