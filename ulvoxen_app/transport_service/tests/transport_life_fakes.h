// Recording stand-ins for what the transport's life asks of the platform and
// the screens: the platform's discovery service (Bluetooth state, refresh,
// enabling, eligibility), the Bluetooth permissions with a held location
// question, the explanation prompt, and a native finding beacon.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <QCoroTask>

#include "ulvox_async/shared_result.h"
#include "ulvoxen_app/transport_service/core/transport_radio_ports.h"
#include "ulvoxen_app/transport_service/core/transport_subsystem_ports.h"

namespace ulvox::test {

class LifeDiscoveryService final : public transport::TransportDiscoveryService {
public:
    bool userInterfaceAttached() const override { return uiAttached; }
    std::optional<bool> bluetooth() const override { return bluetoothOn; }
    std::function<void()> subscribe(std::function<void()> onChange) override {
        listener = std::move(onChange);
        return [this] { listener = nullptr; };
    }
    QCoro::Task<void> refresh() override {
        ++refreshes;
        co_return;
    }
    QCoro::Task<bool> enableBluetooth() override {
        ++enableRequests;
        co_return true;
    }
    QCoro::Task<void> setEligibility(bool eligible) override {
        eligibility.push_back(eligible);
        co_return;
    }
    void change() {
        if (listener) listener();
    }

    bool uiAttached = true;
    std::optional<bool> bluetoothOn;
    std::function<void()> listener;
    int refreshes = 0;
    int enableRequests = 0;
    std::vector<bool> eligibility;
};

class LifePermissions final : public transport::TransportBluetoothPermissions {
public:
    QCoro::Task<bool> requestBlePermissions() override {
        ++requests;
        co_return granted;
    }
    QCoro::Task<bool> bluetoothNeedsLocation() override {
        ++locationQuestions;
        if (locationGate) {
            auto gate = *locationGate;
            co_await gate;
        }
        co_return needsLocation;
    }

    bool granted = true;
    bool needsLocation = false;
    int requests = 0;
    int locationQuestions = 0;
    std::optional<SharedResult<void>> locationGate;
};

class LifePrompt final : public transport::TransportBluetoothPrompt {
public:
    std::optional<Context> currentContext() override {
        if (!hasContext) return std::nullopt;
        return Context([this] { return mounted; });
    }
    QCoro::Task<bool> explain(transport::BluetoothExplanationTexts texts) override {
        shown.push_back(std::move(texts));
        co_return closes;
    }

    bool hasContext = true;
    bool mounted = true;
    // False: the screens went with the explanation open.
    bool closes = true;
    std::vector<transport::BluetoothExplanationTexts> shown;
};

class LifeBeacon final : public transport::NativeFindingBeacon {
public:
    bool radioCurrent() const override {
        ++checks;
        return checks <= currentChecks;
    }
    // How many checks answer true; every later one answers false.
    int currentChecks = 1000000;
    mutable int checks = 0;
};

}  // namespace ulvox::test
