/*
 * Runs one group's chat screen. refresh() reads a snapshot through the ports, works out what may
 * be sent, quoted and shown, rebuilds the message rows and hands them to the model, the
 * announcements and the composer. User actions test the present state, then call a port or start a
 * coroutine in m_tasks, and several end in another refresh(). Because the group, the route or the
 * screen can change during a wait, longer work carries Check closures that read the ports again.
 * It also carries a weak pointer to m_alive, which must be tested after a wait or in a queued call
 * before members are touched.
 */
#include "ulvoxen_app/screens/groups/group_chat_controller.h"

#include <algorithm>
#include <exception>
#include <iterator>
#include <utility>

#include <QCoreApplication>
#include <QCoroTask>
#include <QDateTime>
#include <QDebug>
#include <QMetaObject>
#include <QQmlEngine>

#include "ulvox_async/async_log.h"
#include "ulvox_async/timeouts.h"
#include "ulvox_protocol/groups/group_attachment.h"
#include "ulvox_protocol/social_profile.h"
#include "ulvox_protocol/value.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"
#include "ulvoxen_app/screens/bubbles/message_translation_controller.h"
#include "ulvoxen_app/utils/express_labels.h"

namespace ulvox {
namespace {

// The value is the stable key that choose() compares when the entry is picked; the text is only
// the label, so it may change with the language.
QVariantMap entry(const QString& value, const QString& text) {
    return {{QStringLiteral("value"), value}, {QStringLiteral("text"), text}};
}

// The last return serves "leave" and would also label a value that has no line here, so a new menu
// entry needs its own test above it.
QString menuText(const AppLocalizations& texts, const std::string& value) {
    if (value == "members") return texts.groupMembers();
    if (value == "notifications") return texts.notifications();
    if (value == "translation") return texts.translationAlways();
    if (value == "gatheringCode") return texts.gatheringShowCode();
    if (value == "gatheringAnnouncement") return texts.gatheringPublish();
    if (value == "withdrawAnnouncement") return texts.gatheringUnpin();
    if (value == "poll") return texts.groupPollTitle();
    if (value == "talkie") return texts.talkieTitle();
    if (value == "liveVideo") return texts.liveVideoTitle();
    if (value == "meeting") return texts.groupMeetingPoint();
    return texts.groupLeave();
}

// Compares position by position, so the order counts: the same two mentions listed the other way
// round are unequal. The size test comes first because the loop indexes both vectors by a's
// length.
bool sameMentions(const std::vector<GroupMention>& a, const std::vector<GroupMention>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i].start != b[i].start || a[i].end != b[i].end || a[i].member != b[i].member) return false;
    }
    return true;
}

}  // namespace

// m_announcements and m_timeLocale are built from m_ports and m_texts. Members are initialised in
// the order the class declares them, so those two must stay declared ahead of their users.
GroupChatController::GroupChatController(std::string groupId, GroupChatPorts ports, AppLocalizations texts,
                                         bool resumed, QObject* parent)
    : QObject(parent), m_groupId(std::move(groupId)), m_ports(std::move(ports)), m_texts(std::move(texts)),
      m_resumed(resumed), m_announcements(m_ports.announcements, announcementHost(), m_texts),
      m_timeLocale(LocaleCode::parse(m_texts.localeName())) {
    // This composer is a plain member and not an object QML created, so the completion call is
    // made by hand before it is set up.
    m_ownComposer.componentComplete();
    m_ownComposer.setMentionDraft(&m_draft);
    m_ownComposer.setHasQuickMessage(true);
    connect(&m_ownComposer, &ComposerModel::sendRequested, this, &GroupChatController::send);
    connect(&m_draft, &MentionDraftModel::changed, this, [this] {
        // The suggestions follow the text.
        updateSuggestions();
    });
    connect(&m_suggestions, &MentionSuggestionsModel::chosen, this, &GroupChatController::chooseMention);
    // Must exist before the first refresh(), which calls beginPass() and endPass() on it without a
    // null test. load() comes last, when the rows have been built once.
    m_translations = std::make_unique<GroupTranslationSlots>(m_groupId, m_ports.translations, [this] { refresh(); });
    refresh();
    m_translations->load();
}

// Called from the constructor's initialiser list, when later members are not built yet. It
// therefore only stores closures over this and runs none of them.
GroupAnnouncementHost GroupChatController::announcementHost() {
    GroupAnnouncementHost host;
    host.read = [this] {
        GroupChatSnapshot present = m_ports.read ? m_ports.read() : GroupChatSnapshot{};
        // A snapshot of another group counts as no group at all, the same rule refresh() applies,
        // so the announcements and the rows agree on what is shown.
        if (present.group && present.group->id() != m_groupId) present.group.reset();
        return present;
    };
    // A missing filter lets the message through, while a missing captureVisible port below yields
    // a Check that answers false. What is displayed defaults to open, what needs proof of
    // visibility defaults to closed.
    host.shows = [this](const ValueMap& message) { return !m_ports.filters.shows || m_ports.filters.shows(message); };
    host.captureVisible = [this] {
        return m_ports.captureVisible ? m_ports.captureVisible() : Check([] { return false; });
    };
    host.routeCurrent = [this] { return m_ports.routeCurrent && m_ports.routeCurrent(); };
    host.resumed = [this] { return m_resumed; };
    host.mounted = [this] { return mounted(); };
    host.rebuild = [this] { refresh(); };
    return host;
}

GroupChatController::~GroupChatController() {
    dispose();
    // Expires the weak pointers held by queued calls and coroutines before the members are
    // destroyed. It follows dispose(), which still works with the live object.
    m_alive.reset();
}

// Replaces the composer the screen works with. The signal is taken off the old one before the new
// one is connected, so one press starts one send(). The mention draft is shared, and refresh()
// then gives the new composer its sending and attachment flags. Null or the present composer
// changes nothing.
void GroupChatController::setComposer(ComposerModel* composer) {
    if (composer == nullptr || composer == m_composer) return;
    disconnect(m_composer, &ComposerModel::sendRequested, this, &GroupChatController::send);
    composer->setMentionDraft(&m_draft);
    composer->setHasQuickMessage(true);
    m_composer = composer;
    connect(composer, &ComposerModel::sendRequested, this, &GroupChatController::send);
    refresh();
    Q_EMIT composerChanged();
}

void GroupChatController::dispose() {
    if (m_disposed) return;
    // Set before the calls below, so a refresh() they cause returns at once and a second
    // dispose(), such as the destructor's after an explicit one, does nothing.
    m_disposed = true;
    m_announcements.dispose();
    if (m_ports.clearGroupView) m_ports.clearGroupView();
}

QString GroupChatController::title() const {
    return m_snapshot.group ? QString::fromStdString(m_snapshot.group->name()) : m_texts.groupTitle();
}

QString GroupChatController::recoveryHint() const { return m_available ? QString() : m_texts.groupRecoveryHint(); }

// Empty without a group or when sending is permitted. Otherwise the roster commitments decide
// between the two reasons: with them the members have to meet in person, without them the roster
// is unavailable.
QString GroupChatController::permissionNotice() const {
    if (!m_snapshot.group || m_snapshot.permitted) return {};
    return m_snapshot.group->rosterCommitments() ? m_texts.groupInPersonRequired() : m_texts.groupRosterUnavailable();
}

QString GroupChatController::leaveNotice() const {
    return m_snapshot.group && m_snapshot.group->declined ? m_texts.groupLeaveNotice() : QString();
}

// Offered while exactly one id has joined: with joined.size() of 1 the button shows, and a second
// id hides it.
bool GroupChatController::showsCodeButton() const {
    return m_available && m_snapshot.group && m_snapshot.mayHost && m_snapshot.group->joined.size() == 1;
}

// The code button takes the place of this notice, so the two never show together. Otherwise it
// appears for an empty list and also for a filled one when sending is not allowed: 5 shown
// messages without the right to send still give the waiting text.
QString GroupChatController::waitingNotice() const {
    if (showsCodeButton()) return {};
    return m_shownCount <= 0 || !m_sendingAllowed ? m_texts.groupWaiting() : QString();
}

bool GroupChatController::showsLiveVideo() const {
    return !m_compact && m_snapshot.group && m_snapshot.liveVideoOffers;
}

// A quote can outlast its message. refresh() rebuilds m_quotable, so once the id drops out of it
// the chosen quote stays set but reads as unavailable.
QString GroupChatController::quoteText() const {
    if (!m_quote) return {};
    const auto found = m_quotable.find(m_quote->id);
    return found != m_quotable.end() ? found->second : m_texts.quotedMessageUnavailable();
}

// The back label comes from the QPlatformTheme context and not from m_texts; translate() returns
// the source text "Back" when no loaded catalogue has an entry for it.
QVariantMap GroupChatController::texts() const {
    return {
        {QStringLiteral("members"), m_texts.groupMembers()},
        {QStringLiteral("actions"), m_texts.messageActions()},
        {QStringLiteral("rescan"), m_texts.gatheringRescan()},
        {QStringLiteral("sending"), m_texts.groupPollSending()},
        {QStringLiteral("showCode"), m_texts.gatheringShowCode()},
        {QStringLiteral("liveVideo"), m_texts.liveVideoTitle()},
        {QStringLiteral("quoteUnavailable"), m_texts.quotedMessageUnavailable()},
        {QStringLiteral("reply"), m_texts.notificationActionReply()},
        {QStringLiteral("react"), m_texts.reactionHeart()},
        {QStringLiteral("back"), QCoreApplication::translate("QPlatformTheme", "Back")},
    };
}

// Others' messages get the time alone; own ones add how many recipients were reached. Example:
// statuses read, delivered and failed give read 1, reached 2 and total 3, so the line is the time,
// then "2/3", a middle dot and the not sent label.
QString GroupChatController::footer(const QVariantMap& record, bool mine) const {
    const QVariant time = record.value(QStringLiteral("time"));
    QString line = time.isValid() ? QDateTime::fromMSecsSinceEpoch(time.toLongLong()).toString(QStringLiteral("HH:mm"))
                                  : QString();
    if (!mine) return line;
    QVariantMap statuses = record.value(QStringLiteral("status")).toMap();
    const QVariant attachmentStatus = record.value(QStringLiteral("attachmentStatus"));
    // The attachment's delivery map replaces the message's own only if it really is a map;
    // otherwise the general status stays in use.
    if (record.contains(QStringLiteral("attachment")) && attachmentStatus.typeId() == QMetaType::QVariantMap) {
        statuses = attachmentStatus.toMap();
    }
    // With no recipients, read and total would both be 0 and the comparison below would pick the
    // read label, so only the time is returned.
    if (statuses.isEmpty()) return line;
    int reached = 0;
    int read = 0;
    bool failed = false;
    for (const QVariant& value : statuses) {
        const QString status = value.toString();
        if (status == QLatin1String("read")) ++read;
        // A read message was also delivered, so it counts in both totals.
        if (status == QLatin1String("read") || status == QLatin1String("delivered")) ++reached;
        if (status == QLatin1String("failed")) failed = true;
    }
    const int total = static_cast<int>(statuses.size());
    // Tested from the strongest state down. A failure is named only when some recipient was not
    // reached, and it then wins over pending.
    const QString label = read == total      ? m_texts.messageReadLabel()
                          : reached == total ? m_texts.messageDeliveredLabel()
                          : failed           ? m_texts.message_not_sent()
                                             : m_texts.messagePendingLabel();
    const QString counts = QString::number(reached) + QLatin1Char('/') + QString::number(total) +
                           QStringLiteral(" \u00b7 ") + label;
    return line.isEmpty() ? counts : line + QLatin1Char(' ') + counts;
}

// Empty until the group is accepted. groupMenuEntries() decides which entries appear and in what
// order from the flags gathered here. choose() calls this again to validate a pick, so a flag
// changed here alters both what is offered and what is obeyed.
QVariantList GroupChatController::menu(bool includeMembers) const {
    QVariantList entries;
    if (!accepted()) return entries;
    GroupMenuInputs in;
    in.includeMembers = includeMembers;
    in.sendingAllowed = m_sendingAllowed;
    // The preferences are registered when the snapshot says so or the
    // translation ports can open their sheet.
    in.translationPreferences =
        m_snapshot.translationPreferences || (m_translations && m_translations->hasPreferences());
    in.accepted = accepted();
    in.mediaAvailable = m_sendingAllowed && m_snapshot.mediaStarted;
    in.mayHost = m_available && m_snapshot.mayHost;
    // Built on mayHost, so withdrawing an announcement can't be offered to someone who may not
    // host.
    in.mayWithdraw = in.mayHost && m_snapshot.mayWithdrawAnnouncement;
    in.canCreatePoll = m_snapshot.canCreatePoll;
    in.canOpenLiveVideo = m_snapshot.canOpenLiveVideo;
    in.contactsRestricted = m_snapshot.contactsRestricted;
    for (const std::string& value : groupMenuEntries(in)) {
        entries.push_back(entry(QString::fromStdString(value), menuText(m_texts, value)));
    }
    return entries;
}

// Returns the first entry with the id, skipping null entries, or null if there is none. The
// pointer leads into a record the group holds, so the caller must keep that group's snapshot while
// using it.
const ValueMap* GroupChatController::findMessage(const PrivateGroup& group, const std::string& id) const {
    for (const GroupEntryMap& message : group.messages) {
        if (message && groupText(*message, "id") == id) return message.get();
    }
    return nullptr;
}

QString GroupChatController::displayText(const ValueMap& message) const {
    const QString text = QString::fromStdString(groupText(message, "text"));
    const Value* express = message.find("express");
    return express != nullptr ? expressText(m_texts, *express, text) : text;
}

// A name stored on the message wins over the roster's, so it still shows for an author who is no
// longer a member. With neither, the name is empty.
QString GroupChatController::authorName(const ValueMap& message) const {
    const Value* name = message.find("authorName");
    if (name != nullptr && name->isText()) return QString::fromStdString(*name->text());
    if (m_snapshot.group) {
        if (const PeerProfile* member = m_snapshot.group->member(groupText(message, "author"))) {
            return QString::fromStdString(member->name);
        }
    }
    return {};
}

// Converts a record's texts once and serves later passes from the cache, keyed by the record's
// address. The returned reference stays valid when further records are added, but not after
// pruneTexts() drops or rebuilds the map.
const GroupChatController::RecordTexts& GroupChatController::textsOf(const GroupEntryMap& record) const {
    const auto found = m_recordTexts.find(record.get());
    if (found != m_recordTexts.end()) return found->second;
    RecordTexts texts;
    // Holding the record keeps its address from being reused by another message while the entry is
    // cached; otherwise a new message could be shown with an old one's text.
    texts.record = record;
    texts.id = QString::fromStdString(groupText(*record, "id"));
    texts.text = displayText(*record);
    texts.author = authorName(*record);
    texts.authorId = QString::fromStdString(groupText(*record, "author"));
    return m_recordTexts.emplace(record.get(), std::move(texts)).first->second;
}

// Runs before the rows are built, since it may throw out entries that textsOf() has handed out. A
// changed manifest empties the cache, because author names may come from the roster.
void GroupChatController::pruneTexts(const std::vector<GroupEntryMap>& shown) {
    const std::string manifest = m_snapshot.group ? m_snapshot.group->manifest() : std::string();
    if (manifest != m_textsManifest) {
        // Another roster may name the authors otherwise.
        m_recordTexts.clear();
        m_textsManifest = manifest;
        return;
    }
    // Pruning waits until the cache outgrows the list. With 40 shown and 40 cached nothing
    // happens; after one message goes and another comes, 41 are cached and the next pass copies
    // over only the 40 in use.
    if (m_recordTexts.size() <= shown.size()) return;
    std::unordered_map<const ValueMap*, RecordTexts> kept;
    kept.reserve(shown.size());
    for (const GroupEntryMap& message : shown) {
        const auto found = m_recordTexts.find(message.get());
        if (found != m_recordTexts.end()) kept.emplace(found->first, std::move(found->second));
    }
    m_recordTexts = std::move(kept);
}

// Texts of the messages that may be quoted now, by id. The result serves two ends: it decides
// which rows can be acted on, and it supplies the text for replies that point at them. Without an
// accepted group and permission it is empty, so quoted texts vanish from replies as well.
std::map<std::string, QString> GroupChatController::quotableTexts(const std::vector<GroupEntryMap>& shown) const {
    std::map<std::string, QString> texts;
    if (!m_available || !m_snapshot.group || !m_snapshot.group->accepted || !m_snapshot.permitted) return texts;
    for (const GroupEntryMap& message : shown) {
        if (groupMessageQuotable(*message, m_snapshot.nowMs, m_ports.filters)) {
            texts.emplace(groupText(*message, "id"), textsOf(message).text);
        }
    }
    return texts;
}

// Works out one row per shown message, newest first. The plain fields are computed again on each
// pass, while the bubble presentation is reused when nothing the row holds has changed. Needs
// m_pollCards and m_sendingAllowed from the same refresh().
std::vector<GroupMessageRow> GroupChatController::buildRows(const std::vector<GroupEntryMap>& shown,
                                                            const std::map<std::string, QString>& quotable) const {
    std::vector<GroupMessageRow> rows;
    rows.reserve(shown.size());
    const PrivateGroup* group = m_snapshot.group.get();
    const std::int64_t epoch = group != nullptr ? group->epoch() : 0;
    // Marks the bubbles used in this pass. One last seen in pass 7 that is not met in pass 8 is
    // erased by the loop at the end of pass 8.
    const std::uint64_t pass = ++m_bubblePass;
    // Others' texts get a translation slot while a runtime exists.
    const bool translating = m_translations && m_translations->hasRuntime();
    const QString translationSource =
        translating && m_translations->source() ? QString::fromStdString(*m_translations->source()) : QString();
    // Newest first: the list grows from the bottom.
    for (auto it = shown.rbegin(); it != shown.rend(); ++it) {
        const ValueMap& message = **it;
        const RecordTexts& texts = textsOf(*it);
        GroupMessageRow row;
        const std::string id = groupText(message, "id");
        const std::string author = groupText(message, "author");
        row.id = texts.id;
        row.record = *it;
        // The empty test matters when the local id is empty too: a message without an author must
        // not then count as ours.
        row.mine = !author.empty() && author == m_snapshot.localId;
        row.text = texts.text;
        row.author = texts.author;
        row.authorId = texts.authorId;
        // The quotable map alone is not enough, as sending has to be allowed as well. The result
        // also gates the reactions, so a row that can't be quoted neither lists nor accepts them.
        row.quotable = m_sendingAllowed && quotable.count(id) != 0;
        const bool actionable = row.quotable;

        std::optional<PrivateReactionChoice> local;
        std::map<std::string, PrivateReactionChoice> reactions;
        if (actionable && m_ports.reactionsFor) reactions = m_ports.reactionsFor(id);
        if (const auto mineReaction = reactions.find(m_snapshot.localId); mineReaction != reactions.end()) {
            local = mineReaction->second;
        }
        const auto pending = m_pendingReactions.find(id);
        // A pending reaction counts only in the epoch it was made in. After an epoch change the
        // row shows the stored reactions again, though the entry stays in the map until its
        // coroutine ends.
        const bool counted = pending != m_pendingReactions.end() && pending->second.epoch == epoch;
        row.reactionPending =
            actionable && (counted || (m_ports.reactionPending && m_ports.reactionPending(id)));
        // While our change is under way, our stored choice is left out and the wanted one is added
        // after the loop. Example: we hold 0, another member holds 2 and we pick 1, so the row
        // lists 2, 1. Withdrawing lists just 2.
        for (const auto& [member, choice] : reactions) {
            if (counted && member == m_snapshot.localId) continue;
            row.reactions.push_back(static_cast<int>(choice));
        }
        if (counted && pending->second.choice) row.reactions.push_back(static_cast<int>(*pending->second.choice));
        // Holds the stored choice and not the pending one; -1 stands for none. react() compares
        // against this value to tell a new choice from a withdrawal.
        row.reaction = local ? static_cast<int>(*local) : -1;
        // The port is asked last, and not at all while a reaction is pending, so a second change
        // can't start before the first has ended.
        row.reactable = actionable && !row.reactionPending && m_ports.canReactTo && m_ports.canReactTo(id);

        std::vector<GroupMention> mentions;
        // The port is asked only for records that carry a mentions field, which spares a lookup
        // for ordinary messages.
        if (message.contains("mentions") && m_ports.mentionsFor) mentions = m_ports.mentionsFor(id);
        {
            for (const GroupMention& mention : mentions) {
                row.mentions.push_back(QVariantMap{{QStringLiteral("start"), QVariant::fromValue<qint64>(mention.start)},
                                                   {QStringLiteral("end"), QVariant::fromValue<qint64>(mention.end)},
                                                   {QStringLiteral("member"), QString::fromStdString(mention.member)}});
            }
        }
        const Value& replyTo = message.get("replyTo");
        if (replyTo.isText()) {
            // Set even if the quoted message is not found, leaving quoteText empty, so the reply
            // still shows that it answered something.
            row.hasQuote = true;
            const auto quoted = quotable.find(*replyTo.text());
            if (quoted != quotable.end()) row.quoteText = quoted->second;
        }
        row.hasPoll = m_sendingAllowed && message.contains("poll");
        if (const auto card = m_pollCards.find(id); row.hasPoll && card != m_pollCards.end()) {
            // A borrowed pointer: the card in m_pollCards owns the model, which is why the cards
            // are synced before the rows are built.
            row.poll = card->second.model.get();
            row.canClosePoll = row.mine && !card->second.closed;
        }
        row.announcement = message.get("gatheringAnnouncement").isTrue();
        row.translatable = !row.mine && translating;
        if (row.translatable) row.translationSource = translationSource;
        const Value& time = message.get("time");
        // A missing or non-integer time becomes 0.
        row.time = time.isInteger() ? *time.integer() : 0;

        // An SOS reads the group's other messages for its updates: never
        // kept.
        const bool sos = message.get("sos").isTrue();
        if (!sos) {
            const auto cached = m_bubbles.find(it->get());
            // The row is compared, and was stored, before its bubble and translation are filled
            // in, so both sides hold inputs only. A new field that affects the bubble has to be
            // part of this comparison, or the old presentation would stay on screen.
            if (cached != m_bubbles.end() && cached->second.row == row) {
                cached->second.seen = pass;
                row.bubble = cached->second.bubble;
                attachTranslation(row, *it, sos);
                rows.push_back(std::move(row));
                continue;
            }
        }
        GroupBubbleInputs bubble;
        bubble.message = *it;
        // Only an SOS looks through the group's messages, for its updates.
        if (group != nullptr && sos) bubble.groupMessages = group->messages;
        bubble.mine = row.mine;
        bubble.text = row.text;
        bubble.author = row.author;
        bubble.mentions = std::move(mentions);
        // An empty quote is one no longer quotable: "Message unavailable".
        if (row.hasQuote) bubble.quote = row.quoteText;
        for (const QVariant& choice : row.reactions) {
            bubble.reactions.push_back(static_cast<PrivateReactionChoice>(choice.toInt()));
        }
        bubble.reaction = local;
        bubble.reactionPending = row.reactionPending;
        bubble.canQuote = row.quotable;
        bubble.canReact = row.reactable;
        bubble.canClosePoll = row.canClosePoll;
        bubble.announcement = row.announcement;
        bubble.translationSlot = row.translatable;
        // The time in the catalogue's own format, not the system's.
        bubble.locale = m_timeLocale;
        // A Linux desktop: the actions button, selectable text.
        bubble.desktop = true;
        const GroupBubblePresentation worked = groupBubblePresentation(bubble, m_texts);
        // The copy of the record keeps the address used as key from passing to another message.
        // The row goes in before the bubble is set, as the comparison above expects.
        if (!sos) m_bubbles[it->get()] = BubbleCache{*it, row, worked, pass};
        row.bubble = worked;
        attachTranslation(row, *it, sos);
        rows.push_back(std::move(row));
    }
    // erase() returns the next iterator, so the loop advances in exactly one of the two branches.
    for (auto cached = m_bubbles.begin(); cached != m_bubbles.end();) {
        cached = cached->second.seen == pass ? std::next(cached) : m_bubbles.erase(cached);
    }
    return rows;
}

// Needs row.bubble to be set already, as its translatable flag decides. It is called for reused
// bubbles too, because a slot must be asked for again between beginPass() and endPass() to be
// kept.
void GroupChatController::attachTranslation(GroupMessageRow& row, const GroupEntryMap& record, bool sos) const {
    // Only a text the bubble wraps in a slot gets one.
    if (!row.bubble.translatable || !m_translations) return;
    row.translation = m_translations->slotFor(m_snapshot.group, record, row.id.toStdString(), row.text, sos);
}

// Recomputes the screen from a fresh snapshot. The order matters: the flags come first because the
// card and row builders read them, then the texts, cards and attachment rows, then the rows, the
// model and the composer. changed() is emitted last so that listeners read finished state. After
// dispose() it does nothing.
void GroupChatController::refresh() {
    if (m_disposed) return;
    m_snapshot = m_ports.read ? m_ports.read() : GroupChatSnapshot{};
    // Without a matching group the rest runs on an empty list, which clears rows of a group that
    // is no longer the one this screen is for.
    if (m_snapshot.group && m_snapshot.group->id() != m_groupId) m_snapshot.group.reset();
    const bool routeCurrent = m_ports.routeCurrent && m_ports.routeCurrent();
    // Told on each pass, so the view counts as open only while the screen is resumed and its route
    // is the current one.
    if (m_ports.setGroupView) m_ports.setGroupView(m_resumed && routeCurrent);

    m_available = m_snapshot.groupsReady && m_snapshot.canCommunicate;
    GroupSendingInputs sending;
    sending.group = m_snapshot.group.get();
    sending.groupsReady = m_snapshot.groupsReady;
    sending.canCommunicate = m_snapshot.canCommunicate;
    sending.permitted = m_snapshot.permitted;
    sending.localId = m_snapshot.localId;
    m_sendingAllowed = groupSendingAllowed(sending);

    // Stands in for the messages of a missing group. Being a lasting object, it lets the
    // conditional yield a reference instead of copying the message list.
    static const std::vector<GroupEntryMap> kNone;
    const std::vector<GroupEntryMap> shown = shownGroupMessages(
        m_snapshot.group ? m_snapshot.group->messages : kNone, m_ports.filters.shows);
    pruneTexts(shown);
    m_quotable = quotableTexts(shown);
    // Both syncs run before buildRows(), which takes poll models from m_pollCards. Models no
    // longer needed are deleted later and not here, because the list model still holds last pass's
    // rows until update() below.
    syncPollCards(shown);
    syncAttachmentRows(shown);
    // The slots of the texts the rows no longer show go once the model no
    // longer hands them out.
    m_translations->beginPass();
    std::vector<GroupMessageRow> rows = buildRows(shown, m_quotable);
    m_translations->endPass();
    m_model.update(std::move(rows));
    m_announcements.update(shown, m_snapshot, m_available);

    // Reacts to a change in the number of shown messages, up or down. The jump is asked for only
    // if the list is near its newest end, so someone reading older messages keeps their place.
    if (static_cast<int>(shown.size()) != m_shownCount) {
        m_shownCount = static_cast<int>(shown.size());
        if (groupNearNewestEnd(m_listOffset)) {
            const std::weak_ptr<const int> alive = m_alive;
            // Queued, so the jump runs after this refresh has ended and the new rows were
            // announced. The screen may be gone by then, hence the test of alive before mounted().
            QMetaObject::invokeMethod(
                this,
                [this, alive] {
                    if (!alive.expired() && mounted()) Q_EMIT jumpToNewest();
                },
                Qt::QueuedConnection);
        }
    }
    // Announcements don't count here, since m_announcements handles their reading itself. Our own
    // messages are left out as well, so sending alone schedules no read.
    const bool unread = std::any_of(shown.begin(), shown.end(), [this](const GroupEntryMap& message) {
        const std::string author = groupText(*message, "author");
        return author != m_snapshot.localId && !message->get("read").isTrue() &&
               !message->get("gatheringAnnouncement").isTrue();
    });
    if (unread) scheduleRead();

    updateSuggestions();
    composerModel().setCanSend(m_sendingAllowed);
    composerModel().setSending(m_sending);
    composerModel().setAttachmentBusy(m_attaching);
    composerModel().setHasAttach(m_sendingAllowed && m_snapshot.mediaStarted && static_cast<bool>(m_ports.postFile));
    Q_EMIT changed();
}

// The two measures use different insets: compact takes the top one only, roomy the sum of top and
// bottom. The announcements get the result on each call, but changed() is emitted only when one of
// the two flags flips.
void GroupChatController::setLayout(double screenHeight, double keyboardInset, double topInset,
                                    double bottomInset) {
    const bool compact = groupChatCompact(screenHeight, keyboardInset, topInset);
    const bool roomy = groupChatRoomy(screenHeight, keyboardInset, topInset + bottomInset);
    m_announcements.setLayout(compact, roomy);
    if (compact == m_compact && roomy == m_roomy) return;
    m_compact = compact;
    m_roomy = roomy;
    Q_EMIT changed();
}

void GroupChatController::setListOffset(double offset) {
    // A negative offset means that no position is known and is stored as nullopt; 0 is a real
    // position and is kept.
    m_listOffset = offset < 0 ? std::nullopt : std::optional<double>(offset);
    // Scrolling may bring an announcement's text into view.
    m_announcements.scheduleRead();
}

// Mentions ------------------------------------------------------------------

void GroupChatController::setSuggestionRoom(double height) {
    // A height of 500 is stored as 192. One of 30 is stored as it is, but falls short of the 48
    // that updateSuggestions() asks for, so no list shows.
    m_suggestionRoom = std::clamp(height, 0.0, 192.0);
    updateSuggestions();
}

// Rebuilds the mention list from the text being typed. m_candidates is emptied first and filled
// only when the list may open, so chooseMention() finds no profile left from an earlier query.
void GroupChatController::updateSuggestions() {
    bool shows = false;
    std::vector<MentionCandidate> candidates;
    m_candidates.clear();
    const std::optional<MentionQuery> query = m_draft.draft().mentionQuery();
    // The list needs an unfinished mention, room to show it, the right to send, no post under way
    // and a screen that is resumed, visible and on the current route. A missing port counts as a
    // no.
    const bool open = query && m_sendingAllowed && m_suggestionRoom >= 48 && !m_sending && m_resumed &&
                      m_ports.contentVisible && m_ports.contentVisible() && m_ports.routeCurrent &&
                      m_ports.routeCurrent() && m_snapshot.group && m_ports.mentionableMembers;
    if (open) {
        const std::map<std::string, PeerProfile> members = m_ports.mentionableMembers();
        // In the group's member order.
        std::vector<MentionCandidate> ordered;
        for (const PeerProfile& member : m_snapshot.group->members()) {
            // Members are matched by their commitment for this group and not by name, so two
            // members with the same name remain apart. The roster gives the order, the port's
            // profile the name and the later verification.
            const std::string commitment = PrivateGroup::memberCommitment(m_groupId, member);
            const auto found = members.find(commitment);
            if (found == members.end()) continue;
            ordered.push_back({commitment, found->second.name, std::nullopt});
            m_candidates.emplace(commitment, found->second);
        }
        candidates = matchingMentionCandidates(ordered, query->query);
        shows = !candidates.empty();
        // Remembers which roster the suggestions were made from. chooseMention() refuses a pick
        // when either value has changed since.
        m_suggestionsManifest = m_snapshot.group->manifest();
        m_suggestionsSignature = m_snapshot.group->signature();
    }
    const bool was = m_showsSuggestions;
    m_showsSuggestions = shows;
    // Copied into the closure below, so the model can ask about a member later without reaching
    // into m_candidates, which the next call clears.
    const auto profiles = m_candidates;
    const auto verified = m_ports.verified;
    m_suggestions.setCandidates(shows ? candidates : std::vector<MentionCandidate>{},
                                [profiles, verified](const std::string& member) {
                                    const auto found = profiles.find(member);
                                    return verified && found != profiles.end() && verified(found->second);
                                },
                                m_texts);
    if (was != shows) Q_EMIT suggestionsChanged();
}

// Turns a picked suggestion into a mention in the draft. The roster, the profile and the query are
// all looked up again, because the text or the group may have changed between showing the list and
// the tap; a mismatch drops the pick silently.
void GroupChatController::chooseMention(const QString& member) {
    if (!mounted() || !m_ports.captureMentionSelection) return;
    const GroupChatSnapshot present = m_ports.read();
    if (!present.group || present.group->manifest() != m_suggestionsManifest ||
        present.group->signature() != m_suggestionsSignature) {
        return;
    }
    const std::string commitment = member.toStdString();
    const auto profile = m_candidates.find(commitment);
    if (profile == m_candidates.end()) return;
    const std::optional<Check> selection = m_ports.captureMentionSelection(commitment);
    if (!selection) return;
    const std::optional<MentionQuery> query = m_draft.draft().mentionQuery();
    if (!query) return;
    const Check visible = m_ports.captureVisible ? m_ports.captureVisible() : Check([] { return false; });
    const std::weak_ptr<const int> alive = m_alive;
    const Check selected = *selection;
    // Travels with the mention, so it can run long after this function returned. It tests alive
    // before touching the object, then asks for the same visible content, the current route and
    // the selection captured at the tap.
    Check current = [this, alive, visible, selected] {
        if (alive.expired() || !mounted() || !m_resumed || !visible || !visible()) return false;
        if (!m_ports.routeCurrent || !m_ports.routeCurrent()) return false;
        return m_ports.read().groupsReady && selected && selected();
    };
    // The draft may refuse the choice; focus and tap feedback come only when it took it.
    if (m_draft.choose(*query, profile->second.name, commitment, std::move(current))) {
        Q_EMIT composerModel().focusRequested();
        if (m_ports.tapFeedback) m_ports.tapFeedback();
    }
}

// Reading ------------------------------------------------------------------

void GroupChatController::scheduleRead() {
    // Merges requests: three refreshes before the event loop runs again lead to one queued read.
    if (m_readScheduled) return;
    m_readScheduled = true;
    const std::weak_ptr<const int> alive = m_alive;
    QMetaObject::invokeMethod(
        this,
        [this, alive] {
            if (alive.expired()) return;
            // Cleared before readNow(), so a refresh caused by the read can schedule the next one.
            m_readScheduled = false;
            if (mounted()) readNow();
        },
        Qt::QueuedConnection);
}

// Marks the group read only while it is really on screen: resumed, content visible and route
// current. m_reading keeps a second read from starting while one is under way.
void GroupChatController::readNow() {
    if (m_reading || !m_resumed) return;
    if (!m_ports.contentVisible || !m_ports.contentVisible()) return;
    if (!m_ports.routeCurrent || !m_ports.routeCurrent() || !m_ports.readGroup) return;
    m_reading = true;
    // Captured at the start and handed to the port, so the visibility that justified the read can
    // be tested again while it runs.
    Check guard = m_ports.captureVisible ? m_ports.captureVisible() : Check([] { return false; });
    Q_EMIT changed();
    m_tasks.start([this, guard] { return readSteps(guard); }, "Group read");
}

QCoro::Task<void> GroupChatController::readSteps(Check guard) {
    const std::weak_ptr<const int> alive = m_alive;
    try {
        // The mark runs on when the screen goes; only this wait ends.
        auto reading = withCancellation(m_tasks.token(), m_ports.readGroup(std::move(guard)));
        co_await reading;
    } catch (...) {
        if (alive.expired()) co_return;
        qDebug() << "Marking the group read failed:" << describeException(std::current_exception()).c_str();
    }
    // Success and failure both arrive here. Were m_reading left set after an error, readNow()
    // would return early from then on.
    if (alive.expired()) co_return;
    m_reading = false;
    Q_EMIT changed();
}

// Lifecycle -----------------------------------------------------------------

void GroupChatController::setResumed(bool resumed) {
    if (!resumed) ++m_pauseGeneration;
    // Set before refresh(), which reads it for the group view and the suggestions. A pause takes
    // the short way out: the view is reported closed and nothing is rebuilt.
    m_resumed = resumed;
    if (!resumed || !mounted()) {
        if (m_ports.setGroupView) m_ports.setGroupView(false);
        return;
    }
    refresh();
    // After the frame, with the read the refresh may have scheduled.
    scheduleRead();
    m_announcements.scheduleRead();
}

void GroupChatController::contentVisibilityChanged() {
    // A quote is tied to the visibility captured when it was chosen. Once that Check fails the
    // quote is dropped, so content hidden in between can't be quoted afterwards without choosing
    // it again.
    const bool quoteLost = m_quote && m_quote->current && !m_quote->current();
    if (!mounted()) return;
    if (quoteLost) {
        setQuote(std::nullopt);
        refresh();
    } else if (m_draft.hasQuery()) {
        Q_EMIT changed();
    }
    if (!m_ports.contentVisible || !m_ports.contentVisible()) return;
    m_announcements.scheduleRead();
    // Captured now and tested in the queued call, so content that is hidden again before the event
    // loop gets there is not marked read.
    Check guard = m_ports.captureVisible ? m_ports.captureVisible() : Check([] { return false; });
    const std::weak_ptr<const int> alive = m_alive;
    QMetaObject::invokeMethod(
        this,
        [this, alive, guard] {
            if (!alive.expired() && mounted() && guard && guard()) readNow();
        },
        Qt::QueuedConnection);
}

// Quotes ---------------------------------------------------------------------

void GroupChatController::setQuote(std::optional<Quote> quote) {
    // Clearing counts as a change too. A quote chosen as number 3, cleared as 4 and chosen again
    // as 5 is a new one even with the same id, so a send that began at 3 neither admits with it
    // nor clears it.
    ++m_quoteGeneration;
    if (quote) quote->generation = m_quoteGeneration;
    m_quote = std::move(quote);
}

bool GroupChatController::quotableNow(const PrivateGroup& group, const std::string& messageId) const {
    const ValueMap* message = findMessage(group, messageId);
    return message != nullptr && groupMessageQuotable(*message, m_ports.read().nowMs, m_ports.filters);
}

void GroupChatController::chooseQuote(const QString& messageId) {
    if (!mounted() || !m_resumed) return;
    if (!m_ports.contentVisible || !m_ports.contentVisible() || !m_ports.routeCurrent || !m_ports.routeCurrent()) {
        return;
    }
    const GroupChatSnapshot present = m_ports.read();
    const PrivateGroup* group = present.group.get();
    // The message was picked from the rows of m_snapshot. If the epoch has moved on since, the
    // pick belongs to an earlier state of the group and is ignored.
    if (group == nullptr || !m_snapshot.group || group->epoch() != m_snapshot.group->epoch()) return;
    if (!group->accepted || !present.permitted) return;
    const std::string id = messageId.toStdString();
    const ValueMap* message = findMessage(*group, id);
    if (message == nullptr || !groupMessageQuotable(*message, present.nowMs, m_ports.filters)) return;
    Quote quote;
    quote.id = id;
    quote.epoch = group->epoch();
    // Kept with the quote; contentVisibilityChanged() and canAdmit() ask it later whether the
    // quote still holds.
    quote.current = m_ports.captureVisible ? m_ports.captureVisible() : Check([] { return false; });
    setQuote(std::move(quote));
    refresh();
    if (m_ports.tapFeedback) m_ports.tapFeedback();
}

void GroupChatController::clearQuote() {
    if (!m_quote) return;
    setQuote(std::nullopt);
    refresh();
}

// Sending ----------------------------------------------------------------------

void GroupChatController::send() {
    // Text of spaces alone is not sent. The test of m_sending stops a second press from posting
    // the same text again.
    if (m_sending || !mounted() || composerModel().text().trimmed().isEmpty()) return;
    m_tasks.start([this] { return sendSteps(); }, "Group post");
}

// Posts the composer's text. The text, quote and mentions are captured before the first wait, and
// the closures compare the live draft with them later. The composer is emptied only after the post
// succeeded, so a failed one leaves the text in place to try again.
QCoro::Task<void> GroupChatController::sendSteps() {
    const std::weak_ptr<const int> alive = m_alive;
    const QString captured = composerModel().text();
    const std::optional<Quote> quote = m_quote;
    const int quoteGeneration = m_quoteGeneration;
    const std::vector<GroupMention> mentions = m_draft.draft().mentionsInTrimmedText();
    const Check visible = m_ports.captureVisible ? m_ports.captureVisible() : Check([] { return false; });

    // Compares the raw text, not the trimmed one that is sent. If "hi" is being posted and the
    // user has typed on to "hi!", the drafts differ and the new text survives the clearing below.
    auto sameDraft = [this, alive, captured, quoteGeneration] {
        return !alive.expired() && mounted() && composerModel().text() == captured && m_quoteGeneration == quoteGeneration;
    };
    // Handed to the port with the request, so it can be asked again later in the posting. It
    // requires an unchanged draft and permission; mentions add the captured visibility and equal
    // ranges, and a quote adds the same group and epoch and a message that may still be quoted.
    auto canAdmit = [this, alive, sameDraft, quote, mentions, visible]() -> bool {
        if (!sameDraft()) return false;
        if (!m_resumed || !m_ports.routeCurrent || !m_ports.routeCurrent()) return false;
        const GroupChatSnapshot present = m_ports.read();
        if (!present.permitted) return false;
        if (!mentions.empty()) {
            if (!visible || !visible()) return false;
            if (!sameMentions(m_draft.draft().mentionsInTrimmedText(), mentions)) return false;
        }
        if (!quote) return true;
        if (!quote->current || !quote->current()) return false;
        const PrivateGroup* group = present.group.get();
        if (group == nullptr || group->id() != m_groupId || group->epoch() != quote->epoch || !group->accepted) {
            return false;
        }
        const ValueMap* message = findMessage(*group, quote->id);
        return message != nullptr &&
               groupMessageQuotable(*message, present.nowMs, m_ports.filters);
    };

    // Tested before m_sending is set, so a stale quote gives its message at once and leaves the
    // composer usable, with the text still in it.
    if (quote && !canAdmit()) {
        if (m_ports.message) m_ports.message(m_texts.error(), m_texts.quotedMessageUnavailable());
        co_return;
    }
    // Set before the wait so that send() and express() return early meanwhile; refresh() passes it
    // on to the composer.
    m_sending = true;
    refresh();

    GroupPostRequest request;
    request.groupId = m_groupId;
    request.text = captured.trimmed().toStdString();
    if (quote) {
        request.expectedEpoch = quote->epoch;
        request.replyTo = quote->id;
    }
    request.mentions = mentions;
    // Without a quote or a mention nothing on screen can void the post.
    if (quote || !mentions.empty()) request.canAdmit = canAdmit;
    try {
        auto posting = m_ports.post(std::move(request));
        co_await posting;
        // Runs before the final refresh(), which then shows the empty composer without the quote.
        if (!alive.expired() && sameDraft()) {
            composerModel().setText(QString());
            setQuote(std::nullopt);
        }
    } catch (...) {
        if (alive.expired()) co_return;
        qDebug() << "Group post failed:" << describeException(std::current_exception()).c_str();
        if (mounted() && m_ports.showError) m_ports.showError();
    }
    if (alive.expired() || !mounted()) co_return;
    m_sending = false;
    refresh();
}

void GroupChatController::express() {
    if (m_sending || !mounted() || !m_ports.pickExpress) return;
    m_tasks.start([this] { return expressSteps(); }, "Group express post");
}

// Picks a ready-made message and posts it without touching the composer's text or quote. m_sending
// is set only after a choice was made, so a cancelled picker changes nothing.
QCoro::Task<void> GroupChatController::expressSteps() {
    const std::weak_ptr<const int> alive = m_alive;
    const GroupChatSnapshot present = m_ports.read();
    if (!present.group || present.group->id() != m_groupId || !present.permitted) co_return;
    // Taken before the picker opens and sent as expectedEpoch, so the post is tied to the group as
    // it was when the user began choosing.
    const std::int64_t epoch = present.group->epoch();
    auto picking = m_ports.pickExpress(QString::fromStdString(present.group->name()));
    const std::optional<ExpressMessage> chosen = co_await picking;
    if (!chosen || alive.expired() || !mounted()) co_return;
    m_sending = true;
    refresh();
    GroupPostRequest request;
    request.groupId = m_groupId;
    // The request carries the text in the sender's language next to the code. displayText() uses
    // the code where it is present, so a reader sees the message in their own language.
    request.text = LocalizedExpressMessage::text(*chosen, m_texts).toStdString();
    request.expectedEpoch = epoch;
    request.express = expressMessageCode(*chosen);
    try {
        auto posting = m_ports.post(std::move(request));
        co_await posting;
    } catch (...) {
        if (alive.expired()) co_return;
        qDebug() << "Group express post failed:" << describeException(std::current_exception()).c_str();
        if (mounted() && m_ports.showError) m_ports.showError();
    }
    if (alive.expired() || !mounted()) co_return;
    m_sending = false;
    refresh();
}

void GroupChatController::attach() {
    if (m_attaching || !mounted() || !m_ports.pickFile || !m_ports.postFile) return;
    // Set before the picker opens, so one flag covers both choosing and posting, and a second
    // attach() during either returns early.
    m_attaching = true;
    refresh();
    m_tasks.start([this] { return attachSteps(); }, "Group attachment");
}

QCoro::Task<void> GroupChatController::attachSteps() {
    const std::weak_ptr<const int> alive = m_alive;
    try {
        auto picking = m_ports.pickFile();
        const std::optional<GroupPickedFile> file = co_await picking;
        if (alive.expired()) co_return;
        if (file && mounted()) {
            // Only larger files are refused; one of exactly kGroupAttachmentMaxBytes is posted.
            if (file->size > kGroupAttachmentMaxBytes) {
                if (m_ports.attachmentProblem) m_ports.attachmentProblem(m_texts.fileTooLarge());
            } else {
                // Lets the port ask during the posting whether the screen is still resumed and on
                // the current route.
                Check current = [this, alive] {
                    return !alive.expired() && mounted() && m_resumed && m_ports.routeCurrent &&
                           m_ports.routeCurrent();
                };
                auto posting = m_ports.postFile(*file, std::move(current));
                co_await posting;
            }
        }
    } catch (const FastRouteRequiredException& error) {
        if (!alive.expired() && mounted() && m_ports.attachmentLimit) m_ports.attachmentLimit(error.sizeLimit());
    } catch (const ImagePreparationException&) {
        if (!alive.expired() && mounted() && m_ports.imagePreparation) m_ports.imagePreparation();
    } catch (...) {
        if (alive.expired()) co_return;
        qDebug() << "Group attachment failed:" << describeException(std::current_exception()).c_str();
        if (mounted() && m_ports.attachmentProblem) m_ports.attachmentProblem(m_texts.attachmentUnavailable());
    }
    if (alive.expired() || !mounted()) co_return;
    // Reached after a cancelled picker, a file that is too large, an error and a success alike, so
    // the attach button comes back in each case.
    m_attaching = false;
    refresh();
}

// Reactions ----------------------------------------------------------------------

GroupChatController::Check GroupChatController::reactionCheck(std::string messageId) {
    const std::weak_ptr<const int> alive = m_alive;
    const Check visible = m_ports.captureVisible ? m_ports.captureVisible() : Check([] { return false; });
    // Fixes the roster the user saw. The closure compares it with a fresh snapshot, so a reaction
    // made under one roster is not applied under another.
    const std::string manifest = m_snapshot.group ? m_snapshot.group->manifest() : std::string();
    // Used three times: by react() before it starts, by the port during the work and by
    // reactSteps() to decide whether a failure is still worth reporting.
    return [this, alive, visible, manifest, messageId] {
        if (alive.expired() || !mounted() || !m_resumed) return false;
        if (!visible || !visible() || !m_ports.routeCurrent || !m_ports.routeCurrent()) return false;
        const GroupChatSnapshot present = m_ports.read();
        if (!present.groupsReady || !present.group || present.group->manifest() != manifest) return false;
        if (!present.group->accepted || !present.permitted) return false;
        const ValueMap* message = findMessage(*present.group, messageId);
        return message != nullptr &&
               groupMessageQuotable(*message, present.nowMs, m_ports.filters);
    };
}

void GroupChatController::react(const QString& messageId, int choice) {
    if (!mounted() || !m_snapshot.group || !m_ports.react) return;
    const std::string id = messageId.toStdString();
    const auto row = m_model.indexOf(messageId);
    std::optional<PrivateReactionChoice> wanted;
    // A choice outside the range, such as -1, leaves wanted empty, which is a withdrawal.
    if (choice >= 0 && choice <= static_cast<int>(PrivateReactionChoice::thanks)) {
        wanted = static_cast<PrivateReactionChoice>(choice);
    }
    // Picking the present choice again withdraws it.
    if (row && wanted && m_model.rowAt(*row).reaction == choice) wanted.reset();
    Check current = reactionCheck(id);
    if (!current() || m_pendingReactions.count(id) != 0) return;
    // current() has just confirmed that a read returns a group, so the result is dereferenced
    // without another test. The order of these two lines must stay.
    const std::int64_t epoch = m_ports.read().group->epoch();
    // Entered before refresh(), so the row shows the wanted choice at once and blocks further
    // reactions until reactSteps() removes the entry.
    m_pendingReactions[id] = PendingReaction{epoch, wanted};
    refresh();
    if (m_ports.tapFeedback) m_ports.tapFeedback();
    m_tasks.start([this, id, wanted, current, epoch] { return reactSteps(id, wanted, current, epoch); },
                  "Group reaction");
}

// Bubbles and polls -----------------------------------------------------------

namespace {

// A task that is already finished, returned for a refused vote so that the caller has something to
// await in each case.
QCoro::Task<void> noVote() { co_return; }

}  // namespace

// Matches the poll cards to the shown messages. A card is kept by message id and bound again to
// the new view, so its model object stays the same across refreshes. Without the right to send or
// a port no card is kept, in step with hasPoll in buildRows().
void GroupChatController::syncPollCards(const std::vector<GroupEntryMap>& shown) {
    std::map<std::string, PollCard> kept;
    if (m_sendingAllowed && m_ports.pollFor) {
        for (const GroupEntryMap& entry : shown) {
            if (!entry || !entry->contains("poll")) continue;
            const std::string id = groupText(*entry, "id");
            const std::optional<GroupPollView> view = m_ports.pollFor(id);
            if (!view) continue;
            PollCard card;
            // Moving the card out leaves a null model in the old map, so the clean-up loop below
            // doesn't touch a model that lives on.
            if (auto found = m_pollCards.find(id); found != m_pollCards.end()) card = std::move(found->second);
            if (!card.model) card.model = std::make_unique<GroupPollCardModel>();
            card.closed = view->closed;
            std::map<std::string, std::uint64_t> votes;
            for (const auto& [member, mask] : view->votes) {
                // Members with an empty mask have not voted and are left out: masks of 1 for one
                // member and 0 for another give a single entry.
                if (mask > 0) votes.emplace(member, static_cast<std::uint64_t>(mask));
            }
            const QString messageId = QString::fromStdString(id);
            const std::weak_ptr<const int> alive = m_alive;
            // Captures the id and not the row, since the rows are replaced by each refresh. The
            // row is looked up when the vote is cast, and a vanished message or poll gives a task
            // that does nothing.
            GroupPollCardModel::Vote vote = [this, alive, messageId](int option) -> QCoro::Task<void> {
                if (alive.expired() || !mounted() || option < 0 || !m_ports.vote) return noVote();
                const GroupMessageRow* row = shownRow(messageId);
                if (row == nullptr || !row->hasPoll) return noVote();
                return m_ports.vote(row->record, static_cast<std::size_t>(option));
            };
            std::function<void(int)> voters = [this, alive, messageId](int option) {
                if (!alive.expired()) showPollVoters(messageId, option);
            };
            card.model->bind(QString::fromStdString(groupText(*entry, "text")), view->poll, view->closed,
                             std::move(votes), m_snapshot.localId, std::move(vote), std::move(voters), m_texts);
            kept.emplace(id, std::move(card));
        }
    }
    // The cards of rows that no longer show a poll go once their delegates
    // were told: the row's poll role is cleared by this same update.
    for (auto& [id, card] : m_pollCards) {
        // release() ends this map's ownership and deleteLater() takes over, so the object lives
        // until control is back in the event loop.
        if (kept.count(id) == 0 && card.model) card.model.release()->deleteLater();
    }
    m_pollCards = std::move(kept);
}

// Keeps one row model per message with a readable attachment, reusing it by id as the poll cards
// do. A port that returns null leaves the message without a row.
void GroupChatController::syncAttachmentRows(const std::vector<GroupEntryMap>& shown) {
    std::map<std::string, std::unique_ptr<GroupAttachmentRowModel>> kept;
    if (m_ports.makeAttachmentRow) {
        for (const GroupEntryMap& entry : shown) {
            const Value* held = entry ? entry->find("attachment") : nullptr;
            if (held == nullptr || held->map() == nullptr) continue;
            // A descriptor that does not parse shows as a text message.
            std::optional<GroupAttachment> attachment;
            try {
                attachment = GroupAttachment::fromJson(*held->map());
            } catch (const std::exception&) {
                continue;
            }
            const std::string id = groupText(*entry, "id");
            std::unique_ptr<GroupAttachmentRowModel> row;
            if (auto found = m_attachmentRows.find(id); found != m_attachmentRows.end()) row = std::move(found->second);
            if (!row) {
                row = m_ports.makeAttachmentRow();
                if (!row) continue;
                // Handed to QML by attachmentRow(): an object a method
                // returns would otherwise become the QML engine's to
                // collect, and this map deletes it too.
                QQmlEngine::setObjectOwnership(row.get(), QQmlEngine::CppOwnership);
            }
            const std::string author = groupText(*entry, "author");
            // Called for reused models as well, so a changed descriptor under the same id reaches
            // the existing object.
            row->setPost(m_groupId, id, *attachment, !author.empty() && author == m_snapshot.localId);
            kept.emplace(id, std::move(row));
        }
    }
    // As the poll cards: rows that went are deleted after their delegates.
    for (auto& [id, row] : m_attachmentRows) {
        if (row) row.release()->deleteLater();
    }
    m_attachmentRows = std::move(kept);
}

// Null for a message without an attachment row. The object stays owned by the map and may go with
// a later refresh().
QObject* GroupChatController::attachmentRow(const QString& messageId) const {
    const auto found = m_attachmentRows.find(messageId.toStdString());
    return found != m_attachmentRows.end() ? found->second.get() : nullptr;
}

// Points into the model's rows, so it holds only until the next update. Callbacks therefore keep
// the message id and ask again here.
const GroupMessageRow* GroupChatController::shownRow(const QString& messageId) const {
    const std::optional<int> at = m_model.indexOf(messageId);
    return at ? &m_model.rowAt(*at) : nullptr;
}

// Opens the actions for one bubble. Only the actions the bubble permits get a callback, and these
// go through react(), chooseQuote() and closePoll(), which test the state again because the menu
// may stay open while the group changes.
void GroupChatController::messageActions(const QString& messageId) {
    if (!mounted() || !m_resumed || !m_ports.bubbleActions) return;
    const GroupMessageRow* row = shownRow(messageId);
    if (row == nullptr) return;
    const std::weak_ptr<const int> alive = m_alive;
    GroupBubbleMenuPorts own;
    own.shown = [this, alive, messageId] { return !alive.expired() && mounted() && shownRow(messageId) != nullptr; };
    if (row->bubble.canReact) {
        own.react = [this, alive, messageId](PrivateReactionChoice choice) {
            if (!alive.expired()) react(messageId, static_cast<int>(choice));
        };
    }
    if (row->bubble.canQuote) {
        own.quote = [this, alive, messageId] {
            if (!alive.expired()) chooseQuote(messageId);
        };
    }
    if (row->bubble.canClosePoll) {
        own.closePoll = [this, alive, messageId] {
            if (!alive.expired()) closePoll(messageId);
        };
    }
    if (row->bubble.translatable && m_translations) {
        // A QPointer turns null when the controller is deleted, so the closures can outlive the
        // slot and then simply offer no translation.
        const QPointer<MessageTranslationController> slot = m_translations->existing(messageId.toStdString());
        if (slot) {
            own.canTranslate = [slot] { return slot && slot->canTranslate(); };
            own.chooseTranslationSource = [slot] {
                if (slot) slot->chooseSource();
            };
        }
    }
    m_ports.bubbleActions(row->bubble, row->record, std::move(own));
}

void GroupChatController::voteInPoll(const QString& messageId, int option) {
    const auto card = m_pollCards.find(messageId.toStdString());
    if (!mounted() || card == m_pollCards.end() || !card->second.model) return;
    card->second.model->vote(option);
}

void GroupChatController::showPollVoters(const QString& messageId, int option) {
    if (!mounted() || !m_resumed || option < 0 || !m_ports.showPollVoters) return;
    const GroupMessageRow* row = shownRow(messageId);
    if (row == nullptr || !row->hasPoll) return;
    m_ports.showPollVoters(row->record, static_cast<std::size_t>(option));
}

void GroupChatController::closePoll(const QString& messageId) {
    if (!mounted() || !m_resumed || !m_ports.closePoll) return;
    const GroupMessageRow* row = shownRow(messageId);
    if (row == nullptr || !row->canClosePoll) return;
    m_ports.closePoll(row->record);
}

// Carries out one reaction that react() has already entered as pending. The row shows the wanted
// choice during the wait and goes back to the stored state after a failure.
QCoro::Task<void> GroupChatController::reactSteps(std::string messageId, std::optional<PrivateReactionChoice> choice,
                                                  Check current, std::int64_t epoch) {
    const std::weak_ptr<const int> alive = m_alive;
    try {
        auto reacting = m_ports.react(messageId, choice, current, epoch);
        co_await reacting;
    } catch (...) {
        if (alive.expired()) co_return;
        qDebug() << "Group reaction failed:" << describeException(std::current_exception()).c_str();
        // A failure is announced only while the reaction would still apply; after a pause or a
        // roster change the user is not bothered with it.
        if (mounted() && current() && m_ports.reactionFailed) m_ports.reactionFailed();
    }
    if (alive.expired() || !mounted()) co_return;
    // Removed after success and failure alike, since react() refuses a message whose id is still
    // in the map. refresh() then builds the row from the stored reactions.
    m_pendingReactions.erase(messageId);
    refresh();
}

// Menu, leaving, meeting point ------------------------------------------------------

void GroupChatController::choose(const QString& value) {
    if (!mounted()) return;
    bool offered = false;
    // The menu is built anew and the value must be in it, so an entry that was offered earlier but
    // no longer applies is ignored. Members are included because they may be offered elsewhere
    // than in this menu.
    for (const QVariant& each : menu(true)) {
        if (each.toMap().value(QStringLiteral("value")).toString() == value) offered = true;
    }
    if (!offered) return;
    // Leaving and the meeting point run here, and the translation entry does so when its
    // preferences exist. Other values, and translation without preferences, go to the open port.
    if (value == QLatin1String("leave")) {
        leave();
    } else if (value == QLatin1String("translation") && m_translations->hasPreferences()) {
        m_translations->change();
    } else if (value == QLatin1String("meeting")) {
        m_tasks.start([this] { return meetingSteps(); }, "Group meeting point");
    } else if (m_ports.open) {
        m_ports.open(value);
    }
}

// Tests the same condition that shows the button, since a tap can arrive after the state has
// changed. The three functions below follow the same rule.
void GroupChatController::rescan() {
    if (showsRescan() && m_ports.open) m_ports.open(QStringLiteral("gatheringJoin"));
}

void GroupChatController::showCode() {
    if (showsCodeButton() && m_ports.open) m_ports.open(QStringLiteral("gatheringCode"));
}

void GroupChatController::openLiveVideo() {
    if (showsLiveVideo() && m_ports.open) m_ports.open(QStringLiteral("liveVideo"));
}

void GroupChatController::openMembers() {
    if (hasGroup() && m_ports.open) m_ports.open(QStringLiteral("members"));
}

void GroupChatController::leave() {
    if (!mounted() || !m_ports.confirm || !m_ports.leave) return;
    m_tasks.start([this] { return leaveSteps(); }, "Group leave");
}

// Asks first, then leaves. The screen closes only after the port succeeded; after an error it
// stays open with the message, so the user can try again.
QCoro::Task<void> GroupChatController::leaveSteps() {
    const std::weak_ptr<const int> alive = m_alive;
    auto asking = m_ports.confirm(m_texts.groupLeave(), m_texts.groupLeaveNotice());
    const bool confirmed = co_await asking;
    if (!confirmed || alive.expired() || !mounted()) co_return;
    try {
        auto leaving = m_ports.leave();
        co_await leaving;
        if (!alive.expired() && mounted() && m_ports.close) m_ports.close();
    } catch (...) {
        if (alive.expired()) co_return;
        qDebug() << "Leaving the group failed:" << describeException(std::current_exception()).c_str();
        if (mounted() && m_ports.showError) m_ports.showError();
    }
}

// Builds the list of recipients, lets the user choose a place and posts it. The dialog can stay
// open for long, so restrictions, group and epoch are tested both before it and after it.
QCoro::Task<void> GroupChatController::meetingSteps() {
    const std::weak_ptr<const int> alive = m_alive;
    GroupChatSnapshot present = m_ports.read();
    if (present.contactsRestricted || !m_ports.meetingPoint) co_return;
    if (!present.group || present.group->id() != m_groupId) co_return;
    const std::int64_t epoch = present.group->epoch();
    QStringList recipients;
    for (const PeerProfile& member : present.group->members()) {
        const auto& joined = present.group->joined;
        // Leaves out ourselves and members who have not joined; blacklisted ones follow below. Of
        // four members, with A being us, B joined, C not joined and D joined but blacklisted, only
        // B is named.
        if (member.id == present.localId || std::find(joined.begin(), joined.end(), member.id) == joined.end()) {
            continue;
        }
        if (m_ports.filters.blacklisted && m_ports.filters.blacklisted(member.id)) continue;
        recipients << QString::fromStdString(isolatedNickname(member.name));
    }
    auto asking = m_ports.meetingPoint(recipients.join(QStringLiteral(", ")));
    const std::optional<GroupMeetingPointDraft> point = co_await asking;
    if (!point || alive.expired() || !mounted()) co_return;
    present = m_ports.read();
    if (present.contactsRestricted) co_return;
    // The recipients shown in the dialog belong to the earlier epoch. If it changed meanwhile, an
    // error is shown instead of posting to a group the user did not confirm.
    if (!present.group || present.group->id() != m_groupId || present.group->epoch() != epoch) {
        if (m_ports.showError) m_ports.showError();
        co_return;
    }
    GroupPostRequest request;
    request.groupId = m_groupId;
    request.text = point->wireText;
    // Repeats the epoch for the port, because the group can still change between the test above
    // and the actual posting.
    request.expectedEpoch = epoch;
    request.meetingPoint = true;
    request.location = point->location;
    try {
        auto posting = m_ports.post(std::move(request));
        co_await posting;
    } catch (...) {
        if (alive.expired()) co_return;
        qDebug() << "Group meeting point failed:" << describeException(std::current_exception()).c_str();
        if (mounted() && m_ports.showError) m_ports.showError();
    }
}

}  // namespace ulvox
