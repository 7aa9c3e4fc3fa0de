// Feeds arbitrary text to the readers of receipts: with the first byte's
// low bit clear, an envelope as a peer sends it, read as an acknowledgement
// and applied to a text this device sent to that peer; with it set, a
// record of the durable receipt queue as the history file holds it. Only
// the readers' own errors may come out. An applied acknowledgement always
// comes from its signer to this device, marks the message delivered and
// never lowers a read one; an accepted queue record always verifies and
// names short identifiers.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz/support/fuzz_support.h"
#include "ulvoxen_app/model/message_envelope.h"
#include "ulvoxen_app/messaging/ack_application.h"
#include "ulvoxen_app/messaging/saved_receipt.h"

namespace {

void applyAckToSentText(const ulvox::AckMessage& ack, bool alreadyRead) {
    const std::string own = "me";
    if (!ulvox::acknowledgementAddressed(ack, ack.fromDeviceId(), own)) return;
    ulvox::fuzz::require(ack.verifySignature() && ack.toDeviceId() == own);
    ulvox::Message message;
    message.uniqueId = ack.originalMessageId();
    message.fromDeviceId = own;
    message.toDeviceId = ack.fromDeviceId();
    message.sent = true;
    message.status = alreadyRead ? ulvox::MessageStatus::read : ulvox::MessageStatus::sent;
    message.isRead = alreadyRead;
    const auto applied = ulvox::acknowledgedMessage(message, ack, ack.fromDeviceId());
    if (!applied) {
        ulvox::fuzz::require(alreadyRead && ack.ackType() == ulvox::AckType::delivered);
        return;
    }
    ulvox::fuzz::require(applied->isDelivered);
    ulvox::fuzz::require(applied->status == (ack.ackType() == ulvox::AckType::read ? ulvox::MessageStatus::read
                                                                                   : ulvox::MessageStatus::delivered));
    ulvox::fuzz::require(!ulvox::acknowledgedMessage(message, ack, ack.fromDeviceId() + "x"));
}

void readAckEnvelope(std::string_view text, bool alreadyRead) {
    std::optional<ulvox::MessageEnvelope> envelope;
    try {
        envelope.emplace(ulvox::MessageEnvelope::fromJson(text));
    } catch (const ulvox::Error&) {
        return;
    }
    if (envelope->type != ulvox::MessageType::ack) return;
    std::optional<ulvox::AckMessage> ack;
    try {
        ack.emplace(ulvox::AckMessage::fromJson(ulvox::Value(envelope->payload)));
    } catch (const ulvox::Error&) {
        return;
    }
    applyAckToSentText(*ack, alreadyRead);
}

void readQueuedReceipt(std::string_view text) {
    std::optional<ulvox::SavedReceipt> receipt;
    try {
        receipt.emplace(ulvox::SavedReceipt::read(text));
    } catch (const ulvox::FormatError&) {
        return;
    }
    const auto& ack = receipt->ack;
    ulvox::fuzz::require(ack.verifySignature());
    ulvox::fuzz::require(!ack.originalMessageId().empty() && !ack.toDeviceId().empty() && !ack.fromDeviceId().empty());
    // What is written reads back as the same receipt.
    const auto again = ulvox::SavedReceipt::read(receipt->write());
    ulvox::fuzz::require(again.ack == ack && again.created == receipt->created);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
    if ((data[0] & 1U) != 0) {
        readQueuedReceipt(text);
    } else {
        readAckEnvelope(text, (data[0] & 2U) != 0);
    }
    return 0;
}
