// Devices for the Bluetooth backend tests: each a UniversalBleBackend over a
// MemoryBleRadio of one shared air, on virtual time, recording its events
// and stream errors.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "test_support/async_test.h"
#include "ulvox_async/async_log.h"
#include "ulvoxen_app/links/ble/ble_types.h"
#include "ulvoxen_app/links/testing/memory_bitchat_channel.h"
#include "ulvoxen_app/links/testing/memory_ble_air.h"
#include "ulvoxen_app/links/ble/universal_ble_backend.h"

namespace ulvox::test {

// Holds a backend together with what it has emitted. The struct must stay at one address while the
// backend lives, because the recording callbacks keep a raw pointer to it.
struct BleTestDevice {
    // Points at the radio that the backend owns, so it must not be used once the backend is reset.
    // It is null until addDevice sets it.
    MemoryBleRadio* radio = nullptr;
    std::unique_ptr<UniversalBleBackend> backend;
    // In the order in which the backend emitted them. Tests may clear the list between steps.
    std::vector<BleEvent> events;
    std::vector<std::string> errors;

    const std::string& address() const { return radio->address(); }
    // The events of one type, in order.
    std::vector<BleEvent> eventsOf(BleEventType type) const {
        // Returns copies, so the result stays valid when further events arrive.
        std::vector<BleEvent> matching;
        for (const auto& event : events) {
            if (event.type() == type) matching.push_back(event);
        }
        return matching;
    }
    // "ready c:ADDRESS ulvox" and the like, for comparing event sequences.
    std::vector<std::string> summary() const {
        std::vector<std::string> lines;
        for (const auto& event : events) {
            std::string line;
            switch (event.type()) {
                case BleEventType::discovered: line = "discovered "; break;
                case BleEventType::ready: line = "ready "; break;
                case BleEventType::disconnected: line = "disconnected "; break;
                case BleEventType::data: line = "data "; break;
                case BleEventType::availability:
                    // Availability concerns the whole adapter, so its line carries the state
                    // instead of a key and a protocol. The state is dereferenced only for this
                    // type of event.
                    lines.push_back("availability " + std::string(bleAvailabilityName(*event.availability())));
                    // Goes on with the next event, passing over the line built below the switch.
                    continue;
            }
            lines.push_back(line + event.physicalKey() + " " + std::string(bleProtocolName(event.protocol())));
        }
        return lines;
    }
};

class BleBackendFixture : public AsyncTest {
protected:
    // All backends go while every device still exists, so an event emitted during the shutdown
    // still finds its lists. Left to the struct's own destructor, the lists would be destroyed
    // before the backend, since members go in reverse order.
    void TearDown() override {
        for (auto& device : devices) device->backend.reset();
        devices.clear();
        AsyncTest::TearDown();
    }

    // The returned reference stays valid when more devices are added, because the vector holds
    // pointers and the devices themselves do not move.
    BleTestDevice& addDevice(const std::string& address, MemoryBleRadioOptions options = {},
                             BitchatAdvertisingChannel* channel = nullptr) {
        auto device = std::make_unique<BleTestDevice>();
        auto radio = air.createRadio(address, options);
        // Taken before the radio is moved into the backend, after which the local pointer is
        // empty.
        device->radio = radio.get();
        device->backend = std::make_unique<UniversalBleBackend>(
            std::move(radio), timers, [this] { return clock.now(); }, channel);
        auto* recorded = device.get();
        QObject::connect(&device->backend->events(), &BleEventStream::received,
                         [recorded](const BleEvent& event) { recorded->events.push_back(event); });
        QObject::connect(
            &device->backend->events(), &BleEventStream::failed,
            [recorded](const std::exception_ptr& error) { recorded->errors.push_back(describeException(error)); });
        // Called after both connections are made, so whatever it sets off is already recorded.
        device->backend->capabilities();
        devices.push_back(std::move(device));
        return *devices.back();
    }

    // Runs the task to its end while virtual time passes in steps.
    template <typename T>
    T runAdvancing(QCoro::Task<T> task, std::chrono::milliseconds step = std::chrono::milliseconds(100)) {
        // Starts the task and keeps its outcome, so the loop can advance the clock while the task
        // waits on timers.
        auto result = SharedResult<T>::fromTask(std::move(task));
        settle();
        // The bound keeps a stuck task from looping for ever: 10000 steps of 100 ms are 1000
        // seconds of virtual time.
        for (int i = 0; i < 10000 && !result.isFinished(); ++i) advance(step);
        if constexpr (std::is_void_v<T>) {
            // Returns nothing for void, but still rethrows the error of a failed task.
            result.value();
        } else {
            return result.value();
        }
    }

    // Declared before the devices and so destroyed after them, as their radios were created from
    // it.
    MemoryBleAir air{timers};
    ProtocolClock clock = makeProtocolClock(timers);
    std::vector<std::unique_ptr<BleTestDevice>> devices;
};

}  // namespace ulvox::test
