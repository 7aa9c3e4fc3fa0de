// The reader of one row of the history's message table, as this build or an
// older one wrote it, into a Message: what the row's columns hold is taken
// as stored data, never trusted. Legacy column names ("toId", "fromId",
// "toUsername", "fromUsername") stand in for missing current ones; stored
// JSON and times that do not read leave their fields empty, except the
// required "dateTime" and the strict "deliveredAt" and "readAt".
#pragma once

#include <optional>
#include <string>

#include "ulvoxen_app/model/message.h"

namespace ulvox {

class SqlRow;

// The message of a row; with `currentUserId` the row counts as sent when it
// is from that device, otherwise by its "sent" flag. FormatError "Invalid
// date format" (or the time reader's) for a "dateTime", "deliveredAt" or
// "readAt" that does not read.
Message readMessageRow(const SqlRow& row, const std::optional<std::string>& currentUserId = std::nullopt);
// The same of a row handed over: its texts are moved into the message.
Message readMessageRow(SqlRow&& row, const std::optional<std::string>& currentUserId = std::nullopt);

}  // namespace ulvox
