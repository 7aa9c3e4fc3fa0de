// The roles of one row of the group conversation's message list, as the
// message delegate reads them. Every value is decided by the conversation
// controller at each change of the group; the delegate only lays them out
// and calls back into the controller by message id.
//
// The delegate reaches the controller (GroupChatController) as the list's
// `controller` property (ListView.view.controller) and calls, by message id:
// chooseQuote(id), react(id, choice) (-1 withdraws), closePoll(id),
// voteInPoll(id, option), showPollVoters(id, option) and messageActions(id).
#pragma once

#include <QByteArray>
#include <QHash>
#include <Qt>

namespace ulvox {

enum GroupMessageRole : int {
    // QString: the message's "id"; the row's identity, and the argument of
    // every controller call the delegate makes for this row.
    GroupMessageIdRole = Qt::UserRole + 300,
    // QVariantMap: the stored message record itself (every key the engine
    // keeps: "time", "status", "attachment", "sos", "location", ...).
    GroupMessageRecordRole,
    // bool: the message's "author" is the local member.
    GroupMessageMineRole,
    // QString: the text to show: an express message's localized text, else
    // "text".
    GroupMessageTextRole,
    // QString: the author's display name ("authorName", else the member's
    // name, else empty).
    GroupMessageAuthorRole,
    // QString: the author's member identifier ("author").
    GroupMessageAuthorIdRole,
    // QVariantList of {start, end, member}: the mention ranges of the text
    // in UTF-16 offsets, in text order; empty without mentions.
    GroupMessageMentionsRole,
    // bool: the message may be chosen as a quote (the delegate offers
    // "Reply" and calls chooseQuote(id)).
    GroupMessageQuotableRole,
    // bool: the message quotes another one ("replyTo" is a text).
    GroupMessageHasQuoteRole,
    // QString: the quoted preview's text; empty when the quoted message is
    // not quotable now (the preview then says "Message unavailable").
    GroupMessageQuoteTextRole,
    // bool: a reaction may be sent (the delegate calls react(id, choice)).
    GroupMessageReactableRole,
    // QVariantList of int (PrivateReactionChoice): the reactions to show,
    // the pending local choice last.
    GroupMessageReactionsRole,
    // int: the local member's present choice, -1 for none.
    GroupMessageReactionRole,
    // bool: a local reaction is being sent.
    GroupMessageReactionPendingRole,
    // bool: the message is a poll post and sending is allowed.
    GroupMessageHasPollRole,
    // QObject* (GroupPollCardModel) or null: the poll card's model; owned by
    // the list model, kept while the row shows a poll.
    GroupMessagePollRole,
    // bool: the poll may be closed (own, open poll).
    GroupMessageCanClosePollRole,
    // bool: a gathering announcement; the bubble shows the text plain, and
    // every delegate hands its text item to the controller's announcements
    // (announcements.setAnchor(id, item)).
    GroupMessageAnnouncementRole,
    // bool: the text gets a translation slot (a translation runtime exists
    // and the message is not own).
    GroupMessageTranslatableRole,
    // QString: the group's automatic translation source, empty for off.
    GroupMessageTranslationSourceRole,
    // qint64: "time" in milliseconds since the epoch, 0 when absent.
    GroupMessageTimeRole,
    // int: raised whenever anything of the row changed, so a delegate may
    // rebuild derived views cheaply.
    GroupMessageRevisionRole,
    // QVariantMap: the bubble's presentation (GroupBubblePresentation's
    // toVariant()), the message delegate's one property.
    GroupMessagePresentationRole,
    // QObject* (MessageTranslationController) or null: the translation slot
    // of the text, when the presentation says it is translatable; owned by
    // the controller while the message is shown.
    GroupMessageTranslationSlotRole,
};

inline QHash<int, QByteArray> groupMessageRoleNames() {
    return {
        {GroupMessageIdRole, QByteArrayLiteral("messageId")},
        {GroupMessageRecordRole, QByteArrayLiteral("record")},
        {GroupMessageMineRole, QByteArrayLiteral("mine")},
        {GroupMessageTextRole, QByteArrayLiteral("text")},
        {GroupMessageAuthorRole, QByteArrayLiteral("author")},
        {GroupMessageAuthorIdRole, QByteArrayLiteral("authorId")},
        {GroupMessageMentionsRole, QByteArrayLiteral("mentions")},
        {GroupMessageQuotableRole, QByteArrayLiteral("quotable")},
        {GroupMessageHasQuoteRole, QByteArrayLiteral("hasQuote")},
        {GroupMessageQuoteTextRole, QByteArrayLiteral("quoteText")},
        {GroupMessageReactableRole, QByteArrayLiteral("reactable")},
        {GroupMessageReactionsRole, QByteArrayLiteral("reactions")},
        {GroupMessageReactionRole, QByteArrayLiteral("reaction")},
        {GroupMessageReactionPendingRole, QByteArrayLiteral("reactionPending")},
        {GroupMessageHasPollRole, QByteArrayLiteral("hasPoll")},
        {GroupMessagePollRole, QByteArrayLiteral("poll")},
        {GroupMessageCanClosePollRole, QByteArrayLiteral("canClosePoll")},
        {GroupMessageAnnouncementRole, QByteArrayLiteral("announcement")},
        {GroupMessageTranslatableRole, QByteArrayLiteral("translatable")},
        {GroupMessageTranslationSourceRole, QByteArrayLiteral("translationSource")},
        {GroupMessageTimeRole, QByteArrayLiteral("time")},
        {GroupMessageRevisionRole, QByteArrayLiteral("revision")},
        {GroupMessagePresentationRole, QByteArrayLiteral("presentation")},
        {GroupMessageTranslationSlotRole, QByteArrayLiteral("translationSlot")},
    };
}

}  // namespace ulvox
