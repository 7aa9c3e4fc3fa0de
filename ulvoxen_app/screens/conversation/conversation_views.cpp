/*
 * Turns the integers and variants that QML passes into the enums of the status and composer rules,
 * and their results into strings and maps that QML can read. Values from QML are not trusted to be
 * in range: they are checked before the cast or fall to a default. Texts are looked up again on
 * each call through the view's own catalogue, so no label is kept here.
 */
#include "ulvoxen_app/screens/conversation/conversation_views.h"

#include <optional>

#include <QFontDatabase>
#include <QStringList>

#include "ulvoxen_app/screens/conversation/composer_rules.h"
#include "ulvoxen_app/screens/conversation/conversation_status.h"
#include "ulvoxen_app/screens/conversation/conversation_texts.h"

namespace ulvox {
namespace {

// The check takes thanks as the highest value, so a reaction added after it would be refused until
// this bound moves. The -1 that stands for no reaction gives an empty optional.
std::optional<PrivateReactionChoice> choiceOf(int value) {
    if (value < 0 || value > static_cast<int>(PrivateReactionChoice::thanks)) return std::nullopt;
    return static_cast<PrivateReactionChoice>(value);
}

QVariantMap reactionMap(const ReactionView& view) {
    return {{QStringLiteral("choice"), static_cast<int>(view.choice)},
            {QStringLiteral("name"), QString::fromLatin1(reactionChoiceName(view.choice))},
            {QStringLiteral("key"), view.key},
            {QStringLiteral("symbol"), view.symbol},
            {QStringLiteral("label"), view.label}};
}

}  // namespace

QString ConversationViews::quoteText(const QVariant& text) const {
    // An empty string that is present still counts as a text and is returned as it is.
    if (text.isValid() && !text.isNull()) return text.toString();
    return conversationTexts(this).quotedMessageUnavailable();
}

QString ConversationViews::removeQuoteLabel() const { return conversationTexts(this).removeMessageQuote(); }

int ConversationViews::quoteLines(bool compact, bool removable) const {
    return quotedMessageMaxLines(compact, removable);
}

QString ConversationViews::statusRole(int deviceStatus) const {
    // The cast needs no range check, since an unknown number ends in the default. The cases must
    // agree with statusIndicatorColor, which picks the colour itself for the same states.
    switch (static_cast<DeviceStatus>(deviceStatus)) {
        case DeviceStatus::online:
            return QStringLiteral("primary");
        case DeviceStatus::nearby:
            return QStringLiteral("signal");
        default:
            return QStringLiteral("variant");
    }
}

QVariantMap ConversationViews::messageStatus(int status) const {
    // The bound takes cancelled as the highest status. Outside it QML gets an empty map, with
    // neither icon nor label.
    if (status < 0 || status > static_cast<int>(MessageStatus::cancelled)) return {};
    const auto view = messageStatusView(static_cast<MessageStatus>(status), conversationTexts(this));
    return {{QStringLiteral("icon"), QString::fromLatin1(view.icon)}, {QStringLiteral("label"), view.label}};
}

bool ConversationViews::showsMessageStatus(bool sentByThisDevice, int status) const {
    if (status < 0 || status > static_cast<int>(MessageStatus::cancelled)) return false;
    // The qualifier is needed because the member of the same name hides the free function. An
    // unknown status has already returned false, even for an own message.
    return ulvox::showsMessageStatus(sentByThisDevice, static_cast<MessageStatus>(status));
}

QVariantList ConversationViews::reactions() const {
    const auto texts = conversationTexts(this);
    QVariantList list;
    for (const auto choice : kReactionChoices) list.push_back(reactionMap(reactionView(choice, texts)));
    return list;
}

QVariantMap ConversationViews::reaction(int choice) const {
    const auto known = choiceOf(choice);
    if (!known) return {};
    return reactionMap(reactionView(*known, conversationTexts(this)));
}

QString ConversationViews::reactionTooltip(int choice, int current) const {
    const auto known = choiceOf(choice);
    if (!known) return {};
    // A current value out of range becomes an empty optional, so the tooltip then names the
    // reaction instead of offering its removal.
    return ulvox::reactionTooltip(*known, choiceOf(current), conversationTexts(this));
}

QString ConversationViews::emojiFamily() const {
    // Worked out once per process at the first call, so a font installed later is not noticed. The
    // order of the names decides when several are present, and the last name is returned even if
    // no font matches.
    static const QString family = [] {
        const QStringList known = QFontDatabase::families();
        for (const char* name : {"Apple Color Emoji", "Segoe UI Emoji", "Noto Color Emoji"}) {
            if (known.contains(QString::fromLatin1(name))) return QString::fromLatin1(name);
        }
        return QStringLiteral("Noto Color Emoji");
    }();
    return family;
}

QString ConversationViews::reactionPending() const { return conversationTexts(this).reactionPending(); }
QString ConversationViews::reactionSendFailed() const { return conversationTexts(this).reactionSendFailed(); }

}  // namespace ulvox
