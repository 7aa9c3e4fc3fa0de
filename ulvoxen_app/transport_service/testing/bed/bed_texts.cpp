/*
 * Replaces the device's receiveMessage hook to record incoming texts, and sends a text by wrapping
 * it in a JSON envelope and advancing the bed until the transport's send has ended.
 */
#include "ulvoxen_app/transport_service/testing/bed/bed_texts.h"

namespace ulvox {

void recordBedTexts(TestbedDevice& device, std::vector<std::string>& texts) {
    device.transport().applicationDispatch().features.receiveMessage =
        [&texts](std::string peer, ValueMap map, std::function<void()>) -> QCoro::Task<void> {
        const Value* payload = map.find("payload");
        // A payload that is missing or no map still leaves an entry: the sender and a colon with
        // nothing after it.
        const Value* text = payload == nullptr || payload->map() == nullptr ? nullptr : payload->map()->find("text");
        texts.push_back(peer + ":" + (text != nullptr && text->text() != nullptr ? *text->text() : ""));
        co_return;
    };
}

void sendBedText(TransportTestbed& bed, TestbedDevice& from, const std::string& to, const std::string& text) {
    const std::string envelope = R"({"type":"text","payload":{"text":")" + text + R"("}})";
    auto sending =
        SharedResult<void>::fromTask(from.transport().sendEnvelope(to, envelope, transport::EnvelopeSendOptions{}));
    ASSERT_TRUE(bed.advanceUntil([&] { return sending.isFinished(); })) << text;
    sending.value();
}

}  // namespace ulvox
