// Texts between test bed devices through their transports: a screen that
// counts as attached (gestures need one), a recorder of what a device's
// messaging receives, as "sender:text", and a send that waits for its end.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <QCoroTask>

#include "ulvox_async/shared_result.h"
#include "ulvoxen_app/transport_service/core/transport_application_dispatch.h"
#include "ulvoxen_app/transport_service/core/transport_envelope_sender.h"
#include "ulvoxen_app/transport_service/transport_service.h"
#include "ulvoxen_app/transport_service/core/transport_subsystem_ports.h"
#include "ulvoxen_app/transport_service/testing/bed/transport_testbed.h"

namespace ulvox {

class BedScreen final : public transport::TransportDiscoveryService {
public:
    bool userInterfaceAttached() const override { return true; }
};

// From now on records what the device's messaging receives, as "sender:text".
void recordBedTexts(TestbedDevice& device, std::vector<std::string>& texts);

// Sends a text from `from` to `to` and waits for the send to end.
void sendBedText(TransportTestbed& bed, TestbedDevice& from, const std::string& to, const std::string& text);

}  // namespace ulvox
