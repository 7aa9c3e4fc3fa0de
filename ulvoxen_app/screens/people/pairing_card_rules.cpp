/*
 * Decides what a connection request's card says and which answers it offers, from the request's
 * flags and the localizations alone. pairingRequestKind() reduces the flags to one kind, and
 * pairingAnswerArea() turns that kind and the busy state into either the conversation actions or a
 * row of buttons. The remaining functions choose labels and work out whether they fit side by
 * side. Nothing here keeps state between calls.
 */
#include "ulvoxen_app/screens/people/pairing_card_rules.h"

#include <cmath>

#include <QFontMetricsF>

#include "ulvox_protocol/social_profile.h"

namespace ulvox {

namespace {

// Every name placed in a title passes through isolatedNickname first.
QString isolated(const std::string& name) { return QString::fromStdString(isolatedNickname(name)); }

PairingAnswerButton button(const char* key, QString label, const char* variant, const char* action) {
    return {QString::fromLatin1(key), std::move(label), QString::fromLatin1(variant), QString::fromLatin1(action)};
}

}  // namespace

// Several flags may be set at once, so the order decides: a request both verificationOnly and
// outgoing is a verification.
PairingRequestKind pairingRequestKind(const PeerConnectionRequest::Fields& request) {
    if (request.verificationOnly) return PairingRequestKind::verification;
    if (request.outgoing) return PairingRequestKind::outgoing;
    if (request.inPerson) return PairingRequestKind::inPerson;
    return PairingRequestKind::conversation;
}

QString connectionRequestTitle(const PeerConnectionRequest::Fields& request, const AppLocalizations& texts) {
    const QString name = isolated(request.name);
    if (request.verificationOnly) return texts.verificationRequestTitle(name);
    // Neutral wording wins over the direction, so a neutral outgoing request gets the connect
    // title.
    if (request.neutral) return texts.conversationConnectTitle(name);
    if (request.outgoing) return texts.conversationOutgoingTitle(name);
    return texts.conversationRequestTitle(name);
}

QString pairingExplanation(const PeerConnectionRequest::Fields& request, const AppLocalizations& texts) {
    // Tested before verificationOnly, so an in-person verification gets the compare hint although
    // its kind is verification.
    if (request.inPerson) return texts.inPersonCompareHint();
    if (!request.verificationOnly) {
        return request.outgoing ? texts.conversationOutgoingHint() : texts.conversationConsentHint();
    }
    if (request.legacyPeer) return texts.legacyPairingHint() + QStringLiteral("\n\n") + texts.pairingInstructions();
    return texts.pairingInstructions();
}

// An idle conversation returns early with an empty row. An idle verification gets cancel, mismatch
// and match; a busy, not introduced conversation gets cancel and block, plus the waiting flag.
PairingAnswerArea pairingAnswerArea(PairingRequestKind kind, bool busy, bool introduced, const AppLocalizations& texts) {
    PairingAnswerArea area;
    if (kind == PairingRequestKind::conversation && !busy) {
        area.conversationActions = true;
        return area;
    }
    area.waiting = busy;
    const bool verification = kind == PairingRequestKind::verification;
    // Idle conversations have already returned, so only an idle in-person request sets this.
    area.chat = !busy && !verification && kind != PairingRequestKind::outgoing;
    const bool cancelLabel = busy || verification || kind == PairingRequestKind::outgoing;
    // Cancel and ignore differ in key and label only; both run "reject".
    area.row.push_back(cancelLabel ? button("pairing-cancel", texts.cancel(), "text", "reject")
                                   : button("pairing-ignore", texts.ignoreConversation(), "text", "reject"));
    if (!verification && !introduced) area.row.push_back(button("pairing-block", texts.block_user(), "text", "block"));
    if (verification && !busy) {
        area.row.push_back(button("pairing-mismatch", texts.verificationMismatch(), "outlined", "mismatch"));
        area.row.push_back(button("pairing-match", texts.verificationMatch(), "filled", "confirm"));
    }
    return area;
}

ConversationActionLabels conversationActionLabels(bool withBlock, bool anonymous, const AppLocalizations& texts) {
    ConversationActionLabels labels;
    labels.block = withBlock;
    labels.blockLabel = texts.block_user();
    labels.rejectLabel = withBlock ? texts.ignoreConversation() : texts.reject();
    // "Start conversation" needs both a block action and a known sender; an introduced or
    // anonymous request gets the plain accept label.
    labels.acceptLabel = withBlock && !anonymous ? texts.startConversation() : texts.accept();
    return labels;
}

QFont labelLargeFont(double textScale) {
    QFont font;
    // Pixel sizes are whole numbers, so the scaled size is rounded: a scale of 1.25 gives 17.5 and
    // thus 18.
    font.setPixelSize(static_cast<int>(std::lround(14 * textScale)));
    font.setWeight(QFont::Medium);
    return font;
}

double measureLabelLarge(const QString& label, double textScale) {
    return QFontMetricsF(labelLargeFont(textScale)).horizontalAdvance(label);
}

double conversationActionsWidth(const ConversationActionLabels& labels,
                                const std::function<double(const QString&)>& measure) {
    // The fixed share grows with the block button. Without it, labels measuring 60 and 70 need 88
    // + 60 + 70 = 218.
    double needed = labels.block ? 128 : 88;
    if (labels.block) needed += measure(labels.blockLabel);
    needed += measure(labels.rejectLabel);
    needed += measure(labels.acceptLabel);
    return needed;
}

bool conversationActionsStacked(double needed, std::optional<double> maxWidth) {
    // An unbounded width or an unusable measurement keeps the buttons in a row.
    if (!maxWidth || !std::isfinite(*maxWidth) || std::isnan(needed)) return false;
    // An exact fit stays in a row: 218 needed stacks at 217 but not at 218.
    return needed > *maxWidth;
}

}  // namespace ulvox
