// GroupBubblePresentation: everything one group message bubble shows, worked
// out in C++ from the engine's stored message, the group's other messages
// and what the conversation decided (quoting, reacting, closing a poll,
// translation), so the delegate only lays it out. Beside it: the actions the
// bubble's sheet offers, when stopping a transfer is offered, the lines of
// the message information dialog and the author's profile for the report
// and block flows. Plain values in and out; nothing here waits.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <QString>
#include <QStringList>
#include <QTimeZone>
#include <QVariantMap>

#include "ulvox_protocol/area/author_update.h"
#include "ulvox_protocol/area/shared_location.h"
#include "ulvox_protocol/groups/group_mention.h"
#include "ulvox_protocol/groups/private_group.h"
#include "ulvox_protocol/groups/private_reaction.h"
#include "ulvox_protocol/peer_profile.h"
#include "ulvoxen_app/l10n/locale_lookup.h"

namespace ulvox {

class AppLocalizations;

enum class GroupBubbleColour : std::uint8_t { own, alert, plain };
enum class GroupBubbleHeading : std::uint8_t { none, sos, safety };
enum class GroupBubbleBody : std::uint8_t { none, attachment, poll, text };

// A stretch of the shown text; mentions are bold.
struct GroupBubbleRun {
    QString text;
    bool bold = false;
    bool operator==(const GroupBubbleRun&) const = default;
};

// One author update under an SOS.
struct GroupBubbleUpdate {
    AuthorUpdateStatus status = AuthorUpdateStatus::info;
    std::int64_t atMs = 0;
    std::optional<QString> text;
    bool operator==(const GroupBubbleUpdate&) const = default;
};

// What the conversation hands the bubble besides the stored message.
struct GroupBubbleInputs {
    GroupEntryMap message;
    // The group's messages, where the SOS updates are looked up.
    std::vector<GroupEntryMap> groupMessages;
    bool mine = false;
    // The text the conversation prepared and the author's display name.
    QString text;
    QString author;
    // In text order, inside the text, at UTF-16 offsets.
    std::vector<GroupMention> mentions;
    std::optional<QString> quote;
    std::vector<PrivateReactionChoice> reactions;
    std::optional<PrivateReactionChoice> reaction;
    bool reactionPending = false;
    bool canQuote = false;
    bool canReact = false;
    bool canClosePoll = false;
    // The conversation must be able to scroll to the text (announcements).
    bool announcement = false;
    // A translation runtime is registered and the message is another member's.
    bool translationSlot = false;
    bool desktop = true;
    // The catalogue's locale, in which the time is written.
    LocaleCode locale = LocaleCode::parse(u"en");
    QTimeZone zone = QTimeZone::systemTimeZone();
};

struct GroupBubblePresentation {
    QString id;
    QString authorId;
    bool mine = false;
    GroupBubbleColour colour = GroupBubbleColour::plain;
    // Others' messages name their author; in the foreground colour for an
    // SOS, the primary colour otherwise.
    bool showsAuthor = false;
    QString author;
    bool authorInForeground = false;
    std::optional<QString> quote;
    GroupBubbleHeading heading = GroupBubbleHeading::none;
    QString headingText;
    bool express = false;
    QString expressText;
    bool meeting = false;
    QString meetingText;
    GroupBubbleBody body = GroupBubbleBody::none;
    // The body text's runs; one plain run without mentions or with an
    // announcement key.
    std::vector<GroupBubbleRun> runs;
    QString bodyText;
    bool plainAnnouncement = false;
    bool selectable = false;
    bool translatable = false;
    std::vector<PrivateReactionChoice> reactions;
    std::optional<PrivateReactionChoice> reaction;
    bool reactionPending = false;
    std::vector<GroupBubbleUpdate> updates;
    QString delayedNote;
    std::optional<SharedLocation> location;
    QString timeText;
    QString statusText;
    bool actionButton = false;
    QString actionsLabel;
    // What the sheet needs besides the lookups it makes when opened.
    QString copyText;
    bool sos = false;
    bool resolved = false;
    bool hasAttachment = false;
    bool ownPendingAttachment = false;
    bool canQuote = false;
    bool canReact = false;
    bool canClosePoll = false;

    // What a screen reader says of the bubble and of its actions button, which
    // every bubble labels alike: the author when shown, the text and the time.
    QString summary() const;
    // The delegate's one property: every field above under its own name
    // (enums by name, the location as the location card reads it), and the
    // summary.
    QVariantMap toVariant() const;
    bool operator==(const GroupBubblePresentation&) const = default;
};

GroupBubblePresentation groupBubblePresentation(const GroupBubbleInputs& inputs, const AppLocalizations& texts);

// "Read", "Delivered", the not-sent text or "Pending" for the recipients'
// statuses; empty without recipients.
QString groupBubbleStatusLabel(const std::vector<std::string>& statuses, const AppLocalizations& texts);
// The statuses the footer counts: of "attachmentStatus" for a message with
// an attachment that has that map, of "status" otherwise, in map order.
std::vector<std::pair<std::string, std::string>> groupBubbleRecipients(const ValueMap& message);
// At most 85 % of the available width and never more than 560.
double groupBubbleMaxWidth(double available);

// The attachment as this device holds it, when the media service knows it.
struct GroupBubbleFile {
    bool stopped = false;
    bool hasFile = false;
    bool read = false;
};
// A presentation that is not stopped, and either the user's own message
// still pending at some member or another's whose file has not arrived.
bool groupBubbleStopOffered(const GroupBubblePresentation& bubble, const std::optional<GroupBubbleFile>& file);

enum class GroupBubbleAction : std::uint8_t { react, reply, closePoll, stopTransfer, endSos, copy, translate, info,
                                              report, block };
// "react", "reply", "closePoll", "stopTransfer", "endSos", "copy",
// "translate", "info", "report", "block".
QString groupBubbleActionName(GroupBubbleAction action);

struct GroupBubbleMenuFacts {
    bool stopOffered = false;
    // The SOS sender still has a batch for this message.
    bool sosBatchKnown = false;
    // The translation slot exists and can translate.
    bool canTranslate = false;
};
std::vector<GroupBubbleAction> groupBubbleActions(const GroupBubblePresentation& bubble,
                                                  const GroupBubbleMenuFacts& facts);
// [{name, label}] in the sheet's order.
QVariantList groupBubbleActionRows(const std::vector<GroupBubbleAction>& actions, const AppLocalizations& texts);

// The information dialog: the author, then one state line without
// recipients (name empty), else a row per recipient in map order.
struct GroupBubbleInfoLine {
    QString name;
    QString status;
    bool operator==(const GroupBubbleInfoLine&) const = default;
};
struct GroupBubbleInfo {
    QString title;
    QString author;
    std::vector<GroupBubbleInfoLine> lines;
    QString closeLabel;
    QVariantMap toVariant() const;
};
GroupBubbleInfo groupBubbleInfo(const PrivateGroup& group, const ValueMap& message, const QString& author,
                                const std::optional<GroupBubbleFile>& file, const AppLocalizations& texts);

// The roster member, or a profile made of the author's id and shown name.
PeerProfile groupBubbleAuthorProfile(const PrivateGroup& group, const std::string& authorId, const QString& author);

}  // namespace ulvox
