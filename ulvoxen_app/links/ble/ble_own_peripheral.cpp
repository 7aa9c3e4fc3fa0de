// The own GATT service in the peripheral role.
#include "ulvoxen_app/links/ble/ble_own_peripheral.h"

#include <algorithm>
#include <utility>

#include <QCoroTask>

#include "ulvoxen_app/links/ble/ble_backend_core.h"
#include "ulvoxen_app/links/ble/ble_radio.h"

namespace ulvox {

namespace {

// 20 bytes is what a notification carries at the smallest ATT MTU: 23 less a 3-byte header.
constexpr int kPeripheralDefaultPacketLength = 20;
constexpr std::size_t kPeripheralMaximumWrite = 512;

BleServiceInfo ownServiceDefinition() {
    BleCharacteristicInfo characteristic;
    characteristic.uuid = ble_gatt::kOwnCharacteristic;
    characteristic.notify = true;
    characteristic.write = true;
    characteristic.writeWithoutResponse = true;
    return BleServiceInfo{ble_gatt::kOwnService, {characteristic}};
}

}  // namespace

BleOwnPeripheral::BleOwnPeripheral(BleBackendCore& core) : m_core(core) {}

// Called again after each wait in start(), because the radio may have been replaced or the backend
// disposed while the coroutine was suspended.
void BleOwnPeripheral::requireSameRadio(std::uint64_t generation) const {
    if (m_core.isDisposed() || m_core.radioGeneration() != generation) {
        throw StateError(kRadioChangedDuringPeripheralStartup);
    }
}

QCoro::Task<void> BleOwnPeripheral::start() {
    if (m_active) co_return;
    // Kept in the coroutine's own frame, so that after a wait it can be checked before any member
    // is touched.
    const auto life = m_core.life();
    auto& radio = m_core.radio();
    const auto generation = m_core.radioGeneration();
    if (!radio.peripheralReady()) throw StateError(kBlePeripheralUnavailable);
    requireSameRadio(generation);
    const auto registered = radio.registeredServices();
    // A service left registered by an earlier start is reused. The radio's UUIDs are lower-cased
    // first, so letter case cannot cause a second registration.
    const bool present = std::any_of(registered.begin(), registered.end(), [](const std::string& uuid) {
        return bleLowerCase(uuid) == ble_gatt::kOwnService;
    });
    if (!present) {
        auto adding = m_core.peripheralCommand(radio.addService(ownServiceDefinition()));
        co_await adding;
        bleRequireAlive(life);
        requireSameRadio(generation);
    }
    auto advertising = m_core.peripheralCommand(radio.startAdvertising({ble_gatt::kOwnService}));
    co_await advertising;
    bleRequireAlive(life);
    requireSameRadio(generation);
    // Set only once both steps succeeded. If advertising fails after registration, the next start
    // finds the service present and goes straight to advertising.
    m_active = true;
    // Centrals may already be subscribed by now. Each is announced as ready, but a token already
    // held is kept, so a send in flight still matches its subscription.
    for (const auto& central : radio.subscribedCentrals(ble_gatt::kOwnCharacteristic)) {
        if (!m_subscribers.contains(central)) m_subscribers.emplace(central, std::make_shared<const int>(0));
        m_core.publish(BleEvent::ready(central, BleRole::peripheral, BleProtocol::ulvox));
    }
}

QCoro::Task<void> BleOwnPeripheral::stop() {
    if (!m_active) co_return;
    const auto life = m_core.life();
    auto& radio = m_core.radio();
    auto stopping = m_core.peripheralCommand(radio.stopAdvertising());
    co_await stopping;
    bleRequireAlive(life);
    auto removing = m_core.peripheralCommand(radio.removeService(ble_gatt::kOwnService));
    co_await removing;
    bleRequireAlive(life);
    // Cleared last: if either command throws, the service still counts as active and stop() can be
    // called again.
    m_active = false;
    m_subscribers.clear();
}

int BleOwnPeripheral::acceptWrite(const BleWriteRequest& request) {
    // Only whole values pass: 512 bytes are accepted, 513 are not, nor is a write that continues
    // at an offset.
    if (request.offset != 0 || !request.value || request.value->size() > kPeripheralMaximumWrite) {
        return ble_gatt::kInvalidAttributeValueLength;
    }
    m_core.publish(BleEvent::data(request.device, BleRole::peripheral, BleProtocol::ulvox, *request.value));
    return ble_gatt::kAttSuccess;
}

void BleOwnPeripheral::subscriptionChanged(const std::string& device, bool subscribed) {
    if (subscribed) {
        // Replaces the token even for a known device, so a send begun under the former
        // subscription no longer matches.
        m_subscribers[device] = std::make_shared<const int>(0);
        m_core.publish(BleEvent::ready(device, BleRole::peripheral, BleProtocol::ulvox));
        return;
    }
    m_subscribers.erase(device);
    m_core.publish(BleEvent::disconnected(device, BleRole::peripheral, BleProtocol::ulvox));
}

void BleOwnPeripheral::centralDisconnected(const std::string& device) {
    m_subscribers.erase(device);
    m_core.publish(BleEvent::disconnected(device, BleRole::peripheral, BleProtocol::ulvox));
}

QCoro::Task<void> BleOwnPeripheral::send(std::string device, Bytes bytes) {
    const auto life = m_core.life();
    const auto found = m_subscribers.find(device);
    // Holding the token also keeps its address from being reused, so comparing pointers is
    // reliable. It is null when the device is not subscribed.
    const std::shared_ptr<const int> token = found == m_subscribers.end() ? nullptr : found->second;
    const bool targeted = m_targetedNotify;
    std::optional<std::string> target;
    if (targeted) target = device;
    auto notifying = m_core.peripheralCommand(
        m_core.radio().notify(ble_gatt::kOwnCharacteristic, std::move(bytes), std::move(target)));
    try {
        co_await notifying;
    } catch (const PlatformError& error) {
        // Only a targeted notification ties "not found" to this device. If it resubscribed during
        // the wait, the stored token differs and the new subscription stays. The sender gets the
        // error in every case.
        if (*life && error.code() == ble_radio_error::kDeviceNotFound && targeted) {
            const auto now = m_subscribers.find(device);
            if (now != m_subscribers.end() && now->second == token) {
                m_subscribers.erase(now);
                m_core.publish(BleEvent::disconnected(device, BleRole::peripheral, BleProtocol::ulvox));
            }
        }
        throw;
    }
}

int BleOwnPeripheral::packetLength(const std::string& device) const {
    auto& radio = m_core.radio();
    // An untargeted notification must fit every subscribed central, so the smallest length wins:
    // 182, 100 and an unknown one give 20.
    const auto centrals =
        m_targetedNotify ? std::vector<std::string>{device} : radio.subscribedCentrals(ble_gatt::kOwnCharacteristic);
    if (centrals.empty()) return kPeripheralDefaultPacketLength;
    int length = 512;
    for (const auto& central : centrals) {
        length = std::min(length, radio.maximumNotifyLength(central).value_or(kPeripheralDefaultPacketLength));
    }
    return std::clamp(length, 20, 512);
}

}  // namespace ulvox
