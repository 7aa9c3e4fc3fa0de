// Feeds arbitrary rows of the history's message table, as an older build, a
// damaged or a hostile history database would hold them, to the reader that
// turns a row into a message. The rows are made here rather than read from a
// database file, so the target does without the encrypted database.
//
// Input: a byte whose bit 0 says whether the reader knows the own device
// ("own"), then for each column the reader looks at, in the order below, a
// kind byte (0 null, 1 integer, 2 real, 3 text, 4 blob, 5 column absent)
// followed by eight bytes for a number or a length byte and the bytes for a
// text or blob. Only the protocol's own errors may come out. What reads takes
// its parties from the current columns before the legacy ones, and with the
// own device known is sent exactly when it is from that device.
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fuzz/support/fuzz_support.h"
#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/storage/history/message_row_reader.h"
#include "ulvoxen_app/storage/sql/sql_value.h"

namespace {

using ulvox::SqlValue;
using ulvox::fuzz::FuzzInput;
using ulvox::fuzz::require;

constexpr std::array<const char*, 42> kColumns{
    "id", "conversationId", "toDeviceId", "toId", "toDisplayName", "toUsername", "fromDeviceId", "fromId",
    "fromDisplayName", "fromUsername", "sent", "message", "uniqueId", "replyTo", "translationRequest",
    "privateReactions", "messageType", "contactCard", "location", "arrival", "sos", "sosUpdateRef",
    "sosUpdateStatus", "sosFinalStatus", "sosFinalAt", "createdAt", "express", "dateTime", "isDelivered", "isRead",
    "historyOnly", "ptt", "retryCount", "messageHash", "status", "deliveredAt", "readAt", "fileName", "filePath",
    "fileSize", "fileHash", "filePayloadId"};

std::optional<SqlValue> columnValue(FuzzInput& input) {
    switch (input.byte() % 6) {
        case 0: return SqlValue();
        case 1: return SqlValue(static_cast<std::int64_t>(input.number()));
        case 2: return SqlValue(std::bit_cast<double>(input.number()));
        case 3: return SqlValue(input.text(input.byte()));
        case 4: return SqlValue(input.bytes(input.byte()));
        default: return std::nullopt;
    }
}

// The text a column holds, when it holds one.
const std::string* textIn(const ulvox::SqlRow& row, const char* column) { return row.get(column).text(); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzInput input(data, size);
    const std::optional<std::string> own =
        (input.byte() & 1) != 0 ? std::optional<std::string>("own") : std::nullopt;
    std::vector<std::string> names;
    std::vector<SqlValue> values;
    for (const char* column : kColumns) {
        auto value = columnValue(input);
        if (!value) continue;
        names.emplace_back(column);
        values.push_back(std::move(*value));
    }
    const ulvox::SqlRow row(std::make_shared<const ulvox::SqlColumnNames>(std::move(names)), std::move(values));
    ulvox::Message message;
    try {
        message = ulvox::readMessageRow(row, own);
    } catch (const ulvox::Error&) {
        return 0;
    }
    const std::string* from = textIn(row, "fromDeviceId");
    const std::string* legacyFrom = textIn(row, "fromId");
    const std::string expectedFrom = from != nullptr ? *from : legacyFrom != nullptr ? *legacyFrom : std::string();
    require(message.fromDeviceId == expectedFrom);
    if (own) require(message.sent == (message.fromDeviceId == *own));
    return 0;
}
