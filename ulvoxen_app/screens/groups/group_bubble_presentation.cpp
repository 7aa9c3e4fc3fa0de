/*
 * Turns a group message and its surroundings into plain values that the bubble, its menu and its
 * information dialog can show. groupBubblePresentation does the main work in one pass: it reads
 * the loosely typed message map, settles colour, heading and body, and then collects SOS updates,
 * time and delivery status. The toVariant methods flatten the results into maps keyed by string.
 * The menu functions work from the finished presentation together with facts found later, such as
 * the looked-up file. Fields of the wrong type are mostly treated as absent, so a malformed
 * message still gives a bubble.
 */
#include "ulvoxen_app/screens/groups/group_bubble_presentation.h"

#include <algorithm>
#include <exception>

#include <QCoreApplication>
#include <QDateTime>
#include <QVariantList>

#include "ulvox_protocol/groups/express_message.h"
#include "ulvox_protocol/groups/group_attachment.h"
#include "ulvoxen_app/l10n/app_localizations.h"
#include "ulvoxen_app/l10n/fallback_formatting.h"

namespace ulvox {
namespace {

// Gives a shared null for a missing key, so callers can chain text(), map() or integer() without
// testing for the key first. The reference otherwise points into the message and is good only as
// long as that lives.
const Value& field(const ValueMap& message, std::string_view key) {
    static const Value none = Value::null();
    const Value* found = message.find(key);
    return found != nullptr ? *found : none;
}

// A key that holds a value; a null counts as absent.
bool present(const ValueMap& message, std::string_view key) {
    const Value* found = message.find(key);
    return found != nullptr && !found->isNull();
}

// A value that is not text gives an empty string, so callers cannot tell it from a missing or an
// empty one.
QString textOf(const Value& value) {
    const std::string* text = value.text();
    return text != nullptr ? QString::fromStdString(*text) : QString();
}

// A version-1 descriptor that reads; anything else is no attachment, and
// the message shows as text.
bool readsAsAttachment(const Value& value) {
    const ValueMap* map = value.map();
    if (map == nullptr) return false;
    const Value* version = map->find("version");
    // The version has to be an integer; one written as text is refused. This is tested before the
    // full parse, whose exceptions also count as a refusal.
    if (version == nullptr || version->integer() == nullptr || *version->integer() != 1) return false;
    try {
        (void)GroupAttachment::fromJson(*map);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// The shared sheet's symbols, as the one-to-one conversation shows them.
QString actionIcon(GroupBubbleAction action) {
    switch (action) {
    case GroupBubbleAction::react: break;
    case GroupBubbleAction::reply: return QStringLiteral("reply");
    case GroupBubbleAction::closePoll: return QStringLiteral("bar_chart");
    case GroupBubbleAction::stopTransfer: return QStringLiteral("stop_circle");
    case GroupBubbleAction::endSos: return QStringLiteral("check_circle");
    case GroupBubbleAction::copy: return QStringLiteral("content_copy");
    case GroupBubbleAction::translate: return QStringLiteral("translate");
    case GroupBubbleAction::info: return QStringLiteral("info");
    case GroupBubbleAction::report: return QStringLiteral("flag");
    case GroupBubbleAction::block: return QStringLiteral("block");
    }
    return {};
}

// Takes the word from Qt's own text control translations, where it carries an ampersand as
// shortcut mark; the mark is removed because the sheet would show it. With no translation loaded,
// translate returns the source text and the label is "Copy".
QString copyLabel() {
    QString label = QCoreApplication::translate("QWidgetTextControl", "&Copy");
    label.remove(QLatin1Char('&'));
    return label;
}

// The runs of the text cut at the mention ranges. A range out of order or
// outside the text is left plain rather than trusted.
std::vector<GroupBubbleRun> mentionRuns(const QString& text, const std::vector<GroupMention>& mentions) {
    // Joined together, the runs always give the whole text again. With "Hi @Ann!" and a mention
    // from 3 to 7, the result is "Hi " plain, "@Ann" bold and "!" plain. Offsets count QString
    // units, with the end exclusive.
    std::vector<GroupBubbleRun> runs;
    qsizetype at = 0;
    for (const GroupMention& mention : mentions) {
        // `at` is the end of the last accepted mention, so an overlapping range is skipped too:
        // after 3 to 7, a range from 5 to 8 starts before 7 and its characters stay in the plain
        // run that follows.
        if (mention.start < at || mention.end <= mention.start || mention.end > text.size()) continue;
        const auto start = static_cast<qsizetype>(mention.start);
        const auto end = static_cast<qsizetype>(mention.end);
        if (start > at) runs.push_back({text.mid(at, start - at), false});
        runs.push_back({text.mid(start, end - start), true});
        at = end;
    }
    // Adds what remains after the last mention. An empty text still gets one empty run, so the
    // list is never empty.
    if (at < text.size() || runs.empty()) runs.push_back({text.mid(at), false});
    return runs;
}

QString statusName(GroupBubbleColour colour) {
    switch (colour) {
    case GroupBubbleColour::own: return QStringLiteral("own");
    case GroupBubbleColour::alert: return QStringLiteral("alert");
    case GroupBubbleColour::plain: break;
    }
    return QStringLiteral("plain");
}

QString headingName(GroupBubbleHeading heading) {
    switch (heading) {
    case GroupBubbleHeading::sos: return QStringLiteral("sos");
    case GroupBubbleHeading::safety: return QStringLiteral("safety");
    case GroupBubbleHeading::none: break;
    }
    return {};
}

QString bodyName(GroupBubbleBody body) {
    switch (body) {
    case GroupBubbleBody::attachment: return QStringLiteral("attachment");
    case GroupBubbleBody::poll: return QStringLiteral("poll");
    case GroupBubbleBody::text: return QStringLiteral("text");
    case GroupBubbleBody::none: break;
    }
    return QStringLiteral("none");
}

// Any other status reads as pending, including the empty string groupBubbleRecipients gives for a
// status that is not text.
QString recipientLabel(const std::string& status, const AppLocalizations& texts) {
    if (status == "read") return texts.messageReadLabel();
    if (status == "delivered") return texts.messageDeliveredLabel();
    if (status == "failed") return texts.message_not_sent();
    return texts.messagePendingLabel();
}

}  // namespace

// Pairs each recipient with a status, in the order of the map. A readable attachment uses its own
// status map and falls back to the message's when that is missing; with neither, the result is
// empty, which callers take as no recipients known.
std::vector<std::pair<std::string, std::string>> groupBubbleRecipients(const ValueMap& message) {
    const bool attachment = readsAsAttachment(field(message, "attachment"));
    const ValueMap* statuses = attachment ? field(message, "attachmentStatus").map() : nullptr;
    if (statuses == nullptr) statuses = field(message, "status").map();
    std::vector<std::pair<std::string, std::string>> out;
    if (statuses == nullptr) return out;
    for (const auto& [key, value] : *statuses) {
        const std::string* member = key.text();
        if (member == nullptr) continue;
        const std::string* status = value.text();
        // A recipient whose status is not text is kept with an empty one, so the total in "2/3"
        // still counts them. Only entries whose key is not text are dropped.
        out.emplace_back(*member, status != nullptr ? *status : std::string());
    }
    return out;
}

QString groupBubbleStatusLabel(const std::vector<std::string>& statuses, const AppLocalizations& texts) {
    // all_of is true for an empty list, so without this test a message with no recipients would be
    // labelled as read.
    if (statuses.empty()) return {};
    const auto all = [&](auto accept) { return std::all_of(statuses.begin(), statuses.end(), accept); };
    // The order of the tests matters: each label states what holds for everyone, and a failure
    // counts before waiting. Read and delivered together give delivered, read and failed give not
    // sent, read and pending give pending.
    if (all([](const std::string& s) { return s == "read"; })) return texts.messageReadLabel();
    if (all([](const std::string& s) { return s == "delivered" || s == "read"; })) return texts.messageDeliveredLabel();
    if (std::any_of(statuses.begin(), statuses.end(), [](const std::string& s) { return s == "failed"; }))
        return texts.message_not_sent();
    return texts.messagePendingLabel();
}

// A bubble takes 85 percent of the width, up to 560: 400 gives 340, while 1000 would give 850 and
// is cut to 560. A negative width, as may occur before layout, counts as 0.
double groupBubbleMaxWidth(double available) { return std::min(std::max(available, 0.0) * 0.85, 560.0); }

GroupBubblePresentation groupBubblePresentation(const GroupBubbleInputs& inputs, const AppLocalizations& texts) {
    static const ValueMap empty;
    // A missing message is read as an empty map, so all its fields are absent and the bubble is
    // built from the inputs alone.
    const ValueMap& message = inputs.message ? *inputs.message : empty;
    GroupBubblePresentation out;
    out.id = textOf(field(message, "id"));
    out.authorId = textOf(field(message, "author"));
    out.mine = inputs.mine;
    out.canQuote = inputs.canQuote;
    out.canReact = inputs.canReact;
    out.canClosePoll = inputs.canClosePoll;

    const bool sos = field(message, "sos").isTrue();
    const std::string* finalName = field(message, "sosFinalStatus").text();
    const std::optional<AuthorUpdateStatus> finalStatus =
        finalName != nullptr ? authorUpdateStatusFromWire(*finalName) : std::nullopt;
    // An SOS counts as resolved only when its final status is a known name other than info. An
    // unknown name leaves it open, which keeps the alert colour and the delay note for other
    // members.
    const bool resolved = sos && finalStatus && *finalStatus != AuthorUpdateStatus::info;
    const std::int64_t* finalAt = field(message, "sosFinalAt").integer();
    const bool meeting = textOf(field(message, "contentType")) == QStringLiteral("meeting");
    const bool safety = field(message, "safety").isTrue();
    out.sos = sos;
    out.resolved = resolved;

    // A location on any other kind of message is not parsed, so its text keeps whatever location
    // wording it has.
    if (meeting || sos) out.location = SharedLocation::tryParse(field(message, "location"));
    out.hasAttachment = readsAsAttachment(field(message, "attachment"));

    // Own messages are tested first, so the user's own open SOS keeps the own colour; alert is for
    // the open SOS of someone else.
    out.colour = inputs.mine            ? GroupBubbleColour::own
                 : (sos && !resolved) ? GroupBubbleColour::alert
                                      : GroupBubbleColour::plain;
    out.showsAuthor = !inputs.mine;
    out.author = inputs.author;
    out.authorInForeground = sos;
    out.quote = inputs.quote;

    if (sos) {
        out.heading = GroupBubbleHeading::sos;
        out.headingText = texts.sosTitle();
    } else if (safety) {
        out.heading = GroupBubbleHeading::safety;
        out.headingText = texts.safetyTitle();
    }
    out.express = expressMessageFromCode(field(message, "express")).has_value();
    if (out.express) out.expressText = texts.expressMessageLabel();
    out.meeting = meeting;
    if (meeting) out.meetingText = texts.groupMeetingPoint();

    QString shown = inputs.text;
    // Only the shown text loses the location's fallback wording. copyText below keeps the full
    // text, so copying gives more than the bubble displays.
    if (out.location) shown = QString::fromStdString(out.location->withoutFallback(inputs.text.toStdString()));
    const bool hasPoll = present(message, "poll");
    // An attachment wins over a poll, and both win over text. A safety statement that only repeats
    // the standard message gets no body, while one with other wording keeps it. The comparison
    // uses the message in the current language, trimmed on both sides.
    if (out.hasAttachment) {
        out.body = GroupBubbleBody::attachment;
    } else if (hasPoll) {
        out.body = GroupBubbleBody::poll;
    } else if (safety && inputs.text.trimmed() == texts.safetyMessage().trimmed()) {
        out.body = GroupBubbleBody::none;
    } else {
        out.body = GroupBubbleBody::text;
    }
    out.bodyText = shown;
    out.copyText = inputs.text;
    out.selectable = inputs.desktop;
    if (out.body == GroupBubbleBody::text) {
        if (inputs.announcement) {
            out.plainAnnouncement = true;
            // An announcement is one plain run: mentions are not made bold, and `translatable` is
            // not set for it.
            out.runs = {{shown, false}};
        } else {
            out.runs = inputs.mentions.empty() ? std::vector<GroupBubbleRun>{{shown, false}}
                                               : mentionRuns(shown, inputs.mentions);
            const QString contentType = textOf(field(message, "contentType"));
            // Translation is offered only for ordinary written text. A location rules it out
            // except on an SOS, and a content type, when present, must be "text"; one that is not
            // a string reads as empty and is refused as well.
            const bool refused = (present(message, "location") && !sos) || present(message, "express") || safety ||
                                 present(message, "sosUpdate") || present(message, "poll") ||
                                 (present(message, "contentType") && contentType != QStringLiteral("text")) ||
                                 shown.trimmed().isEmpty();
            out.translatable = inputs.translationSlot && !refused;
        }
    }

    out.reactions = inputs.reactions;
    out.reaction = inputs.reaction;
    out.reactionPending = inputs.reactionPending;

    if (sos) {
        struct Found {
            AuthorUpdateStatus status;
            std::int64_t at;
            std::optional<QString> text;
        };
        std::vector<Found> updates;
        const std::string id = out.id.toStdString();
        const std::string author = out.authorId.toStdString();
        for (const GroupEntryMap& entry : inputs.groupMessages) {
            if (!entry) continue;
            const std::string* by = field(*entry, "author").text();
            // Only entries by the author of the SOS count, so another member's entry that names
            // the same id neither adds an update nor supplies the final text.
            if (by == nullptr || *by != author) continue;
            const auto update = AuthorUpdate::tryParse(field(*entry, "sosUpdate"));
            if (!update || update->reference != id) continue;
            const std::int64_t* at = field(*entry, "time").integer();
            const std::string* text = field(*entry, "text").text();
            // An update without a time is given 0 and so sorts first.
            updates.push_back({update->status, at != nullptr ? *at : 0,
                               text != nullptr ? std::optional(QString::fromStdString(*text)) : std::nullopt});
        }
        // The sort is stable, so updates with the same time stay in the order of the group's
        // messages.
        std::stable_sort(updates.begin(), updates.end(), [](const Found& a, const Found& b) { return a.at < b.at; });
        std::optional<QString> finalText;
        if (finalStatus && finalAt != nullptr) {
            for (const Found& found : updates) {
                // The closing text is taken from the update that agrees with the message in both
                // status and time. If none does, the final entry is still listed, but without
                // text.
                if (found.status == *finalStatus && found.at == *finalAt) {
                    finalText = found.text;
                    break;
                }
            }
        }
        for (const Found& found : updates) {
            if (found.status != AuthorUpdateStatus::info) continue;
            // Once resolved, updates from the final time onwards are left out: with a final time
            // of 500, info at 300 stays, while info at 500 or 700 goes. Without a final time
            // nothing can be placed before the end, so the list stays empty.
            if (resolved && (finalAt == nullptr || found.at >= *finalAt)) continue;
            out.updates.push_back({AuthorUpdateStatus::info, found.at, found.text});
        }
        // Added after the loop, so the final status is the last entry.
        if (resolved && finalAt != nullptr) out.updates.push_back({*finalStatus, *finalAt, finalText});
    }

    // The user's own statements never warn about themselves; an SOS that is
    // also a safety statement counts as the SOS.
    if (!inputs.mine) {
        if (sos && !resolved) out.delayedNote = texts.sosMayBeDelayed();
        else if (!sos && safety) out.delayedNote = texts.safetyMayBeDelayed();
    }

    if (const std::int64_t* at = field(message, "time").integer()) {
        const QDateTime when = QDateTime::fromMSecsSinceEpoch(*at, inputs.zone);
        // The skeleton asks for hour and minute in the way the locale writes them. If no formatted
        // text comes back, the ISO time is used, such as 14:05:00. A message without a time keeps
        // an empty timeText, which summary() leaves out.
        const auto written = formatDateSkeleton(inputs.locale, u"jm", when);
        out.timeText = written ? *written : when.time().toString(Qt::ISODate);
    }
    const auto recipients = groupBubbleRecipients(message);
    if (inputs.mine && !recipients.empty()) {
        std::vector<std::string> statuses;
        std::int64_t reached = 0;
        for (const auto& [member, status] : recipients) {
            statuses.push_back(status);
            if (status == "delivered" || status == "read") ++reached;
        }
        // Shows how many were reached, then the label for the group as a whole. Read, delivered
        // and pending give "2/3" and the pending label, because one recipient is still waiting.
        out.statusText = QString::number(reached) + QLatin1Char('/') + QString::number(recipients.size()) +
                         QStringLiteral(" · ") + groupBubbleStatusLabel(statuses, texts);
    }
    if (inputs.mine && out.hasAttachment) {
        if (const ValueMap* statuses = field(message, "attachmentStatus").map()) {
            // One pending recipient is enough. This is what lets groupBubbleStopOffered offer a
            // stop for the user's own file. It reads attachmentStatus alone, without the fallback
            // to the message status that groupBubbleRecipients has.
            out.ownPendingAttachment = std::any_of(statuses->begin(), statuses->end(), [](const auto& entry) {
                const std::string* status = entry.second.text();
                return status != nullptr && *status == "pending";
            });
        }
    }
    out.actionButton = inputs.desktop;
    out.actionsLabel = texts.messageActions();
    return out;
}

// The keys and the enum forms are a contract with whatever reads the map. Colour, heading and body
// go out as names, but reactions and update statuses as integers, so renumbering those enums
// changes what the reader gets.
QVariantMap GroupBubblePresentation::toVariant() const {
    QVariantList runList;
    for (const GroupBubbleRun& run : runs)
        runList.push_back(QVariantMap{{QStringLiteral("text"), run.text}, {QStringLiteral("bold"), run.bold}});
    QVariantList reactionList;
    for (PrivateReactionChoice choice : reactions) reactionList.push_back(static_cast<int>(choice));
    QVariantList updateList;
    for (const GroupBubbleUpdate& update : updates) {
        // The author update view reads microseconds.
        updateList.push_back(QVariantMap{
            {QStringLiteral("status"), static_cast<int>(update.status)},
            {QStringLiteral("at"), QVariant::fromValue<qint64>(update.atMs * 1000)},
            {QStringLiteral("text"), update.text ? QVariant(*update.text) : QVariant()},
        });
    }
    // Stays an empty map when there is no location. Accuracy and fix age get a key only when
    // known, so a reader must test for the key rather than expect a zero.
    QVariantMap point;
    if (location) {
        point[QStringLiteral("latitudeE7")] = QVariant::fromValue<qint64>(location->latitudeE7());
        point[QStringLiteral("longitudeE7")] = QVariant::fromValue<qint64>(location->longitudeE7());
        if (location->accuracyMeters())
            point[QStringLiteral("accuracyMeters")] = QVariant::fromValue<qint64>(*location->accuracyMeters());
        if (location->fixAgeSeconds())
            point[QStringLiteral("fixAgeSeconds")] = QVariant::fromValue<qint64>(*location->fixAgeSeconds());
    }
    // Rich text only for the weight of the mentions: every run escaped, line
    // breaks kept.
    QString rich;
    for (const GroupBubbleRun& run : runs) {
        QString escaped = run.text.toHtmlEscaped();
        // Line breaks are replaced after the escaping; the other way round, the inserted break
        // would itself be escaped and appear as text. The bold span is likewise put around text
        // already escaped.
        escaped.replace(QLatin1Char('\n'), QStringLiteral("<br>"));
        rich += run.bold ? QStringLiteral("<span style=\"font-weight:600\">") + escaped + QStringLiteral("</span>")
                         : escaped;
    }
    return QVariantMap{
        {QStringLiteral("id"), id},
        {QStringLiteral("richText"), rich},
        {QStringLiteral("authorId"), authorId},
        {QStringLiteral("mine"), mine},
        {QStringLiteral("colour"), statusName(colour)},
        {QStringLiteral("showsAuthor"), showsAuthor},
        {QStringLiteral("author"), author},
        {QStringLiteral("authorInForeground"), authorInForeground},
        {QStringLiteral("hasQuote"), quote.has_value()},
        {QStringLiteral("quote"), quote.value_or(QString())},
        {QStringLiteral("heading"), headingName(heading)},
        {QStringLiteral("headingText"), headingText},
        {QStringLiteral("express"), express},
        {QStringLiteral("expressText"), expressText},
        {QStringLiteral("meeting"), meeting},
        {QStringLiteral("meetingText"), meetingText},
        {QStringLiteral("body"), bodyName(body)},
        {QStringLiteral("runs"), runList},
        {QStringLiteral("bodyText"), bodyText},
        {QStringLiteral("plainAnnouncement"), plainAnnouncement},
        {QStringLiteral("selectable"), selectable},
        {QStringLiteral("translatable"), translatable},
        {QStringLiteral("reactions"), reactionList},
        {QStringLiteral("reaction"), reaction ? static_cast<int>(*reaction) : -1},
        {QStringLiteral("reactionPending"), reactionPending},
        {QStringLiteral("updates"), updateList},
        {QStringLiteral("delayedNote"), delayedNote},
        {QStringLiteral("location"), point},
        {QStringLiteral("timeText"), timeText},
        {QStringLiteral("statusText"), statusText},
        {QStringLiteral("actionButton"), actionButton},
        {QStringLiteral("actionsLabel"), actionsLabel},
        {QStringLiteral("summary"), summary()},
    };
}

// Builds one line from author, content and time, for example "Ann, Meet at six, 18:05". The
// content is the first that is not empty of body text, express, meeting and heading text, so a
// message without words is still described. Own messages leave out the author.
QString GroupBubblePresentation::summary() const {
    QString content = !bodyText.isEmpty()     ? bodyText
                      : !expressText.isEmpty() ? expressText
                      : !meetingText.isEmpty() ? meetingText
                                               : headingText;
    QStringList parts;
    if (showsAuthor && !author.isEmpty()) parts << author;
    // simplified() turns line breaks and repeated spaces into single spaces, which keeps the
    // summary on one line.
    if (const QString shown = content.simplified(); !shown.isEmpty()) parts << shown;
    if (!timeText.isEmpty()) parts << timeText;
    return parts.join(QStringLiteral(", "));
}

bool groupBubbleStopOffered(const GroupBubblePresentation& bubble, const std::optional<GroupBubbleFile>& file) {
    // Nothing known about the file means no stop, which covers a failed lookup as well as a
    // message without an attachment. An own file can be stopped while a recipient is pending,
    // someone else's as long as the file is not here yet.
    if (!file || file->stopped) return false;
    return bubble.mine ? bubble.ownPendingAttachment : !file->hasFile;
}

// These names go to the sheet in the rows and come back as its answer, where
// showGroupBubbleActions compares them. They must stay distinct and must not be translated.
QString groupBubbleActionName(GroupBubbleAction action) {
    switch (action) {
    case GroupBubbleAction::react: return QStringLiteral("react");
    case GroupBubbleAction::reply: return QStringLiteral("reply");
    case GroupBubbleAction::closePoll: return QStringLiteral("closePoll");
    case GroupBubbleAction::stopTransfer: return QStringLiteral("stopTransfer");
    case GroupBubbleAction::endSos: return QStringLiteral("endSos");
    case GroupBubbleAction::copy: return QStringLiteral("copy");
    case GroupBubbleAction::translate: return QStringLiteral("translate");
    case GroupBubbleAction::info: return QStringLiteral("info");
    case GroupBubbleAction::report: return QStringLiteral("report");
    case GroupBubbleAction::block: return QStringLiteral("block");
    }
    return {};
}

// The order of the pushes is the order of the rows in the sheet. Copy and info are always there; a
// message from someone else with nothing else allowed gives copy, info, report and block.
std::vector<GroupBubbleAction> groupBubbleActions(const GroupBubblePresentation& bubble,
                                                  const GroupBubbleMenuFacts& facts) {
    std::vector<GroupBubbleAction> out;
    if (bubble.canReact) out.push_back(GroupBubbleAction::react);
    if (bubble.canQuote) out.push_back(GroupBubbleAction::reply);
    if (bubble.canClosePoll) out.push_back(GroupBubbleAction::closePoll);
    if (facts.stopOffered) out.push_back(GroupBubbleAction::stopTransfer);
    // Ending is offered only for the user's own open SOS, and only while the sender still knows
    // its batch.
    if (bubble.mine && bubble.sos && !bubble.resolved && facts.sosBatchKnown) out.push_back(GroupBubbleAction::endSos);
    out.push_back(GroupBubbleAction::copy);
    if (facts.canTranslate) out.push_back(GroupBubbleAction::translate);
    out.push_back(GroupBubbleAction::info);
    if (!bubble.mine) {
        out.push_back(GroupBubbleAction::report);
        out.push_back(GroupBubbleAction::block);
    }
    return out;
}

// Turns actions into rows of name, label, icon and danger mark. react would come out with an empty
// label and icon, so the caller filters it out beforehand. Only block is marked as dangerous;
// report is not.
QVariantList groupBubbleActionRows(const std::vector<GroupBubbleAction>& actions, const AppLocalizations& texts) {
    QVariantList rows;
    for (GroupBubbleAction action : actions) {
        QString label;
        switch (action) {
        // The picker stands in the sheet with its own named choices.
        case GroupBubbleAction::react: break;
        case GroupBubbleAction::reply: label = texts.notificationActionReply(); break;
        case GroupBubbleAction::closePoll: label = texts.groupPollEnd(); break;
        case GroupBubbleAction::stopTransfer: label = texts.fileStopAction(); break;
        case GroupBubbleAction::endSos: label = texts.sosEndAction(); break;
        case GroupBubbleAction::copy: label = copyLabel(); break;
        case GroupBubbleAction::translate: label = texts.translationAction(); break;
        case GroupBubbleAction::info: label = texts.messageInfo(); break;
        case GroupBubbleAction::report: label = texts.communityReport(); break;
        case GroupBubbleAction::block: label = texts.block_user(); break;
        }
        rows.push_back(QVariantMap{{QStringLiteral("name"), groupBubbleActionName(action)},
                                   {QStringLiteral("label"), label},
                                   {QStringLiteral("icon"), actionIcon(action)},
                                   {QStringLiteral("danger"), action == GroupBubbleAction::block}});
    }
    return rows;
}

GroupBubbleInfo groupBubbleInfo(const PrivateGroup& group, const ValueMap& message, const QString& author,
                                const std::optional<GroupBubbleFile>& file, const AppLocalizations& texts) {
    GroupBubbleInfo info;
    info.title = texts.messageInfo();
    info.author = author;
    info.closeLabel = texts.close();
    const auto recipients = groupBubbleRecipients(message);
    // With no recipients known there is a single line without a name. For an attachment, read is
    // tested first, then whether the file is here; a missing lookup result counts as still
    // waiting. Other messages are either read or delivered.
    if (recipients.empty()) {
        QString state;
        if (field(message, "attachment").map() != nullptr) {
            state = file && file->read     ? texts.messageReadLabel()
                    : !file || !file->hasFile ? texts.messageWaitingFileLabel()
                                              : texts.messageDeliveredLabel();
        } else {
            state = field(message, "read").isTrue() ? texts.messageReadLabel() : texts.messageDeliveredLabel();
        }
        info.lines.push_back({QString(), state});
        return info;
    }
    for (const auto& [member, status] : recipients) {
        const PeerProfile* profile = group.member(member);
        // A recipient the group does not list still gets a line, under the general members label,
        // so no status is lost.
        info.lines.push_back({profile != nullptr ? QString::fromStdString(profile->name) : texts.groupMembers(),
                              recipientLabel(status, texts)});
    }
    return info;
}

// Keeps name and status apart for each line. showGroupBubbleInfo does not use this map; it builds
// its own with joined strings and the key `closeText`, so a change to one form does not reach the
// other.
QVariantMap GroupBubbleInfo::toVariant() const {
    QVariantList rows;
    for (const GroupBubbleInfoLine& line : lines)
        rows.push_back(QVariantMap{{QStringLiteral("name"), line.name}, {QStringLiteral("status"), line.status}});
    return QVariantMap{{QStringLiteral("title"), title},
                       {QStringLiteral("author"), author},
                       {QStringLiteral("lines"), rows},
                       {QStringLiteral("closeLabel"), closeLabel}};
}

// Gives report and block a profile even when the group does not list the author: the id from the
// message and the name shown in the bubble are filled in, and the other fields keep their
// defaults.
PeerProfile groupBubbleAuthorProfile(const PrivateGroup& group, const std::string& authorId, const QString& author) {
    if (const PeerProfile* member = group.member(authorId)) return *member;
    PeerProfile profile;
    profile.id = authorId;
    profile.name = author.toStdString();
    return profile;
}

}  // namespace ulvox
