// The loopback backend and its native Bitchat side.
#include "ulvoxen_app/platform/ble_loopback/loopback_ble_air.h"

#include <utility>

#include <QCoroTask>

#include "ulvox_async/timeouts.h"
#include "ulvox_protocol/tokens.h"
#include "ulvoxen_app/links/ble/ble_types.h"

namespace ulvox {

// Turns the channel's method names into calls on the radio. A name not listed here does nothing
// and answers an empty value, as the handled ones do.
QCoro::Task<Value> LoopbackBitchatChannel::invokeMethod(std::string method, ValueMap arguments) {
    (void)arguments;
    // Answers come from the event loop, as a native side's do.
    co_await yieldToEventLoop();
    // Answered before the radio is looked at, so a claim gets its token even when the radio is
    // gone.
    if (method == "claimPeripheral") co_return Value(newToken());
    // Tested after the wait above, because the radio can be destroyed while this coroutine is
    // suspended.
    if (m_radio.isNull()) co_return Value();
    if (method == "openService") {
        co_await m_radio->addService(BleServiceInfo{
            ble_gatt::kBitchatService, {BleCharacteristicInfo{ble_gatt::kBitchatCharacteristic, true, true, true}}});
    } else if (method == "closeService" || method == "retryCloseService") {
        // A retry may repeat this: removing a service that is no longer there changes nothing.
        co_await m_radio->removeService(ble_gatt::kBitchatService);
    } else if (method == "start") {
        m_radio->setNativeAdvertising({ble_gatt::kBitchatService});
    } else if (method == "stop" || method == "retryStop") {
        m_radio->setNativeAdvertising({});
    }
    co_return Value();
}

std::unique_ptr<UniversalBleBackend> LoopbackBleAirJoin::backend(TimerFactory& timers, ProtocolClockFunction now) {
    auto radio = std::make_unique<LoopbackBleRadio>(m_socketPath, LoopbackBleRadio::randomAddress());
    // The channel points at the radio itself, which stays in place when its unique_ptr moves into
    // the backend below. The channels are allocated one by one, so a growing vector does not move
    // them either.
    m_channels.push_back(std::make_unique<LoopbackBitchatChannel>(*radio));
    return std::make_unique<UniversalBleBackend>(std::move(radio), timers, std::move(now), m_channels.back().get());
}

}  // namespace ulvox
