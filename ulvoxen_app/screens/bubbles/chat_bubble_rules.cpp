/*
 * Derives what a chat bubble shows and offers from a message and a few facts supplied by the
 * caller. Nothing here keeps state between calls, so the functions can be called in any order and
 * a changed message needs a fresh call. Some build on others: the name lookup searches the forward
 * mapping, the colour role rests on the alerting test, and the shown text starts from the copy
 * text.
 */
#include "ulvoxen_app/screens/bubbles/chat_bubble_rules.h"

#include <algorithm>

#include "ulvox_protocol/value.h"
#include "ulvoxen_app/l10n/app_localizations.h"
#include "ulvoxen_app/utils/express_labels.h"

namespace ulvox {

QString messageActionName(MessageAction action) {
    switch (action) {
    case MessageAction::reply: return QStringLiteral("reply");
    case MessageAction::copy: return QStringLiteral("copy");
    case MessageAction::translate: return QStringLiteral("translate");
    case MessageAction::save: return QStringLiteral("save");
    case MessageAction::info: return QStringLiteral("info");
    case MessageAction::report: return QStringLiteral("report");
    case MessageAction::remove: return QStringLiteral("delete");
    case MessageAction::endSos: return QStringLiteral("endSos");
    }
    return {};
}

// Inverts messageActionName by trying each listed action, so the two cannot disagree on spelling.
// A new action must be added to this list too, or its name would not be recognised when it comes
// back. "delete" yields remove, while "remove" or an unknown name yields nullopt.
std::optional<MessageAction> messageActionFromName(const QString& name) {
    for (auto action : {MessageAction::reply, MessageAction::copy, MessageAction::translate, MessageAction::save,
                        MessageAction::info, MessageAction::report, MessageAction::remove, MessageAction::endSos}) {
        if (messageActionName(action) == name) return action;
    }
    return std::nullopt;
}

// The order of the pushes is the order of the menu. A received, non-empty text with a reply given
// and the other facts at their defaults yields reply, copy, info, report, remove.
std::vector<MessageAction> messageActions(const Message& message, const MessageMenuFacts& facts) {
    std::vector<MessageAction> actions;
    if (facts.replyGiven) actions.push_back(MessageAction::reply);
    if (message.sent && message.sos && !message.sosEnded() && facts.sosBatchKnown) {
        actions.push_back(MessageAction::endSos);
    }
    if (message.messageType == MessageType::text && message.message && !message.message->empty()) {
        actions.push_back(MessageAction::copy);
    }
    if (facts.canTranslate) actions.push_back(MessageAction::translate);
    if (message.messageType == MessageType::file && message.filePath && !message.filePath->empty()) {
        actions.push_back(MessageAction::save);
    }
    // Info and remove carry no condition, so the list is never empty.
    actions.push_back(MessageAction::info);
    if (!message.sent && facts.reportAvailable) actions.push_back(MessageAction::report);
    actions.push_back(MessageAction::remove);
    return actions;
}

QString messageInfoStatusLabel(MessageStatus status, const AppLocalizations& texts) {
    switch (status) {
    case MessageStatus::pending: return texts.messagePendingLabel();
    case MessageStatus::encrypting: return texts.encryption();
    case MessageStatus::encrypted: return texts.encryption_enabled();
    case MessageStatus::sending: return texts.messageSendingLabel();
    case MessageStatus::sent: return texts.messageSentLabel();
    case MessageStatus::delivered: return texts.messageDeliveredLabel();
    case MessageStatus::read: return texts.messageReadLabel();
    case MessageStatus::failed: return texts.failed();
    case MessageStatus::decrypted: return texts.received();
    case MessageStatus::waitingForFile: return texts.messageWaitingFileLabel();
    case MessageStatus::downloading: return texts.messageReceivingLabel();
    case MessageStatus::relayed: return texts.messageRelayedLabel();
    case MessageStatus::cancelled: return texts.fileStoppedLabel();
    }
    return {};
}

std::vector<AuthorUpdateRow> authorUpdateRows(const Message& message, const std::vector<Message>& updates) {
    // Points into the caller's updates, which must outlive this call; the returned rows hold
    // copies.
    std::vector<const Message*> own;
    for (const auto& update : updates) {
        if (!update.sosUpdate || update.sosUpdate->reference != message.uniqueId) continue;
        if (update.fromDeviceId != message.fromDeviceId || update.toDeviceId != message.toDeviceId) continue;
        // The sort and the comparisons below dereference storedAt, so an update without one has to
        // be dropped here.
        if (!update.storedAt) continue;
        own.push_back(&update);
    }
    // Stable, so updates with equal times keep the order they were given in.
    std::stable_sort(own.begin(), own.end(),
                     [](const Message* a, const Message* b) { return *a->storedAt < *b->storedAt; });
    std::vector<AuthorUpdateRow> rows;
    for (const Message* update : own) {
        if (update->sosUpdate->status != AuthorUpdateStatus::info) continue;
        // The bound is strict: with a final time of 100, clarifications at 90, 100 and 110 leave
        // only the one at 90. Without a final time all of them stay.
        if (message.sosFinalAt && !(*update->storedAt < *message.sosFinalAt)) continue;
        rows.push_back({AuthorUpdateStatus::info, *update->storedAt, update->message});
    }
    // The closing row comes from the message's own final status and time, so it appears even when
    // no update matches. A matching update, with the same status and exactly the same time, only
    // contributes its text.
    if (message.sosFinalStatus && *message.sosFinalStatus != AuthorUpdateStatus::info && message.sosFinalAt) {
        AuthorUpdateRow final{*message.sosFinalStatus, *message.sosFinalAt, std::nullopt};
        for (const Message* update : own) {
            if (update->sosUpdate->status == *message.sosFinalStatus && *update->storedAt == *message.sosFinalAt) {
                final.text = update->message;
                break;
            }
        }
        rows.push_back(std::move(final));
    }
    return rows;
}

bool showsRetry(const Message& message, bool integrityFailed) {
    return message.status == MessageStatus::failed && message.sent && !message.historyOnly && !integrityFailed;
}

bool isAlertingSos(const Message& message) { return message.sos && !message.sent && !message.sosEnded(); }

// Once a received SOS has ended it falls back to "received"; an own SOS is "sent" throughout.
QString bubbleColourRole(const Message& message) {
    if (isAlertingSos(message)) return QStringLiteral("sos");
    return message.sent ? QStringLiteral("sent") : QStringLiteral("received");
}

double bubbleMaxWidth(double available, bool fileMessage) {
    // The clamp keeps widths below 24 from going negative. An available 400 gives 319.6 for both
    // kinds; 800 gives 659.6, which is then capped.
    const double share = std::max(0.0, 0.85 * (available - 24));
    return std::min(share, fileMessage ? 420.0 : 580.0);
}

QString bubbleCopyText(const Message& message, const AppLocalizations& texts) {
    const QString fallback = QString::fromStdString(message.message.value_or(std::string()));
    if (!message.express) return fallback;
    return expressText(texts, Value(*message.express), fallback);
}

QString bubbleShownText(const Message& message, const AppLocalizations& texts) {
    const QString text = bubbleCopyText(message, texts);
    if (!message.location) return text;
    return QString::fromStdString(message.location->withoutFallback(text.toStdString()));
}

MessageStatus indicatorStatus(const Message& message, std::optional<MessageStatus> liveStatus) {
    return liveStatus.value_or(message.status);
}

// A sent message shows its indicator whatever the status. For a received one the passed status
// decides, not message.status, so a live transfer status counts only if the caller passes it in.
bool showsIndicator(const Message& message, MessageStatus status) {
    if (message.sent) return true;
    return status == MessageStatus::waitingForFile || status == MessageStatus::downloading ||
           status == MessageStatus::failed;
}

}  // namespace ulvox
