/*
 * Maps status and reaction values to what the small views draw, through switches over the enums
 * and without any state. The label functions read the caller's catalogue, so the language is
 * settled before they are called. The reaction functions build on one another: the name feeds the
 * key of the view, and the view's label feeds the tooltip.
 */
#include "ulvoxen_app/screens/conversation/conversation_status.h"

#include "ulvoxen_app/l10n/app_localizations.h"
#include "ulvoxen_app/screens/kit/app_theme.h"

namespace ulvox {

std::uint32_t statusIndicatorColor(DeviceStatus status, const AppThemeData& theme) {
    switch (status) {
        case DeviceStatus::online:
            return theme.scheme.primary;
        case DeviceStatus::nearby:
            return theme.palette.success;
        // These two leave the switch for the neutral colour below, which also catches a value that
        // matches no case.
        case DeviceStatus::offline:
        case DeviceStatus::all:
            break;
    }
    return theme.scheme.onSurfaceVariant;
}

// Several protocol steps share one face, so the user sees fewer states than the enum has:
// encrypting, encrypted and sending look the same, and so do sent and decrypted. The icon is a
// string literal, so the pointer in the result stays valid without an owner.
MessageStatusView messageStatusView(MessageStatus status, const AppLocalizations& texts) {
    switch (status) {
        case MessageStatus::pending:
            return {"schedule", texts.messagePendingLabel()};
        case MessageStatus::encrypting:
        case MessageStatus::encrypted:
        case MessageStatus::sending:
            return {"more_horiz", texts.messageSendingLabel()};
        case MessageStatus::relayed:
            return {"hub", texts.messageRelayedLabel()};
        case MessageStatus::delivered:
            return {"done_all", texts.messageDeliveredLabel()};
        case MessageStatus::read:
            return {"check_circle", texts.messageReadLabel()};
        case MessageStatus::waitingForFile:
            return {"schedule", texts.messageWaitingFileLabel()};
        case MessageStatus::downloading:
            return {"downloading", texts.messageReceivingLabel()};
        case MessageStatus::failed:
            return {"error_outline", texts.failed()};
        case MessageStatus::cancelled:
            return {"stop_circle", texts.fileStoppedLabel()};
        case MessageStatus::sent:
        case MessageStatus::decrypted:
            break;
    }
    return {"check", texts.messageSentLabel()};
}

bool showsMessageStatus(bool sentByThisDevice, MessageStatus status) {
    if (sentByThisDevice) return true;
    return status == MessageStatus::waitingForFile || status == MessageStatus::downloading ||
           status == MessageStatus::failed;
}

// The names are string literals, so the returned view doesn't dangle. They become part of the key
// in reactionView, so renaming one changes that key too.
std::string_view reactionChoiceName(PrivateReactionChoice choice) {
    switch (choice) {
        case PrivateReactionChoice::thumbsUp:
            return "thumbsUp";
        case PrivateReactionChoice::heart:
            return "heart";
        case PrivateReactionChoice::laugh:
            return "laugh";
        case PrivateReactionChoice::surprised:
            return "surprised";
        case PrivateReactionChoice::sad:
            return "sad";
        case PrivateReactionChoice::thanks:
            break;
    }
    return "thanks";
}

ReactionView reactionView(PrivateReactionChoice choice, const AppLocalizations& texts) {
    // Symbol and label start empty and are filled by the switch; the key is complete at once, for
    // example "reaction-choice-heart".
    ReactionView view{choice, {}, {}, QStringLiteral("reaction-choice-") + QLatin1String(reactionChoiceName(choice))};
    switch (choice) {
        case PrivateReactionChoice::thumbsUp:
            view.symbol = QString::fromUcs4(U"\U0001F44D");
            view.label = texts.reactionThumbsUp();
            break;
        case PrivateReactionChoice::heart:
            // U+FE0F asks for the emoji form of U+2764, which may otherwise be drawn as a plain
            // text glyph.
            view.symbol = QString::fromUcs4(U"\u2764\uFE0F");
            view.label = texts.reactionHeart();
            break;
        case PrivateReactionChoice::laugh:
            view.symbol = QString::fromUcs4(U"\U0001F602");
            view.label = texts.reactionLaugh();
            break;
        case PrivateReactionChoice::surprised:
            view.symbol = QString::fromUcs4(U"\U0001F62E");
            view.label = texts.reactionSurprised();
            break;
        case PrivateReactionChoice::sad:
            view.symbol = QString::fromUcs4(U"\U0001F622");
            view.label = texts.reactionSad();
            break;
        case PrivateReactionChoice::thanks:
            view.symbol = QString::fromUcs4(U"\U0001F64F");
            view.label = texts.reactionThanks();
            break;
    }
    return view;
}

QString reactionTooltip(PrivateReactionChoice choice, std::optional<PrivateReactionChoice> current,
                        const AppLocalizations& texts) {
    // An empty current compares unequal to every choice, so without a reaction the tooltip is the
    // plain label.
    if (current == choice) return texts.reactionRemove();
    return reactionView(choice, texts).label;
}

}  // namespace ulvox
