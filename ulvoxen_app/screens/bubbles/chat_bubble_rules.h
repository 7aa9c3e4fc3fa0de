// The chat bubble's rules: the actions its menu offers and their order,
// the status line of the message information dialog, the author updates
// shown under an SOS, the retry button, the colours and the width limits,
// and the text the bubble shows. Plain values in and out.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <QString>

#include "ulvoxen_app/model/message.h"

namespace ulvox {

class AppLocalizations;

// In declaration order; the popup menu names an action by its name.
enum class MessageAction : std::uint8_t { reply, copy, translate, save, info, report, remove, endSos };

// "reply", "copy", "translate", "save", "info", "report", "delete", "endSos".
QString messageActionName(MessageAction action);
std::optional<MessageAction> messageActionFromName(const QString& name);

// What the menu depends on besides the message.
struct MessageMenuFacts {
    bool replyGiven = false;
    // The SOS sender is registered and its batch coordinator knows a batch
    // for the message.
    bool sosBatchKnown = false;
    bool canTranslate = false;
    // A content report can be opened.
    bool reportAvailable = true;
};

// reply, endSos, copy, translate, save, info, report, delete, each when it applies.
std::vector<MessageAction> messageActions(const Message& message, const MessageMenuFacts& facts);

// The label of a status in the information dialog.
QString messageInfoStatusLabel(MessageStatus status, const AppLocalizations& texts);

// One author update under an SOS: its status, when it was stored and its text.
struct AuthorUpdateRow {
    AuthorUpdateStatus status = AuthorUpdateStatus::info;
    MessageTime at{};
    std::optional<std::string> text;
};
// The updates that belong to the message (same reference, same two
// devices, a stored time), oldest first: every clarification stored before
// the final time, then the final status when it is not info.
std::vector<AuthorUpdateRow> authorUpdateRows(const Message& message, const std::vector<Message>& updates);

// A failed message this device sent, not kept only as history and not a
// file that failed its integrity check.
bool showsRetry(const Message& message, bool integrityFailed);
// A received SOS that has not ended.
bool isAlertingSos(const Message& message);
// "sos", "received" or "sent": the colour pair the bubble is drawn in.
QString bubbleColourRole(const Message& message);
// 85 % of (the available width minus 24), at most 420 for a file message
// and 580 for any other.
double bubbleMaxWidth(double available, bool fileMessage);

// The express text with the message text as fallback.
QString bubbleCopyText(const Message& message, const AppLocalizations& texts);
// As bubbleCopyText, without the trailing location fallback.
QString bubbleShownText(const Message& message, const AppLocalizations& texts);

// The status the indicator shows (the live file status when a transfer
// state exists) and whether it shows at all.
MessageStatus indicatorStatus(const Message& message, std::optional<MessageStatus> liveStatus);
bool showsIndicator(const Message& message, MessageStatus status);

}  // namespace ulvox
