// The records of the durable receipt queue.
#include "ulvoxen_app/messaging/saved_receipt.h"

#include <exception>

#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/json.h"
#include "ulvox_protocol/value.h"

namespace ulvox {

namespace {

// The limit counts UTF-16 units and is inclusive: 128 ASCII characters pass, 129 fail, and a
// character outside the BMP uses two.
bool validId(const std::string& id) { return !id.empty() && isValidUtf8(id) && utf16Length(id) <= kMaxReceiptIdLength; }

// Checks only the record's shape and time; signature and identifier limits are left to read(), so
// its result must not be used before those checks.
SavedReceipt readFields(std::string_view text) {
    const Value record = parseJson(text);
    if (!record.isMap()) throw FormatError(kInvalidSavedReceipt);
    const auto& map = record.asMap();
    const Value* created = map.find("created");
    const Value* ack = map.find("ack");
    if (created == nullptr || !created->isText() || ack == nullptr || !ack->isMap()) {
        throw FormatError(kInvalidSavedReceipt);
    }
    const auto time = tryParseIsoDateTime(created->asText());
    if (!time) throw FormatError(kInvalidSavedReceipt);
    return SavedReceipt{*time, AckMessage::fromJson(*ack)};
}

}  // namespace

// The keys "created" and "ack" must match those readFields looks up, or stored records become
// unreadable.
std::string SavedReceipt::write() const {
    return toJsonText(
        Value(ValueMap{{Value("created"), Value(encodeMessageTimestamp(created))}, {Value("ack"), ack.toJson()}}));
}

SavedReceipt SavedReceipt::read(std::string_view text) {
    try {
        SavedReceipt receipt = readFields(text);
        if (!receipt.ack.verifySignature() || !validId(receipt.ack.originalMessageId()) ||
            !validId(receipt.ack.toDeviceId()) || !validId(receipt.ack.fromDeviceId())) {
            throw FormatError(kInvalidSavedReceipt);
        }
        return receipt;
    } catch (const Error&) {
        // Replaces the varied parsing errors with the one message; exceptions outside Error, such
        // as std::bad_alloc, still pass through.
        throw FormatError(kInvalidSavedReceipt);
    }
}

// Addressee "B" and message "m1" give "B:m1"; the sender and queue time play no part.
std::string receiptKey(const AckMessage& ack) { return ack.toDeviceId() + ":" + ack.originalMessageId(); }

}  // namespace ulvox
