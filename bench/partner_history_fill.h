// The histories the conversation-list benchmarks read: texts with a number
// of partners in turn, sent and received by halves, one second apart, a
// stored profile for every other partner, and each conversation's newest
// few received texts left unread. One transaction, as a restored history
// would be written.
#pragma once

#include <chrono>
#include <string>

#include "ulvoxen_app/storage/history/message_rows.h"
#include "ulvoxen_app/storage/sql/sql_database.h"
#include "ulvoxen_app/storage/sql/sql_statement.h"
#include "ulvoxen_app/storage/sql/sql_transaction.h"

namespace ulvox::bench {

struct PartnerHistoryShape {
    const char* me;         // the device's own id
    int messages;
    int partners;
    int partnerBase;        // partner n is "partner-<base + n>"
    const char* idPrefix;   // of the texts' unique ids
    int unreadPerPartner;   // the newest received texts of each left unread
};

inline std::string partnerHistoryId(const PartnerHistoryShape& shape, int partner) {
    return "partner-" + std::to_string(shape.partnerBase + partner);
}

inline Message partnerHistoryMessage(const PartnerHistoryShape& shape, int index) {
    Message message;
    const std::string partner = partnerHistoryId(shape, index % shape.partners);
    message.sent = index % 2 == 0;
    message.fromDeviceId = message.sent ? shape.me : partner;
    message.toDeviceId = message.sent ? partner : shape.me;
    message.fromDisplayName = message.sent ? "Me" : "Partner";
    message.toDisplayName = message.sent ? "Partner" : "Me";
    message.message = "Message number " + std::to_string(index) + ": the water point opens at nine.";
    message.uniqueId = shape.idPrefix + std::to_string(index);
    message.dateTime = MessageTime(std::chrono::seconds(1'700'000'000 + index));
    message.status = MessageStatus::delivered;
    return message;
}

inline void fillPartnerHistory(SqlDatabase& database, const MessageInsertContext& context,
                               const PartnerHistoryShape& shape) {
    SqlTransaction transaction(database);
    for (int index = 0; index < shape.messages; ++index) {
        MessageRows::insertInJob(database, partnerHistoryMessage(shape, index), context);
    }
    auto profile = database.prepare(
        "INSERT INTO device_info (device_id, username, age, gender, last_updated) VALUES (?1, ?2, 30, 'other', "
        "'2024-01-01T00:00:00.000000Z')");
    for (int partner = 0; partner < shape.partners; partner += 2) {
        profile.bindAll(partnerHistoryId(shape, partner), "Partner " + std::to_string(partner));
        profile.step();
        profile.reset();
    }
    database.execute("UPDATE messages SET isRead = CASE WHEN id > " +
                     std::to_string(shape.messages - shape.unreadPerPartner * shape.partners) +
                     " THEN 0 ELSE 1 END WHERE sent = 0");
    transaction.commit();
}

}  // namespace ulvox::bench
