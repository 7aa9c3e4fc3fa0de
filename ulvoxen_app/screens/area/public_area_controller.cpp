/*
 * Turns the transport's area posts into display rows and runs what the user does with them:
 * sending, replying, muting, blocking, updating, and opening further screens. attach() takes
 * whatever services exist. From then on, notifiers, the transport's watch and a timer lead to
 * refresh(), which rebuilds the rows and signals the page when something it shows has changed.
 * Sending goes through sendWith(), an optional confirm() question and publish(), with m_busy held
 * throughout so that a second send or a change of reach is refused. Waiting work runs in m_tasks
 * and is cancelled through its token.
 */
#include "ulvoxen_app/screens/area/public_area_controller.h"

#include <algorithm>
#include <vector>

#include <QClipboard>
#include <QCoreApplication>
#include <QCoroTask>
#include <QDateTime>
#include <QGuiApplication>
#include <QLocale>
#include <QPointer>
#include <QUrl>

#include "ulvox_async/timeouts.h"
#include "ulvox_async/timer_factory.h"
#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/contact_book/contacts/community_policy_service.h"
#include "ulvoxen_app/contact_book/contacts/contact_access_service.h"
#include "ulvoxen_app/contact_book/login/login_controller.h"
#include "ulvoxen_app/devices/devices_controller.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/kernel/app_ui.h"
#include "ulvoxen_app/screens/area/area_ports.h"
#include "ulvoxen_app/screens/area/area_rules.h"
#include "ulvoxen_app/screens/kit/app_graph.h"
#include "ulvoxen_app/screens/kit/navigator.h"
#include "ulvoxen_app/screens/kit/screens_root.h"
#include "ulvoxen_app/screens/live_video/live_video_screen.h"
#include "ulvoxen_app/screens/messages/conversation_ports.h"
#include "ulvoxen_app/screens/people/pairing_dialog.h"
#include "ulvoxen_app/screens/bubbles/message_translation_controller.h"
#include "ulvoxen_app/screens/bubbles/sos_end.h"
#include "ulvoxen_app/screens/conversation/express_picker.h"
#include "ulvoxen_app/screens/safety/aid_composer_controller.h"
#include "ulvoxen_app/screens/safety/author_update_flow.h"
#include "ulvoxen_app/screens/safety/sos_dialog_flow.h"
#include "ulvoxen_app/utils/express_labels.h"
#include "ulvoxen_app/screens/area/public_talkie_page.h"
#include "ulvoxen_app/screens/area/public_voice_preview_page.h"
#include "ulvoxen_app/talkie/public_talkie_room.h"

namespace ulvox {

namespace {

QString q(const std::string& text) { return QString::fromStdString(text); }

// The transport's refusal when the page is gone before the composer's
// publication could start.
constexpr const char* kPublicPostingUnavailable = "Public posting unavailable";

// Direction isolates around a name that may be written right to left.
QString isolated(const QString& name) { return QChar(0x2068) + name + QChar(0x2069); }

// Reads the count as time since 1970 in UTC, so ProtocolTime has to use that epoch. Anything finer
// than a millisecond is cut off: 1,500.7 ms becomes 1,500.
QDateTime localTime(ProtocolTime time) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
    return QDateTime::fromMSecsSinceEpoch(ms).toLocalTime();
}

// These keys go into each row's menu and come back as the entry argument of act(), which compares
// the same literals. A key changed in one place only would make its menu entry do nothing.
QString entryKey(area_rules::MenuEntry entry) {
    switch (entry) {
    case area_rules::MenuEntry::update: return QStringLiteral("update");
    case area_rules::MenuEntry::copy: return QStringLiteral("copy");
    case area_rules::MenuEntry::translation: return QStringLiteral("translation");
    case area_rules::MenuEntry::report: return QStringLiteral("report");
    case area_rules::MenuEntry::mute: return QStringLiteral("mute");
    case area_rules::MenuEntry::block: return QStringLiteral("block");
    }
    // Reached only by a value outside the enumeration. The empty key matches no branch of act().
    return {};
}

}  // namespace

// The timer is only configured here. It starts once the page is both attached and active,
// whichever comes second.
PublicAreaController::PublicAreaController(QObject* parent) : QObject(parent) {
    m_refresh.setInterval(kRefreshIntervalMs);
    connect(&m_refresh, &QTimer::timeout, this, &PublicAreaController::refresh);
}

PublicAreaController::~PublicAreaController() = default;

// An attach() made by hand beforehand wins, so the services are not looked up and watched twice.
void PublicAreaController::componentComplete() {
    if (m_attached) return;
    if (AppServices* services = AppGraph::of(this)) attach(*services);
}

// Each service is optional, and a missing one leaves its pointer null for the methods to check.
// The order matters: refresh() builds rows only when m_texts is set, and takes each post's
// translation from m_translations, so both have to be in place before it runs.
void PublicAreaController::attach(AppServices& services) {
    m_attached = true;
    m_services = &services;
    if (services.contains<AreaScreensTransport>()) m_area = services.read<AreaScreensTransport>();
    if (services.contains<CommunityPolicyService>()) m_policy = services.read<CommunityPolicyService>();
    if (services.contains<ContactAccessService>()) m_contactAccess = services.read<ContactAccessService>();
    if (services.contains<LoginController>()) m_login = services.read<LoginController>();
    if (services.contains<AppUi>()) m_ui = services.read<AppUi>();
    if (services.contains<DevicesController>()) m_devices = services.read<DevicesController>();
    if (services.contains<ConversationScreens>()) m_conversations = services.read<ConversationScreens>();
    if (services.contains<PublicVoiceArea>()) m_voice = services.read<PublicVoiceArea>();
    m_texts = graphTexts(services);
    // The app binds the registry's translation; a graph may hold its own.
    std::shared_ptr<ConversationTranslationPort> translation =
        services.contains<ConversationTranslationPort>() ? services.read<ConversationTranslationPort>()
                                                         : registryAreaTranslation(services);
    // What the post's menu offers follows its slot (a language pack found,
    // a route lost).
    m_translations = std::make_unique<ConversationTranslationSlots>(
        areaTranslationKey(), std::move(translation), [this] { scheduleRefresh(); }, TranslationSlotChanges::followed);
    m_translations->load();
    watch();
    refresh();
    // The texts arrived with the services.
    Q_EMIT changed();
    // setActive() may have come before the services. It then only stored the flag, so the timer it
    // would have started is started here.
    if (m_active) m_refresh.start();
}

// Before attach() only the flag is kept. Becoming active reads the posts at once, which also
// catches up on changes that scheduleRefresh() dropped while the page was inactive.
void PublicAreaController::setActive(bool active) {
    if (m_active == active) return;
    m_active = active;
    if (!m_attached) return;
    if (m_active) {
        refresh();
        m_refresh.start();
    } else {
        m_refresh.stop();
    }
    Q_EMIT changed();
}

// Each notifier stays registered only as long as the returned object lives, so all of them are
// kept in members.
void PublicAreaController::watch() {
    const auto changedNow = [this] {
        refresh();
        // Emitted even if refresh() already did so: refresh() compares rows, audience and
        // sendEnabled(), and would miss a change of restricted(), which decides which parts of the
        // page are shown.
        Q_EMIT changed();
    };
    if (m_policy) {
        m_hiddenNotifier = m_policy->hiddenContent.addNotifier(changedNow);
        m_mutedNotifier = m_policy->mutedAuthors.addNotifier(changedNow);
    }
    if (m_contactAccess) m_restrictedNotifier = m_contactAccess->restricted.addNotifier(changedNow);
    if (m_login) m_discoverableNotifier = m_login->discoverable.addNotifier(changedNow);
    // The transport raises its changes while it is still inside them (a
    // reception, a relay's count): the page reads once, afterwards.
    if (m_area) m_areaWatch = m_area->watchArea([this] { scheduleRefresh(); });
}

// Merges a burst of changes into one reading: five calls before the event loop runs again queue a
// single refresh(). The queued call has this object as its context, so Qt drops it if the page is
// destroyed first.
void PublicAreaController::scheduleRefresh() {
    if (m_refreshScheduled) return;
    m_refreshScheduled = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
            // Cleared before refresh(), so that a change raised during the reading queues another
            // one instead of being lost.
            m_refreshScheduled = false;
            if (m_active) refresh();
        },
        Qt::QueuedConnection);
}

// A new id resets m_revealed, so that refresh() may scroll to that post once. If the post has not
// arrived yet, the request stays open until a later refresh finds its row.
void PublicAreaController::setPostId(const QString& id) {
    if (m_postId == id) return;
    m_postId = id;
    m_revealed = false;
    Q_EMIT postIdChanged();
    refresh();
}

// Rows are rebuilt first. The explicit signal is needed because the filter also decides the empty
// text and the visible parts, even when the rows happen to stay the same.
void PublicAreaController::setAidOnly(bool on) {
    if (m_aidOnly == on) return;
    m_aidOnly = on;
    refresh();
    Q_EMIT changed();
}

bool PublicAreaController::restricted() const { return m_contactAccess && m_contactAccess->restricted.value(); }

// Without a login service canCommunicate() cannot be asked, so sending is off. The true default
// for discoverable does not change that result.
bool PublicAreaController::sendEnabled() const {
    const bool communicate = m_login && m_login->canCommunicate();
    const bool discoverable = !m_login || m_login->discoverable.value();
    return communicate && discoverable && !m_busy;
}

// QStringList::value() gives an empty string for an index that is not there, which covers the time
// before the texts arrive.
QString PublicAreaController::reachLabel() const { return reachLabels().value(reach()); }

QStringList PublicAreaController::reachLabels() const {
    if (!m_texts) return {};
    // The order has to match the numbers of AreaReach, because setReach() casts 0, 1 and 2
    // straight to that type and reachLabel() indexes this list with them.
    return {m_texts->areaClose(), m_texts->areaNearby(), m_texts->areaZone()};
}

// An estimate of 0 and a missing transport both read as no audience.
QString PublicAreaController::audienceText() const {
    if (!m_texts) return {};
    const std::size_t n = m_area ? m_area->estimatedAreaAudience(m_reach) : 0;
    return n > 0 ? m_texts->areaAudience(static_cast<qint64>(n)) : m_texts->areaNoAudience();
}

QString PublicAreaController::emptyText() const {
    if (!m_texts) return {};
    return m_aidOnly ? m_texts->aidEmpty() : m_texts->areaEmpty();
}

namespace {
// Passes fixed values for the collapsed state and the height, since the getters below ask only
// about parts other than the reach button. reachButtonShown() passes the real layout values.
area_rules::PageParts partsOf(bool restricted, bool discoverable, bool aidOnly) {
    return area_rules::pageParts(restricted, discoverable, aidOnly, false, area_rules::kReachButtonHeight);
}
}  // namespace

// This getter and the five after it work the parts out afresh from the same three inputs and store
// nothing, so they follow changed() without further bookkeeping. A missing login service counts as
// discoverable here.
bool PublicAreaController::showAidFilter() const {
    return partsOf(restricted(), !m_login || m_login->discoverable.value(), m_aidOnly).aidFilter;
}
bool PublicAreaController::showAidCreate() const {
    return partsOf(restricted(), !m_login || m_login->discoverable.value(), m_aidOnly).aidCreate;
}
bool PublicAreaController::showInPersonHint() const {
    return partsOf(restricted(), !m_login || m_login->discoverable.value(), m_aidOnly).inPersonHint;
}
bool PublicAreaController::showInvisible() const {
    return partsOf(restricted(), !m_login || m_login->discoverable.value(), m_aidOnly).invisibleButton;
}
bool PublicAreaController::showAudience() const {
    return partsOf(restricted(), !m_login || m_login->discoverable.value(), m_aidOnly).audience;
}
bool PublicAreaController::showComposer() const {
    return partsOf(restricted(), !m_login || m_login->discoverable.value(), m_aidOnly).composer;
}

QString PublicAreaController::chooseNearbyText(const QString& name) const {
    return m_texts ? m_texts->conversationChooseNearby(isolated(name)) : QString();
}

bool PublicAreaController::reachButtonShown(bool collapsed, double height) const {
    return area_rules::pageParts(restricted(), !m_login || m_login->discoverable.value(), m_aidOnly, collapsed, height)
        .reachButton;
}

// The keys are the names under which the page looks up its labels. The map is empty until the
// texts are there, and changed() makes the page read it again.
QVariantMap PublicAreaController::texts() const {
    if (!m_texts) return {};
    const AppLocalizations& t = *m_texts;
    return {
        {QStringLiteral("title"), t.areaTitle()},
        {QStringLiteral("sos"), t.sosSend()},
        {QStringLiteral("community"), t.communityTitle()},
        {QStringLiteral("aidFilter"), t.aidTitle()},
        {QStringLiteral("aidCreate"), t.aidCreate()},
        {QStringLiteral("talkie"), t.talkieTitle()},
        {QStringLiteral("voiceMessage"), t.voiceMessageLabel()},
        {QStringLiteral("inPersonHint"), t.inPersonContactsOnlyHint()},
        {QStringLiteral("invisible"), t.areaInvisible()},
        {QStringLiteral("options"), t.areaPublishOptions()},
        {QStringLiteral("express"), t.expressTitle()},
        {QStringLiteral("expressMarker"), t.expressMessageLabel()},
        {QStringLiteral("sendAlert"), t.areaSendAlert()},
        {QStringLiteral("publicHint"), t.areaPublicHint()},
        {QStringLiteral("liveVideoStart"), t.liveVideoStart()},
        {QStringLiteral("intro"), t.areaIntro()},
        {QStringLiteral("cancel"), t.cancel()},
        {QStringLiteral("continue"), t.continueAction()},
        {QStringLiteral("flagged"), t.communityFlagged()},
        {QStringLiteral("showAgain"), t.communityShowAgain()},
        {QStringLiteral("actions"), t.messageActions()},
        {QStringLiteral("reply"), t.aidReply()},
        {QStringLiteral("composerHint"), t.messageInputHint()},
        {QStringLiteral("send"), t.sendMessageAction()},
        {QStringLiteral("close"), t.close()},
        // The back arrow's name is the toolkit's own text.
        {QStringLiteral("back"), QCoreApplication::translate("QPlatformTheme", "Back")},
        {QStringLiteral("people"), t.areaPeople()},
        {QStringLiteral("messages"), t.messages()},
        {QStringLiteral("board"), t.noticeBoard()},
        {QStringLiteral("translationAlways"), t.translationAlways()},
    };
}

// Searches what the transport shows now, not the rows, so an id from an older row may yield
// nothing and callers have to handle that. The result is the caller's own post and does not follow
// later changes. Posts hidden by the policy are not filtered out here.
std::optional<AreaPost> PublicAreaController::postOf(const std::string& id) const {
    if (!m_area) return std::nullopt;
    for (AreaPost& post : m_area->visibleAreaPosts()) {
        if (post.id == id) return std::move(post);
    }
    return std::nullopt;
}

// A post received today shows its time alone, one from another day shows date and time: at noon on
// the 5th, a post from 14:05 on the 4th gets the date, " · " and the time. Days are compared in
// local time.
QString PublicAreaController::receivedText(const AreaPost& post) const {
    if (!m_texts) return {};
    const QDateTime received = localTime(post.receivedAt);
    // Today comes from the transport's clock rather than the system's. Without a transport the
    // post is compared with itself, which gives the time alone.
    const QDateTime now = localTime(m_area ? m_area->now() : post.receivedAt);
    const QLocale locale;
    QString when = locale.toString(received.time(), QLocale::ShortFormat);
    if (received.date() != now.date()) when = locale.toString(received.date(), QLocale::ShortFormat) + QStringLiteral(" · ") + when;
    return m_texts->areaReceived(when);
}

bool PublicAreaController::showAlwaysTranslate() const {
    return m_translations && m_translations->hasPreferences();
}

void PublicAreaController::changeTranslation() {
    if (m_translations) m_translations->change();
}

// Own posts, express messages, voice posts and blank texts get no translation slot, and rowOf()
// then leaves the translation entry out of the menu's choices. For the others the slot is asked
// for with a guard that tells whether its result still fits.
MessageTranslationController* PublicAreaController::translationOf(const AreaPost& post, bool own,
                                                                  const QString& displayText) {
    if (!m_translations || own || post.express || post.voice || displayText.trimmed().isEmpty()) return nullptr;
    // A translation that finishes after the post left, was hidden or
    // changed is dropped.
    const QPointer<PublicAreaController> self(this);
    // The guard compares values copied now. It may run long after this post object is gone, and it
    // has to notice when the same id carries another author or text.
    const std::string id = post.id;
    const std::string author = post.author.id;
    const std::string text = post.text;
    auto current = [self, id, author, text] {
        // The row list is checked as well as the transport's posts: a post removed by the
        // mutual-aid filter is still visible to the transport but has no row.
        if (!self || !self->m_area || self->m_posts.indexOf(q(id)) < 0) return false;
        if (self->m_policy && self->m_policy->isHidden(id)) return false;
        for (const AreaPost& shown : self->m_area->visibleAreaPosts()) {
            if (shown.id == id) return shown.author.id == author && shown.text == text;
        }
        return false;
    };
    return m_translations->slotFor(id, displayText, post.alert || post.sos, std::move(current));
}

// Uses m_area and m_texts without a check, so the caller has to make sure both are set, as
// refresh() does. Optional lines such as the aid state or the relay line are inserted only when
// they apply.
QVariantMap PublicAreaController::rowOf(const AreaPost& post, MessageTranslationController* translation) const {
    const AppLocalizations& t = *m_texts;
    const bool own = m_area->isOwnAreaPost(post);
    const bool flagged = m_area->isAreaFlagged(post);
    const bool shownAgain = m_shownAgain.count(post.id) > 0;
    // An express post reads in this reader's language; its text on the
    // wire is the sender's.
    const std::optional<ExpressMessage> express =
        post.express ? expressMessageFromCode(*post.express) : std::nullopt;
    // A code that yields no known express message falls back to the text sent with the post.
    // refresh() makes the same choice when it prepares the text for translation, so the two have
    // to stay in step.
    const std::string text = express ? LocalizedExpressMessage::text(*express, t).toStdString() : post.text;
    QVariantMap row{
        {QStringLiteral("id"), q(post.id)},
        {QStringLiteral("author"), q(post.author.name)},
        {QStringLiteral("authorId"), q(post.author.id)},
        {QStringLiteral("text"), q(area_rules::displayText(post, text))},
        {QStringLiteral("copyText"), q(text)},
        {QStringLiteral("express"), express.has_value()},
        {QStringLiteral("alert"), post.alert},
        {QStringLiteral("sos"), post.sos},
        {QStringLiteral("activeAlert"), area_rules::activeAlert(post)},
        {QStringLiteral("own"), own},
        {QStringLiteral("flagged"), flagged},
        {QStringLiteral("collapsed"), area_rules::collapsed(flagged, post.alert, shownAgain)},
        {QStringLiteral("aid"), post.aid.has_value()},
        {QStringLiteral("ended"), post.ended()},
        {QStringLiteral("received"), receivedText(post)},
        {QStringLiteral("voice"), post.voice.has_value() && m_voice && m_voice->installed() && m_voice->mayUseAreaVoice(post)},
    };
    // Heading and state exist only for mutual-aid posts. The heading joins type and category with
    // " · ".
    if (post.aid) {
        const QString title = post.aid->type == AidType::need ? t.aidNeedTitle() : t.aidOfferTitle();
        QString category;
        switch (post.aid->category) {
        case AidCategory::water: category = t.aidWater(); break;
        case AidCategory::food: category = t.aidFood(); break;
        case AidCategory::charging: category = t.aidCharging(); break;
        case AidCategory::care: category = t.aidCare(); break;
        case AidCategory::shelter: category = t.aidShelter(); break;
        case AidCategory::transport: category = t.aidTransport(); break;
        case AidCategory::lostItem: category = t.aidLostItem(); break;
        case AidCategory::foundItem: category = t.aidFoundItem(); break;
        case AidCategory::other: category = t.aidOther(); break;
        }
        row.insert(QStringLiteral("aidHeading"), title + QStringLiteral(" · ") + category);
        if (post.ended()) {
            const auto& updates = post.updates();
            // One false-alarm update is enough, wherever it stands in the list. With two updates
            // of which only the first is a false alarm, the state reads false alarm. Without one,
            // an ended need reads as satisfied and an ended offer as unavailable.
            const bool falseAlarm = std::any_of(updates.begin(), updates.end(), [](const AreaPost& update) {
                return update.update && update.update->status == AuthorUpdateStatus::falseAlarm;
            });
            row.insert(QStringLiteral("aidState"), falseAlarm ? t.updateFalseAlarm()
                                                   : post.aid->type == AidType::need ? t.aidSatisfied()
                                                                                     : t.aidUnavailable());
        }
    }
    QVariantList updates;
    for (const AreaPost& update : post.updates()) updates.push_back(q(update.text));
    row.insert(QStringLiteral("updates"), updates);

    // An empty value, meaning no count is known, is kept apart from a count of 0 and passed on as
    // such. relayLine() picks the wording from it.
    const std::optional<std::int64_t> relayCount = m_area->areaRelayCount(post.id);
    switch (area_rules::relayLine(post, own, relayCount)) {
    case area_rules::RelayLine::none: break;
    case area_rules::RelayLine::stored: row.insert(QStringLiteral("relay"), t.areaStored()); break;
    case area_rules::RelayLine::count:
        row.insert(QStringLiteral("relay"), t.areaRelayCount(relayCount.value_or(0)));
        break;
    }
    if (area_rules::relayedHint(post, own, relayCount)) row.insert(QStringLiteral("relayed"), t.messageRelayedHint());

    const bool replyShown = area_rules::replyShown(post, own);
    row.insert(QStringLiteral("replyShown"), replyShown);
    // Four facts decide the button and its hint: a request from this page is still running, the
    // transport has one pending, the author has sent a request of their own, and the transport
    // allows a reply. Both rules get the same four values, so the hint explains the state the
    // button is in.
    if (replyShown) {
        const bool replying = m_replying.count(post.id) > 0;
        const bool pending = m_area->areaReplyPending(post);
        const bool requested = m_area->areaReplyRequest(post) != nullptr;
        const bool canReply = m_area->canReplyToAreaPost(post);
        row.insert(QStringLiteral("replyEnabled"), area_rules::replyEnabled(replying, pending, requested, canReply));
        switch (area_rules::replyHint(replying, pending, requested, canReply)) {
        case area_rules::ReplyHint::none: break;
        case area_rules::ReplyHint::consent: row.insert(QStringLiteral("replyHint"), t.conversationConsentHint()); break;
        case area_rules::ReplyHint::outgoing:
            row.insert(QStringLiteral("replyHint"), t.conversationOutgoingHint());
            break;
        case area_rules::ReplyHint::outOfRange: row.insert(QStringLiteral("replyHint"), t.aidOutOfRange()); break;
        }
    }

    QVariantList menu;
    // The row carries a plain pointer and does not own the slot. It is inserted even when null, so
    // that the key exists in each row.
    row.insert(QStringLiteral("translation"), QVariant::fromValue<QObject*>(translation));
    const bool canTranslate = translation != nullptr && translation->canTranslate();
    // The order of the menu is the one menuEntries() returns. The label is chosen here and the key
    // by entryKey(), so a new entry has to be added to both switches.
    for (area_rules::MenuEntry entry : area_rules::menuEntries(post, own, canTranslate)) {
        QString label;
        switch (entry) {
        case area_rules::MenuEntry::update: label = t.updateAction(); break;
        // Borrows Qt's own translated menu text and removes the keyboard mnemonic: "&Copy" becomes
        // "Copy".
        case area_rules::MenuEntry::copy: label = QGuiApplication::translate("QWidgetTextControl", "&Copy").remove(QLatin1Char('&')); break;
        case area_rules::MenuEntry::translation: label = t.translationAction(); break;
        case area_rules::MenuEntry::report: label = t.communityReport(); break;
        case area_rules::MenuEntry::mute: label = t.communityMute(); break;
        case area_rules::MenuEntry::block: label = t.block_user(); break;
        }
        menu.push_back(QVariantMap{{QStringLiteral("key"), entryKey(entry)}, {QStringLiteral("label"), label}});
    }
    row.insert(QStringLiteral("menu"), menu);
    return row;
}

// Reads everything anew rather than patching rows, so it may be called at any time and as often as
// wanted. Without a transport or texts the list becomes empty. Other methods call it after they
// change something that rows depend on, such as m_replying or m_shownAgain.
void PublicAreaController::refresh() {
    QVector<QVariantMap> rows;
    if (m_area && m_texts) {
        std::vector<AreaPost> posts = m_area->visibleAreaPosts();
        // Hidden posts go first, and with the filter on so does everything that is not mutual aid.
        // This works on the local list and leaves the transport's posts alone.
        std::erase_if(posts, [this](const AreaPost& post) {
            return (m_policy && m_policy->isHidden(post.id)) || (m_aidOnly && !post.aid);
        });
        if (m_aidOnly) {
            // Newest first, for the filtered view only; otherwise the transport's order is kept.
            // The sort is stable, so posts received at the same moment keep their relative order
            // and do not swap places between two readings.
            std::stable_sort(posts.begin(), posts.end(),
                             [](const AreaPost& a, const AreaPost& b) { return a.receivedAt > b.receivedAt; });
        }
        rows.reserve(static_cast<qsizetype>(posts.size()));
        // The slots of all posts in this reading are requested between beginPass() and endPass(),
        // so an early exit from the loop would leave the pass open.
        if (m_translations) m_translations->beginPass();
        for (const AreaPost& post : posts) {
            const std::optional<ExpressMessage> express =
                post.express ? expressMessageFromCode(*post.express) : std::nullopt;
            const QString display = q(area_rules::displayText(
                post, express ? LocalizedExpressMessage::text(*express, *m_texts).toStdString() : post.text));
            rows.push_back(rowOf(post, translationOf(post, m_area->isOwnAreaPost(post), display)));
        }
        if (m_translations) m_translations->endPass();
    }
    // The row numbers used for reveal() below refer to the new list, so the replacement has to
    // come first.
    const bool rowsChanged = m_posts.replace(rows);
    // Runs once for each requested post. While indexOf() gives -1 the flag stays false and the
    // next refresh tries again; after a hit, later refreshes no longer move the user's scroll
    // position.
    if (!m_revealed && !m_postId.isEmpty()) {
        const int row = m_posts.indexOf(m_postId);
        if (row >= 0) {
            // Set before the signal, so that a handler which causes another refresh() does not
            // trigger a second reveal.
            m_revealed = true;
            Q_EMIT reveal(row);
        }
    }
    // The page's own values change with the rows, the audience or the
    // profile; a read that changed nothing leaves the page's bindings be.
    const QString audience = audienceText();
    const bool communicate = sendEnabled();
    if (rowsChanged || audience != m_shownAudience || communicate != m_shownSendEnabled) {
        // Both values are stored before the signal. A refresh() started by a handler then compares
        // with the new state and does not signal the same change again.
        m_shownAudience = audience;
        m_shownSendEnabled = communicate;
        Q_EMIT changed();
    }
}

// Refused while busy, because publish() reads m_reach only when the transport call begins. The
// reach the user saw when sending is therefore the one that is used. Values outside 0 to 2 are
// dropped before the cast.
void PublicAreaController::setReach(int reach) {
    if (reach < 0 || reach > 2 || m_busy) return;
    m_reach = static_cast<AreaReach>(reach);
    Q_EMIT changed();
}

// Applies the same trimming as sendWith(), so a text of spaces alone does not enable a button
// whose press would do nothing.
bool PublicAreaController::alertEnabled(const QString& composerText) const {
    return sendEnabled() && !area_rules::trimmed(composerText.toStdString()).empty();
}

void PublicAreaController::send(const QString& composerText) {
    sendWith(composerText, false, std::nullopt, std::nullopt, false);
}

void PublicAreaController::sendAlert(const QString& composerText) {
    sendWith(composerText, true, std::nullopt, std::nullopt, false);
}

// Refused when the reach differs from the one in force when the choice was opened: opened at 0 and
// now at 2, nothing is sent. The public notice counts as confirmed by the caller, so publish()
// also records the acknowledgement.
void PublicAreaController::sendExpress(const QString& text, qint64 code, int reachAtOpen) {
    if (reachAtOpen != reach()) return;
    sendWith(QString(), false, code, text, true);
}

// Asks for an express message in a task of the page and publishes the choice afterwards. The reach
// is noted before the picker opens, because the page is not busy meanwhile and the user can still
// change it.
void PublicAreaController::openExpress() {
    if (m_busy || !sendEnabled() || !m_ui || !m_texts) return;
    const int reachAtOpen = reach();
    const auto ui = m_ui;
    m_tasks.start([this, ui, texts = *m_texts, reachAtOpen]() -> QCoro::Task<void> {
        // The picker's undo window runs on the system's timers, as in the
        // group screens.
        static SystemTimerFactory timers;
        std::optional<ExpressMessage> picked;
        try {
            // The page's token ends the wait when the task owner is done, and the cancellation is
            // passed on, so nothing after it touches the page.
            auto picking = withCancellation(m_tasks.token(), showExpressPicker(*ui, texts, timers, std::nullopt));
            picked = co_await std::move(picking);
        } catch (const OperationCancelled&) {
            throw;
        } catch (const std::exception&) {
            // After a failure the choice stays empty, so the user gets the message and nothing is
            // published.
            message(m_texts->error_generic());
        }
        if (picked) publishPicked(*picked, reachAtOpen);
    }, "area express picker");
}

// Drops the choice if the reach has changed since the picker opened. The composer text is passed
// as empty and the message as a preset, so publish() does not emit published() and a draft in the
// composer is left out of it.
void PublicAreaController::publishPicked(ExpressMessage picked, int reachAtOpen) {
    if (reachAtOpen != reach() || !m_texts) return;
    // The picker has no public mode of its own: the page's confirmation
    // stands in for it while the public notice was never acknowledged, and
    // an acknowledged notice publishes at once.
    sendWith(QString(), false, expressMessageCode(picked), LocalizedExpressMessage::text(picked, *m_texts), false);
}

// The error text is announced first, so that the line is there when the page scrolls to its end.
void PublicAreaController::showError(const QString& text) {
    m_error = text;
    Q_EMIT changed();
    Q_EMIT scrollToEnd();
}

// The two flags describe three states: idle, busy while a question or dialog is open, and busy
// while publication runs. Both are set before the one signal, so the page does not see a mixture.
void PublicAreaController::setBusy(bool busy, bool publishing) {
    m_busy = busy;
    m_publishing = publishing;
    Q_EMIT changed();
}

// The common path of text, alert and express messages: check, claim the page, ask if needed, then
// publish. A preset replaces the composer text as the thing sent; composerText is then only what
// published() would report.
void PublicAreaController::sendWith(const QString& composerText, bool alert, std::optional<std::int64_t> express,
                                    std::optional<QString> preset, bool publicConfirmed) {
    if (m_busy || !m_area || !m_texts) return;
    const std::string whole = (preset ? *preset : composerText).toStdString();
    const std::string text(area_rules::trimmed(whole));
    if (text.empty()) return;
    // Checked again here and not only by the buttons, since the profile can change between showing
    // the page and the call, and openExpress() arrives here after a wait.
    if (restricted() || !m_login || !m_login->canCommunicate() || !m_login->discoverable.value()) return;
    // Measured on the trimmed text, so blanks around it do not count. It stands before
    // setBusy(true), because this exit does not release the page.
    if (area_rules::tooLong(text)) {
        showError(m_texts->areaTooLong());
        return;
    }
    // Keeps the text exactly as typed, blanks included, for published(). The transport gets the
    // trimmed one.
    const QString remembered = composerText;
    m_error.clear();
    // Claimed before the question is shown, so a second send or a change of reach is refused while
    // it is open. Every way out from here has to release it: the declined answer below does, and
    // publish() does at its end.
    setBusy(true, false);
    // Without a policy service nothing can have been acknowledged, so the notice counts as not yet
    // confirmed.
    const bool acknowledged = m_policy && m_policy->publicNoticeAcknowledged.value();
    const bool withPreset = preset.has_value();
    if (area_rules::needsConfirmation(publicConfirmed, alert, acknowledged)) {
        QString title = m_texts->areaTitle();
        QString body = m_texts->areaIntro();
        if (alert) {
            title = m_texts->areaAlert();
            body = m_texts->areaAlertNotice() + QStringLiteral("\n\n") + m_texts->outdoorSafetySummary() + QStringLiteral("\n\n") + m_texts->areaIntro();
        }
        // The answer comes later, so the callback holds copies of all it needs and does not read
        // the composer again. What was shown in the question is what gets published.
        confirm(title, body, [this, text, express, alert, remembered, withPreset](bool continued) {
            if (!continued) {
                setBusy(false, false);
                return;
            }
            publish(text, express, alert, true, remembered, withPreset);
        });
        return;
    }
    publish(text, express, alert, publicConfirmed, remembered, withPreset);
}

// Holds one question at a time: title, text and the action to run with the answer. Nothing blocks
// here; the caller returns and goes on in answerConfirmation().
void PublicAreaController::confirm(const QString& title, const QString& text, std::function<void(bool)> then) {
    m_confirmTitle = title;
    m_confirmText = text;
    m_confirmed = std::move(then);
    Q_EMIT confirmationChanged();
}

void PublicAreaController::answerConfirmation(bool continued) {
    // The callback is taken out before anything else happens. A second answer then finds none and
    // does nothing, and the callback itself may ask the next question without having it erased
    // afterwards. A moved-from std::function has no defined content, hence the explicit reset.
    std::function<void(bool)> then = std::move(m_confirmed);
    m_confirmed = nullptr;
    Q_EMIT confirmationChanged();
    if (then) then(continued);
}

// Runs with the page already busy and releases it at the end. The acknowledgement is stored before
// the post goes out, so if storing fails nothing is published and the error line appears. The
// arguments are taken by value because the task outlives this call.
void PublicAreaController::publish(std::string text, std::optional<std::int64_t> express, bool alert, bool acknowledge,
                                   QString remembered, bool preset) {
    // Local shared pointers keep the transport and the policy alive across the waits.
    const auto area = m_area;
    const auto policy = m_policy;
    m_tasks.start([=, this]() -> QCoro::Task<void> {
        QString failure;
        try {
            if (acknowledge && policy) {
                auto acknowledging = withCancellation(m_tasks.token(), policy->acknowledgePublicNotice());
                co_await std::move(acknowledging);
            }
            // Marks the step from preparing to publishing. While the acknowledgement is still
            // being stored the page is busy but not yet publishing.
            setBusy(true, true);
            auto publishing = withCancellation(m_tasks.token(), area->publishArea(text, express, m_reach, std::nullopt, alert));
            co_await std::move(publishing);
            // Reports the typed text only when it came from the composer and only after success,
            // so a failed send does not announce the draft as gone out.
            if (!preset) Q_EMIT published(remembered);
            // The new post has to be in the list before the page is told to scroll to its end.
            refresh();
            Q_EMIT scrollToEnd();
        } catch (const OperationCancelled&) {
            // Cancellation means the page's tasks are ending, so neither the error line nor the
            // busy flags are touched.
            throw;
        } catch (const StateError& error) {
            // A refusal for sending too often is recognised by its message text, compared by
            // content, and asks the user to wait. Every other StateError gets the general text.
            failure = std::string_view(error.what()) == kRateLimited ? m_texts->areaWait() : m_texts->error_generic();
        } catch (const std::exception&) {
            failure = m_texts->error_generic();
        }
        if (!failure.isEmpty()) showError(failure);
        setBusy(false, false);
    }, "public area publication");
}

void PublicAreaController::message(const QString& text) {
    if (m_ui) m_ui->message(std::string(), text.toStdString());
}

void PublicAreaController::showAgain(const QString& postId) {
    m_shownAgain.insert(postId.toStdString());
    refresh();
}

// Looks the post up again by id, since the menu may have been opened on a row whose post has left;
// nothing happens then. Muting and blocking ask first, the other entries act at once.
void PublicAreaController::act(const QString& postId, const QString& entry) {
    if (!m_area || !m_texts) return;
    const std::optional<AreaPost> post = postOf(postId.toStdString());
    if (!post) return;
    const std::string authorId = m_area->areaAuthorId(post->author.id);
    // Equal ids mean the transport knows no identity behind the name on the post. The question
    // then shows the hint about anonymous authors instead of a name.
    const bool anonymous = authorId == post->author.id;
    const QString who = anonymous ? m_texts->anonymousBlockHint() : isolated(q(post->author.name));
    if (entry == QLatin1String("copy")) {
        if (QClipboard* clipboard = QGuiApplication::clipboard()) clipboard->setText(q(post->text));
        message(m_texts->messageCopied());
    } else if (entry == QLatin1String("report")) {
        Q_EMIT reportRequested({{QStringLiteral("id"), q(post->id)},
                                {QStringLiteral("text"), q(post->text)},
                                {QStringLiteral("authorName"), q(post->author.name)},
                                {QStringLiteral("authorAlias"), q(post->author.id)},
                                {QStringLiteral("authorId"), q(authorId)},
                                {QStringLiteral("anonymous"), anonymous},
                                {QStringLiteral("kind"), QStringLiteral("area")}});
    } else if (entry == QLatin1String("mute")) {
        confirm(m_texts->communityMute(), who, [this, authorId](bool continued) {
            if (continued) runMute(authorId);
        });
    } else if (entry == QLatin1String("block")) {
        // Blocking passes the id as it stands on the post, while muting above uses the one
        // resolved by areaAuthorId().
        const std::string alias = post->author.id;
        confirm(m_texts->blockUserConfirm(), who, [this, alias](bool continued) {
            if (continued) runBlock(alias);
        });
    } else if (entry == QLatin1String("update")) {
        // One update flow at a time; runUpdate() sets the flag before its task starts and clears
        // it when the flow is over.
        if (!m_updating) runUpdate(*post);
    } else if (entry == QLatin1String("translation")) {
        // Uses the slot made by an earlier refresh() and does not create one. Without a slot the
        // entry does nothing.
        if (MessageTranslationController* slot = m_translations ? m_translations->existing(post->id) : nullptr) {
            slot->chooseSource();
        }
    }
}

namespace {

// What the author-update flow reaches from the page: the area's update, and
// the SOS batch of an own SOS post, which its own end closes.
class PageUpdateHost final : public PublicPostUpdateHost {
public:
    // Shares ownership of everything the flow needs, so the flow does not depend on the page's
    // members. The transport and the interface have to be set, because they are used unchecked;
    // the two batch services may be null.
    PageUpdateHost(std::shared_ptr<AreaScreensTransport> area, std::shared_ptr<SosBatchLookup> batches,
                   std::shared_ptr<SosBatchEnding> ending, std::shared_ptr<AppUi> ui, AppLocalizations texts)
        : m_area(std::move(area)),
          m_batches(std::move(batches)),
          m_ending(std::move(ending)),
          m_ui(std::move(ui)),
          m_texts(std::move(texts)) {}

    QCoro::Task<void> publishAreaUpdate(std::string postId, std::string text, AuthorUpdateStatus status) override {
        auto publishing = m_area->publishAreaUpdate(std::move(postId), std::move(text), status);
        co_await std::move(publishing);
    }
    std::optional<std::string> sosBatchFor(const std::string& postId) const override {
        // Without the lookup service no SOS batch is reported for the post.
        return m_batches ? m_batches->batchForReference(postId) : std::nullopt;
    }
    QCoro::Task<void> endSos(std::string batchId, AuthorUpdateStatus status) override {
        // The ending service is passed as a plain pointer, which may be null. It stays valid
        // because this host owns it and the task in runUpdate() holds the host.
        auto ending = showSosEnd(*m_ui, m_texts, m_ending.get(), std::move(batchId), status, {});
        co_await std::move(ending);
    }

private:
    std::shared_ptr<AreaScreensTransport> m_area;
    std::shared_ptr<SosBatchLookup> m_batches;
    std::shared_ptr<SosBatchEnding> m_ending;
    std::shared_ptr<AppUi> m_ui;
    AppLocalizations m_texts;
};

}  // namespace

// Takes the post by value and moves it into the task, so the flow works on the post as it was when
// the user chose the entry, whatever arrives meanwhile.
void PublicAreaController::runUpdate(AreaPost post) {
    if (!m_ui || !m_texts || !m_services) return;
    AppServices& services = *m_services;
    auto host = std::make_shared<PageUpdateHost>(
        m_area, services.contains<SosBatchLookup>() ? services.read<SosBatchLookup>() : nullptr,
        services.contains<SosBatchEnding>() ? services.read<SosBatchEnding>() : nullptr, m_ui, *m_texts);
    // Set before the task starts, so a second choice of the entry is refused from this moment on.
    m_updating = true;
    const auto ui = m_ui;
    m_tasks.start([this, host, ui, texts = *m_texts, post = std::move(post)]() -> QCoro::Task<void> {
        try {
            // The flow asks after every wait whether the page is still here;
            // the task owner ends with the page.
            auto updating = withCancellation(m_tasks.token(), runPublicPostUpdate(*host, *ui, texts, post, [] { return true; }));
            co_await std::move(updating);
        } catch (const OperationCancelled&) {
            throw;
        } catch (const std::exception&) {
            message(m_texts->error_generic());
        }
        // Reached after success and after a reported failure alike, so the entry works again in
        // both cases.
        m_updating = false;
        refresh();
    }, "public post update");
}

void PublicAreaController::runMute(const std::string& authorId) {
    if (!m_policy) return;
    // The muting begins here, outside the task, which only waits for its result. The refresh
    // afterwards is made even if it failed, so the rows show the state that really holds.
    const SharedResult<void> muting = m_policy->mute(authorId, true);
    m_tasks.start([this, muting]() -> QCoro::Task<void> {
        try {
            auto waiting = muting.wait(m_tasks.token());
            co_await waiting;
        } catch (const OperationCancelled&) {
            throw;
        } catch (const std::exception&) {
            message(m_texts->error_generic());
        }
        refresh();
    }, "mute area author");
}

// The transport does the blocking, unlike muting, which belongs to the policy service. The pointer
// is copied so that the transport lives through the wait.
void PublicAreaController::runBlock(const std::string& alias) {
    const auto area = m_area;
    m_tasks.start([this, area, alias]() -> QCoro::Task<void> {
        try {
            auto blocking = withCancellation(m_tasks.token(), area->blockAreaAuthor(alias));
            co_await std::move(blocking);
        } catch (const OperationCancelled&) {
            throw;
        } catch (const std::exception&) {
            message(m_texts->error_generic());
        }
        refresh();
    }, "block area author");
}

// Takes the first way that fits: answer the author's own waiting request, open a conversation that
// already exists, or ask the user and send a new request. A request of this page still running for
// the same post stops it at the start.
void PublicAreaController::reply(const QString& postId) {
    if (!m_area || !m_texts) return;
    const std::string id = postId.toStdString();
    const std::optional<AreaPost> post = postOf(id);
    if (!post || m_replying.count(id) > 0 || !m_area->canReplyToAreaPost(*post)) return;
    if (std::shared_ptr<PeerConnectionRequest> request = m_area->areaReplyRequest(*post)) {
        // The pairing dialog of the author's own request answers it.
        if (!m_ui || !m_ui->root()) return;
        // The dialog runs on the navigator, so its starter owns the interface and the transport
        // and does not refer to this page.
        const std::shared_ptr<AppUi> ui = m_ui;
        const std::shared_ptr<AreaScreensTransport> area = m_area;
        screensRootOf(*ui).navigator().startScreen(
            [ui, area, request] { return showPairingDialog(*ui, area->connectionRequests(), request); },
            "pairing dialog");
        return;
    }
    // A contact with a consented conversation: its conversation, when the
    // devices list it.
    if (const std::optional<std::string> contact = m_area->areaConversationId(*post)) {
        if (m_devices && m_conversations) {
            // Found devices come before known ones, and the loop stops at the first match. If a
            // contact is in both lists, the entry from discovery is opened. If it is in neither,
            // the code goes on to the question below.
            std::vector<Device> devices = m_devices->discoveredDevices();
            const std::vector<Device> known = m_devices->knownDevices.value();
            devices.insert(devices.end(), known.begin(), known.end());
            for (const Device& device : devices) {
                if (device.id != *contact) continue;
                m_conversations->openConversation(device);
                return;
            }
        }
    }
    const QString name = q(post->author.name);
    confirm(m_texts->aidReply(), m_texts->aidReplyHint(), [this, id, name](bool continued) {
        if (!continued) return;
        // The post is looked up anew because it may have left while the question was open. Nothing
        // is sent then.
        const std::optional<AreaPost> asked = postOf(id);
        if (!asked) return;
        // Entered before the refresh, so the row knows at once that a request is running and
        // reply() refuses another for this post.
        m_replying.insert(id);
        refresh();
        const auto area = m_area;
        m_tasks.start([this, area, asked = *asked, id, name]() -> QCoro::Task<void> {
            QString note;
            try {
                auto requesting = withCancellation(m_tasks.token(), area->requestAreaReply(asked));
                const bool sent = co_await std::move(requesting);
                // A result of false is not an exception: the request could not be delivered, and
                // the user is told that the contact is unavailable.
                note = sent ? m_texts->conversationOutgoingTitle(isolated(name)) : m_texts->contactUnavailable();
            } catch (const OperationCancelled&) {
                throw;
            } catch (const std::exception&) {
                note = m_texts->error_generic();
            }
            // Removed after success and failure alike, and before refresh(), so the rebuilt row no
            // longer counts the request as running.
            m_replying.erase(id);
            message(note);
            refresh();
        }, "area reply");
    });
}

void PublicAreaController::openSos() {
    if (!m_ui || !m_ui->root() || !m_services) return;
    // The starter gets the services pointer itself rather than the page, because the dialog runs
    // on the navigator and may outlast the page. The services have to outlive the dialog.
    AppServices* services = m_services;
    screensRootOf(*m_ui).navigator().startScreen([services] { return showSosDialog(*services); }, "SOS dialog");
}

void PublicAreaController::openCommunity() {
    if (!m_ui) return;
    // The community page, hosted as the settings open it, not in the first run.
    m_ui->open(QUrl(QStringLiteral("qrc:/qt-project.org/imports/Ulvoxen/SettingsTab/HostedPage.qml")),
               {{QStringLiteral("source"), QStringLiteral("qrc:/qt-project.org/imports/Ulvoxen/Community/CommunityPage.qml")},
                {QStringLiteral("pageProperties"), QVariantMap{{QStringLiteral("onboarding"), false}}}});
}

namespace {

// Runs in the composer dialog's task and not in m_tasks, so the page may disappear during any
// wait. All arguments are held by value, and the page is checked again after each wait before it
// is used.
QCoro::Task<void> publishAid(QPointer<PublicAreaController> page, std::shared_ptr<AreaScreensTransport> area,
                             std::shared_ptr<CommunityPolicyService> policy, AreaReach reach, AidDraft draft) {
    if (policy) {
        auto acknowledging = policy->acknowledgePublicNotice();
        co_await acknowledging;
    }
    // Throws rather than returning quietly, so that the dialog does not take an unsent draft for a
    // published one.
    if (page.isNull()) throw StateError(kPublicPostingUnavailable);
    auto publishing = area->publishArea(draft.text, draft.express, reach, draft.aid, false);
    co_await std::move(publishing);
    // The page shows what was just published: mutual aid.
    if (!page.isNull()) page->setAidOnly(true);
}

}  // namespace

bool PublicAreaController::showTalkie() const {
    return m_voice && m_voice->installed() && m_voice->areaVoicePermitted();
}

void PublicAreaController::openTalkie() {
    // Asks showTalkie() again, because the permission may have gone since the button was shown.
    if (m_services && showTalkie()) openPublicTalkie(*m_services);
}

// Passes its own copy of the post, so the preview does not depend on the post staying in the list.
void PublicAreaController::openVoice(const QString& postId) {
    if (!m_services) return;
    if (auto post = postOf(postId.toStdString())) openPublicVoicePreview(*m_services, std::move(*post));
}

// Keeps the page busy for as long as the dialog is open. The publication itself goes through
// publishAid(), so the confirmation question of sendWith() is not involved.
void PublicAreaController::openAidComposer() {
    if (m_busy || !sendEnabled() || !m_ui || !m_texts || !m_area) return;
    setBusy(true, false);
    const auto area = m_area;
    const auto policy = m_policy;
    const auto ui = m_ui;
    // The composer's publication runs in the dialog's own task; it reaches
    // the page through a guard that the page's end clears. The reach cannot
    // change while the page is busy.
    QPointer<PublicAreaController> page(this);
    const AreaReach reach = m_reach;
    AidComposerController::Send send = [page, area, policy, reach](AidDraft draft) {
        return publishAid(page, area, policy, reach, std::move(draft));
    };
    m_tasks.start([this, ui, texts = *m_texts, send = std::move(send)]() -> QCoro::Task<void> {
        try {
            auto showing = withCancellation(m_tasks.token(), showAidComposer(*ui, texts, send));
            co_await std::move(showing);
        } catch (const OperationCancelled&) {
            throw;
        } catch (const std::exception&) {
            // Its opening failed: the page is as before.
        }
        // Reached when the dialog closes and when opening it failed, so the page becomes usable
        // again either way. The refresh then picks up a post published meanwhile.
        setBusy(false, false);
        refresh();
    }, "mutual-aid composer");
}

// --- public live video ---------------------------------------------------

namespace {

// The screen runs on the navigator; a failure to open it still reaches the
// page's error line while the page lives.
QCoro::Task<void> showPublicLiveVideo(AppServices* services, QPointer<PublicAreaController> page) {
    try {
        co_await showLiveVideo(*services);
    } catch (const OperationCancelled&) {
        throw;
    } catch (const std::exception&) {
        // The pointer clears itself when the page is destroyed, so a late failure is simply
        // dropped.
        if (page) page->liveVideoFailed();
    }
}

}  // namespace

bool PublicAreaController::showLiveVideoStart() const { return m_area && m_area->publicLiveVideoEntryAllowed(); }

// Builds a guard from the situation at the moment of the choice and tests it at three points:
// here, when the question is answered, and in startLiveVideo() after the acknowledgement is
// stored. Leaving the route at any of them stops the opening.
void PublicAreaController::openLiveVideo() {
    // A set m_confirmed means another question is waiting for its answer. confirm() holds only
    // one, so the request is ignored.
    if (!m_ui || !m_ui->root() || !m_services || !m_area || !m_texts || m_confirmed) return;
    // The page's route as the user chose the entry, and what the screen
    // showed then: the live video opens only while both still hold.
    const QPointer<Navigator> navigator(&screensRootOf(*m_ui).navigator());
    const std::optional<Navigator::RouteId> route = navigator->currentRoute();
    const AppUi::Guard visible = m_ui->captureVisibleContent();
    const QPointer<PublicAreaController> page(this);
    // Held weakly, so that a guard kept by an open question does not keep the transport alive.
    // Once the transport is gone the guard is false.
    const std::weak_ptr<AreaScreensTransport> area = m_area;
    std::function<bool()> current = [page, navigator, route, visible, area] {
        const auto held = area.lock();
        // Each part is tested for presence before it is used: a missing route, an empty visibility
        // guard or a destroyed navigator makes the result false instead of being called.
        return page && navigator && route && navigator->isCurrent(*route) && visible && visible() && held &&
               held->publicLiveVideoEntryAllowed();
    };
    if (!current()) return;
    if (m_policy && m_policy->publicNoticeAcknowledged.value()) {
        startLiveVideo(std::move(current), false);
        return;
    }
    confirm(m_texts->areaTitle(), m_texts->areaIntro(), [this, current](bool continued) {
        if (continued && current()) startLiveVideo(current, true);
    });
}

// With acknowledge set, the consent just given is stored first, and if that fails the live video
// does not open and the error line appears.
void PublicAreaController::startLiveVideo(std::function<bool()> current, bool acknowledge) {
    const auto policy = m_policy;
    AppServices* services = m_services;
    m_tasks.start([this, policy, services, current, acknowledge]() -> QCoro::Task<void> {
        try {
            if (acknowledge && policy) {
                auto acknowledging = withCancellation(m_tasks.token(), policy->acknowledgePublicNotice());
                co_await std::move(acknowledging);
            }
            // Storing the acknowledgement took time, so the situation is tested once more. If the
            // user has moved on, the task ends without a message.
            if (!current() || !m_ui || !m_ui->root()) co_return;
            // The screen is handed to the navigator and not awaited, so it is not tied to the
            // page's tasks. For that reason it gets a guarded pointer to the page, used only to
            // report a failure.
            screensRootOf(*m_ui).navigator().startScreen(
                [services, page = QPointer<PublicAreaController>(this)] { return showPublicLiveVideo(services, page); },
                "public live video");
        } catch (const OperationCancelled&) {
            throw;
        } catch (const std::exception&) {
            liveVideoFailed();
        }
    }, "public live video");
}

void PublicAreaController::liveVideoFailed() {
    if (m_texts) showError(m_texts->error_generic());
}

}  // namespace ulvox
