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

inline void recordBedTexts(TestbedDevice& device, std::vector<std::string>& texts) {
    device.transport().applicationDispatch().features.receiveMessage =
        [&texts](std::string peer, ValueMap map, std::function<void()>) -> QCoro::Task<void> {
        const Value* payload = map.find("payload");
        const Value* text = payload == nullptr || payload->map() == nullptr ? nullptr : payload->map()->find("text");
        texts.push_back(peer + ":" + (text != nullptr && text->text() != nullptr ? *text->text() : ""));
        co_return;
    };
}

inline void sendBedText(TransportTestbed& bed, TestbedDevice& from, const std::string& to, const std::string& text) {
    const std::string envelope = R"({"type":"text","payload":{"text":")" + text + R"("}})";
    auto sending =
        SharedResult<void>::fromTask(from.transport().sendEnvelope(to, envelope, transport::EnvelopeSendOptions{}));
    ASSERT_TRUE(bed.advanceUntil([&] { return sending.isFinished(); })) << text;
    sending.value();
}

}  // namespace ulvox
