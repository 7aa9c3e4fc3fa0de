// Feeds arbitrary text to the readers of private messaging's application
// payloads, as a peer's secure session delivers them: the message envelope,
// and within it the message record, the acknowledgement and the metadata of
// a deferred file offer. Only the readers' own errors may come out. What
// reads writes back to text that reads the same: the envelope as it was,
// the record and the acknowledgement unchanged after one more trip.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "fuzz/support/fuzz_support.h"
#include "ulvox_protocol/json.h"
#include "ulvoxen_app/model/ack_message.h"
#include "ulvoxen_app/model/deferred_file_metadata.h"
#include "ulvoxen_app/model/message_envelope.h"

namespace {

using ulvox::fuzz::require;

void readEnvelopeMessage(const ulvox::Value& payload) {
    std::optional<ulvox::Message> message;
    try {
        message.emplace(ulvox::Message::fromJson(payload));
    } catch (const ulvox::Error&) {
        return;
    }
    const std::string written = ulvox::toJsonText(message->toJson());
    const auto again = ulvox::Message::fromJson(ulvox::parseJson(written));
    require(again == *message && again.uniqueId == message->uniqueId && ulvox::toJsonText(again.toJson()) == written);
}

void readEnvelopeAck(const ulvox::Value& payload) {
    std::optional<ulvox::AckMessage> ack;
    try {
        ack.emplace(ulvox::AckMessage::fromJson(payload));
    } catch (const ulvox::Error&) {
        return;
    }
    const auto again = ulvox::AckMessage::fromJson(ulvox::parseJson(ulvox::toJsonText(ack->toJson())));
    require(again == *ack && again.timestamp() == ack->timestamp() && again.signature() == ack->signature() &&
            again.verifySignature() == ack->verifySignature());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::optional<ulvox::MessageEnvelope> envelope;
    try {
        envelope.emplace(ulvox::MessageEnvelope::fromJson(text));
    } catch (const ulvox::FormatError&) {
        return 0;
    }
    const auto again = ulvox::MessageEnvelope::fromJson(envelope->toJson());
    require(again.type == envelope->type && again.payload == envelope->payload);

    const ulvox::Value payload(envelope->payload);
    readEnvelopeMessage(payload);
    readEnvelopeAck(payload);
    ulvox::fuzz::refuseOnlyWithOwnErrors(
        [&] { ulvox::DeferredFileMetadata::read(ulvox::parseJson(text), "recipient", "sender"); });
    return 0;
}
