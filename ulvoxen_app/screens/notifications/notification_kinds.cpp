// The notifications of what other people send: private messages, files,
// group messages and people who became reachable nearby.
#include <algorithm>
#include <array>
#include <utility>

#include <QCoroTask>

#include "ulvox_async/timer_factory.h"
#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/json.h"
#include "ulvox_protocol/social_profile.h"
#include "ulvoxen_app/l10n/app_localizations.h"
#include "ulvoxen_app/model/message.h"
#include "ulvoxen_app/kernel/platform/app_log.h"
#include "ulvoxen_app/platform/attention_feedback.h"
#include "ulvoxen_app/platform/local_notifications.h"
#include "ulvoxen_app/platform/notification_action_bridge.h"
#include "ulvoxen_app/screens/notifications/notification_controller.h"

namespace ulvox {

namespace {

// Decides whether a received message, a file or a person nearby is announced, builds the
// notification, and remembers enough to avoid repeats and to take back an SOS that has ended. The
// calls for private and group messages go through runPrivate. The coroutines wait for ready() and
// then test their conditions again, since these may have changed meanwhile. Most hand a filled
// NotificationShow to display, while the nearby notice and the scheduled reminder talk to the
// notifications port directly. recordShown notes what was shown, and withdrawSos relies on that
// note. The remembered lists are bounded and drop their front entry first.
constexpr std::size_t kKindsMaxNotifiedGroupMessages = 512;
constexpr std::size_t kKindsMaxNearbyTimes = 2048;
constexpr std::size_t kKindsMaxShownActionable = 512;
constexpr std::size_t kKindsMaxForegroundMessages = 512;

// SHA-256 gives 32 bytes, so an id of whatever length becomes 64 hex digits in a tag. Equal ids
// give equal tags, so later messages of one contact or group carry the same tag, without the raw
// contact or group id in it.
std::string kindsDigest(const std::string& text) {
    return hexEncode(crypto::sha256(ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())));
}

QString kindsQ(const std::string& text) { return QString::fromStdString(text); }

std::string kindsS(const QString& text) { return text.toStdString(); }

QString kindsExpressText(const AppLocalizations& texts, ExpressMessage message) {
    switch (message) {
        case ExpressMessage::safe:
            return texts.expressSafe();
        case ExpressMessage::help:
            return texts.expressHelp();
        case ExpressMessage::water:
            return texts.expressWater();
        case ExpressMessage::medical:
            return texts.expressMedical();
        case ExpressMessage::where:
            return texts.expressWhere();
        case ExpressMessage::stay:
            return texts.expressStay();
        case ExpressMessage::coming:
            return texts.expressComing();
        case ExpressMessage::exit:
            return texts.expressExit();
        case ExpressMessage::meeting:
            return texts.expressMeeting();
        case ExpressMessage::battery:
            return texts.expressBattery();
        case ExpressMessage::yes:
            return texts.expressYes();
        case ExpressMessage::no:
            return texts.expressNo();
    }
    // Reached when the value matches no case above. The null QString turns into an empty
    // std::string in kindsS.
    return {};
}

}  // namespace

// A known express code replaces the sender's text with the phrase from the app's own texts, as
// "label · phrase". Without a code, or with one that expressMessageFromCode does not know, the
// text is returned unchanged.
std::string NotificationController::notificationText(const std::string& text,
                                                     std::optional<std::int64_t> express) const {
    const auto message = express ? expressMessageFromCode(*express) : std::nullopt;
    if (!message) return text;
    const auto texts = m_env.texts();
    return kindsS(texts.expressMessageLabel() + QStringLiteral(" · ") + kindsExpressText(texts, *message));
}

// Collects what the action buttons of a notification need. An empty result is not an error: the
// callers still show the notification, just without actions.
std::optional<NotificationActionContext> NotificationController::actionContext(NotificationScope scope,
                                                                               const std::string& target,
                                                                               const std::string& reference,
                                                                               bool sos,
                                                                               std::int64_t revision) const {
    const auto owner = ownId();
    if (!owner || !m_env.now) return std::nullopt;
    std::optional<std::string> fingerprint;
    // A contact must have a known fingerprint, otherwise there are no actions. A group passes this
    // step with an empty fingerprint.
    if (scope == NotificationScope::contact) {
        fingerprint = m_env.contactFingerprint ? m_env.contactFingerprint(target) : std::nullopt;
        if (!fingerprint) return std::nullopt;
    }
    const auto texts = m_env.texts();
    NotificationActionContext::Choices choices;
    // The twelve codes match the twelve cases of kindsExpressText. The result is dereferenced
    // unchecked, so expressMessageFromCode has to know each code from 1 to 12; raising the limit
    // without a matching message would dereference an empty optional.
    for (std::int64_t code = 1; code <= 12; ++code) {
        const auto message = *expressMessageFromCode(code);
        choices.emplace_back(kindsS(kindsExpressText(texts, message)), message);
    }
    try {
        return NotificationActionContext(scope, *owner, target, reference, m_env.now(), revision,
                                         std::move(fingerprint), sos, std::move(choices));
    } catch (const ArgumentError&) {
        // A reference or label out of bounds: the notification goes
        // without actions.
        return std::nullopt;
    }
}

SharedResult<void> NotificationController::showChatReceivedNotification(std::string senderName, std::string text,
                                                                        std::string appUser, std::string deviceId,
                                                                        std::optional<std::int64_t> express,
                                                                        std::string uniqueId, bool sos) {
    // Copies the arguments into the closure, which passes them by value to chatReceived. The
    // coroutine then owns its strings and can use them after its waits, when the caller's may be
    // gone.
    return runPrivate([=, this]() { return chatReceived(senderName, text, appUser, deviceId, express, uniqueId, sos); });
}

// Filters first and builds afterwards: the stored message, if it can be read, decides whether this
// is an SOS update, an ended SOS or a contact card. What remains is shown as an SOS, a card or a
// plain chat message.
QCoro::Task<void> NotificationController::chatReceived(std::string senderName, std::string text, std::string appUser,
                                                       std::string deviceId, std::optional<std::int64_t> express,
                                                       std::string uniqueId, bool sos) {
    // Taken before the first wait, so the stamp belongs to the moment the message came in. It is
    // tested after ready() and travels with the notification into display.
    const auto stamp = capture(NotificationScope::contact, deviceId, uniqueId);
    auto starting = ready();
    co_await starting;
    if (m_closed || !m_available || !mayPublish(stamp)) co_return;
    bool card = false;
    std::function<bool()> current;
    if (m_env.storedMessage) {
        auto reading = m_env.storedMessage(uniqueId);
        const auto stored = co_await reading;
        // An author's later word on an SOS never notifies by itself, and an
        // SOS that ended before it was announced withdraws instead.
        if (stored && stored->sosUpdate) co_return;
        if (stored && stored->sosEnded()) {
            auto withdrawing = withdrawSos(NotificationScope::contact, deviceId, uniqueId, notification_id::kContactSos);
            co_await withdrawing;
            co_return;
        }
        // Reading the store was another wait, so closing or losing the notifications in the
        // meantime has to be noticed here.
        if (m_closed || !m_available) co_return;
        card = stored && stored->messageType == MessageType::contactCard;
        if (card) {
            // Announced only while the card may still be exchanged with
            // the contact it came from.
            current = [this, deviceId] {
                return m_env.mayExchangeContactCard && m_env.mayExchangeContactCard(deviceId);
            };
            // The stored card must carry its data, come from the very device being announced and
            // not be one this side sent. The closure is asked here once and is also passed on as
            // notification.current.
            if (!stored->contactCard || stored->fromDeviceId != deviceId || stored->sent || !current()) co_return;
        }
    }
    // A contact card is never announced as an SOS, even if the caller set the flag. The id,
    // channel, title, body and tag below all follow this value, not the raw argument.
    const bool sosNotice = sos && !card;
    const auto texts = m_env.texts();
    const auto name = isolatedNickname(senderName);
    NotificationShow notification;
    // An SOS keeps a notification of its own, which no later message
    // replaces.
    notification.id = sosNotice ? notification_id::kContactSos : notification_id::kPrivateMessage;
    notification.channel = sosNotice ? notification_channel::kSos : notification_channel::kChat;
    notification.title = kindsS(sosNotice ? texts.sosIncoming(kindsQ(name))
                                : card    ? texts.contactCardReceived(kindsQ(name))
                                          : texts.notificationChatTitle(kindsQ(name)));
    // An SOS shows a fixed text instead of the message's own words. A card leaves the body empty,
    // since its title already says what arrived.
    notification.body = sosNotice ? kindsS(texts.sosView()) : card ? std::string() : notificationText(text, express);
    // With no own id the owner entry is still present, but holds a null value.
    ValueMap payload{{Value("owner"), ownId() ? Value(*ownId()) : Value()},
                     {Value("action"), Value(notification_action::kChat)},
                     {Value("appUser"), Value(appUser)},
                     {Value("deviceId"), Value(deviceId)}};
    notification.payload = toJsonText(Value(std::move(payload)));
    // The SOS tag ends in the message id, so two SOS of one contact have different tags. The chat
    // tag depends on the contact alone, so two chat messages from one device share it.
    notification.tag = sosNotice ? "ulvox:sos:contact:" + kindsDigest(deviceId) + ":" + uniqueId
                                 : "ulvox:chat:" + kindsDigest(deviceId);
    // A card offers no actions.
    if (!card) notification.context = actionContext(NotificationScope::contact, deviceId, uniqueId, sosNotice);
    notification.sender = name;
    notification.stamp = stamp;
    notification.current = std::move(current);
    // Read before the move below, since recordShown needs the id after the notification has been
    // given away.
    const auto id = notification.id;
    auto showing = display(std::move(notification));
    const auto shown = co_await showing;
    // Only what was really shown is recorded; withdrawSos compares the target and the reference
    // with this record before it cancels.
    if (shown.shown) recordShown(id, shown.native, NotificationScope::contact, deviceId, uniqueId);
}

// Plays sound or other attention feedback instead of showing a notification, at most once per
// message while its id is still remembered.
QCoro::Task<void> NotificationController::foregroundMessage(std::string uniqueId, bool sos) {
    if (m_closed || !m_env.canCommunicate()) co_return;
    if (std::find(m_foregroundMessages.begin(), m_foregroundMessages.end(), uniqueId) != m_foregroundMessages.end())
        co_return;
    // Noted before the first wait, so a second call for the same message returns even while the
    // first one is still waiting for ready().
    m_foregroundMessages.push_back(uniqueId);
    // With 512 ids held, the next one pushes out the oldest. That oldest message would count as
    // new if it were reported again.
    if (m_foregroundMessages.size() > kKindsMaxForegroundMessages) {
        m_foregroundMessages.erase(m_foregroundMessages.begin());
    }
    auto starting = ready();
    co_await starting;
    if (m_closed || !m_available || m_env.attention == nullptr) co_return;
    auto playing = m_env.attention->play(sos ? AttentionKind::sos : AttentionKind::message,
                                         sos ? notification_channel::kSos : notification_channel::kChat);
    co_await playing;
}

// Returns true only if the reminder is found among the pending requests afterwards. stillWanted
// must be callable; it is asked before and after the wait for ready(), so a reminder dropped
// meanwhile is not scheduled.
QCoro::Task<bool> NotificationController::schedulePrivateInternetReminder(std::int32_t id, ProtocolTime at,
                                                                          std::function<bool()> stillWanted) {
    if (m_closed || !stillWanted()) co_return false;
    auto starting = ready();
    co_await starting;
    if (!m_available || m_closed || !stillWanted()) co_return false;
    const auto texts = m_env.texts();
    // A time already past gives a delay of zero instead of a negative one: 90 seconds ahead
    // becomes 90000 ms, 5 seconds ago becomes 0.
    const auto delay =
        std::max(std::chrono::milliseconds(0), std::chrono::duration_cast<std::chrono::milliseconds>(at - m_env.now()));
    auto scheduling = m_env.notifications->schedule(
        LocalNotification{id, kindsS(texts.privateInternetTitle()), kindsS(texts.privateInternetProximity()),
                          notification_channel::kPrivateInternet, std::nullopt},
        delay);
    co_await scheduling;
    // The answer comes from the list of pending requests, not from schedule() having returned
    // without an error.
    const auto pending = m_env.notifications->pendingRequests();
    co_return std::any_of(pending.begin(), pending.end(),
                          [id](const LocalNotification& request) { return request.id == id; });
}

QCoro::Task<void> NotificationController::cancelPrivateInternetReminder(std::int32_t id) {
    auto starting = ready();
    co_await starting;
    // Throws instead of returning quietly, so the caller learns that the cancellation did not take
    // place and the reminder may still be pending.
    if (!m_available) throw StateError("Local notifications unavailable");
    auto cancelling = m_env.notifications->cancel(id);
    co_await cancelling;
}

// Keeps one record per notification id. A newer notification under the same id replaces the older
// record, so the list tells which message currently stands behind an id.
void NotificationController::recordShown(std::int32_t id, bool native, NotificationScope scope,
                                         const std::string& target, const std::string& reference) {
    std::erase_if(m_shownActionable, [id](const ShownActionable& shown) { return shown.id == id; });
    // Makes room before adding, so the list does not grow past 512. For a record dropped here
    // withdrawSos still purges, but finds nothing to cancel.
    if (m_shownActionable.size() >= kKindsMaxShownActionable) m_shownActionable.erase(m_shownActionable.begin());
    m_shownActionable.push_back({id, native, scope, target, reference});
}

SharedResult<void> NotificationController::syncPrivateSos(Message message) {
    return runPrivate([this, message = std::move(message)]() { return syncPrivateSosNow(message); });
}

// Takes down a private SOS after it has ended. The stored message decides, not the one passed in,
// so the final status must be in the store before this runs.
QCoro::Task<void> NotificationController::syncPrivateSosNow(Message message) {
    if (m_closed || !m_env.storedMessage) co_return;
    auto starting = ready();
    co_await starting;
    // An update names the SOS it belongs to; otherwise the message is itself the SOS. If update U
    // refers to SOS A, A is looked up and U is not.
    const auto reference = message.sosUpdate ? message.sosUpdate->reference : message.uniqueId;
    auto reading = m_env.storedMessage(reference);
    const auto stored = co_await reading;
    // Only the SOS this sender sent to this addressee ends here.
    if (!stored || stored->sent || !stored->sosEnded() || stored->fromDeviceId != message.fromDeviceId ||
        stored->toDeviceId != message.toDeviceId)
        co_return;
    auto withdrawing = withdrawSos(NotificationScope::contact, stored->fromDeviceId, reference,
                                   notification_id::kContactSos);
    co_await withdrawing;
}

// Works in two steps: the bridge purges by target and reference, then the notification under the
// given id is cancelled if it still belongs to this SOS. The tests for closed and available live
// here, so callers need not repeat them.
QCoro::Task<void> NotificationController::withdrawSos(NotificationScope scope, std::string target,
                                                      std::string reference, std::int32_t id) {
    if (m_closed || !m_available) co_return;
    auto purging = m_env.bridge->purge(
        scope == NotificationScope::group ? NotificationPurge::endedGroup : NotificationPurge::endedContact, target,
        reference);
    co_await purging;
    // Searched after the purge, because other calls may have changed the list during that wait and
    // an iterator found earlier could be invalid.
    const auto record = std::find_if(m_shownActionable.begin(), m_shownActionable.end(),
                                     [id](const ShownActionable& shown) { return shown.id == id; });
    // The contact SOS share one id. If SOS A was shown and SOS B then took its place, the record
    // names B, and the end of A must leave B on screen.
    if (record == m_shownActionable.end() || record->scope != scope || record->target != target ||
        record->reference != reference)
        co_return;
    const bool native = record->native;
    // Removed before the cancellation is awaited, so a second withdrawal arriving meanwhile finds
    // no record and stops. The native flag is copied first because the erase invalidates the
    // iterator.
    m_shownActionable.erase(record);
    // For a native notification the purge above is the only step; only the others are cancelled by
    // id.
    if (!native) {
        auto cancelling = m_env.notifications->cancel(id);
        co_await cancelling;
    }
}

QCoro::Task<void> NotificationController::showFileTransferNotification(std::string senderName,
                                                                       std::string fileName) {
    auto starting = ready();
    co_await starting;
    if (m_closed || !m_available) co_return;
    const auto texts = m_env.texts();
    NotificationShow notification;
    // File notices share one id and one tag, so they are not kept apart by sender or file.
    notification.id = notification_id::kFile;
    notification.title = kindsS(texts.notificationFileTitle());
    notification.body = kindsS(texts.notificationFileBody(kindsQ(fileName), kindsQ(isolatedNickname(senderName))));
    notification.channel = notification_channel::kFileTransfer;
    notification.tag = "ulvox:file";
    notification.localOnly = true;
    auto showing = display(std::move(notification));
    // The result is not recorded, as no SOS withdrawal ever refers to a file notice.
    co_await showing;
}

SharedResult<void> NotificationController::showGroupReceivedNotification(NotificationGroup group, ValueMap message) {
    return runPrivate([this, group = std::move(group), message = std::move(message)]() {
        return groupReceived(group, message);
    });
}

// Runs in a fixed order: drop own and blocked messages, withdraw an SOS that has ended, apply mute
// and mention rules, skip repeats, then give feedback or show. The withdrawal comes before the
// mute rules, so an ended SOS also disappears in a muted group.
QCoro::Task<void> NotificationController::groupReceived(NotificationGroup group, ValueMap message) {
    const auto* authorText = message.get("author").text();
    const auto* idText = message.get("id").text();
    // Without a text author and id the message could be neither checked against the block list nor
    // recognised as a repeat, so it is dropped.
    if (authorText == nullptr || idText == nullptr) co_return;
    const std::string author = *authorText;
    const std::string messageId = *idText;
    const auto local = m_env.localDeviceId ? m_env.localDeviceId() : std::nullopt;
    // A closure rather than a stored answer, because it is asked again after the waits, when the
    // author may have been blocked in the meantime.
    const auto blocked = [this, &author] { return m_env.blacklisted && m_env.blacklisted(author); };
    const auto stamp = capture(NotificationScope::group, group.id, messageId);
    if (!mayPublish(stamp) || (local && author == *local) || blocked()) co_return;
    auto starting = ready();
    co_await starting;
    // Reads the group as it is now and falls back to the one passed in when there is no live one.
    // mayNotify calls it again later, while the snapshot below stays fixed for comparison.
    const auto liveGroup = [this, &group]() {
        auto live = m_env.liveGroup ? m_env.liveGroup(group.id) : std::nullopt;
        return live ? *live : group;
    };
    const auto live = liveGroup();
    // The SOS this message is, or that its author's update refers to, has
    // ended once the group holds its final status.
    const auto update = AuthorUpdate::tryParse(message.get("sosUpdate"));
    const auto& reference = update ? update->reference : messageId;
    const auto referenced = std::find_if(live.messages.begin(), live.messages.end(), [&reference](const ValueMap& held) {
        return held.get("id") == Value(reference);
    });
    bool ended = false;
    // The author must be the same as that of the incoming message, so another member's update
    // cannot end someone's SOS. The referenced message must also be marked as an SOS itself.
    if (referenced != live.messages.end() && referenced->get("author") == Value(author) &&
        referenced->get("sos").isTrue()) {
        const auto* status = referenced->get("sosFinalStatus").text();
        const auto final = status != nullptr ? authorUpdateStatusFromWire(*status) : std::nullopt;
        // A status of info leaves the SOS running. A missing or unknown status also counts as not
        // ended.
        ended = final && *final != AuthorUpdateStatus::info;
    }
    if (ended) {
        auto withdrawing =
            withdrawSos(NotificationScope::group, group.id, reference, notification_id::group(group.id));
        co_await withdrawing;
    }
    // An author's later word on an SOS never notifies by itself.
    if (update || ended) co_return;
    if (!m_available || m_closed || !m_env.canCommunicate() || blocked() ||
        (m_env.showsGroupMessage && !m_env.showsGroupMessage(message)))
        co_return;
    const bool sos = message.get("sos").isTrue();
    // An SOS, a safety message or one with an arrival entry is urgent: it passes a muted group and
    // needs no mention.
    const bool urgent = sos || message.get("safety").isTrue() || !message.get("arrival").isNull();
    const auto mentionsMe = [this, &group, &message, &messageId] {
        return message.get("mentions").isList() && m_env.mentionsLocalMember &&
               m_env.mentionsLocalMember(group.id, messageId);
    };
    const bool mentioned = !urgent && live.mentionAlerts && mentionsMe();
    // Asked again after every wait: a muted group notifies only mentions.
    const auto mayNotify = [=]() {
        if (urgent) return true;
        const auto now = liveGroup();
        bool stillMentioned = mentioned;
        if (mentioned && (!now.mentionAlerts || now.epoch != live.epoch || !mentionsMe())) stillMentioned = false;
        return now.muted ? stillMentioned : true;
    };
    if (!mayNotify()) co_return;

    const auto key = group.id + ":" + messageId;
    if (std::find(m_notifiedGroupMessages.begin(), m_notifiedGroupMessages.end(), key) !=
        m_notifiedGroupMessages.end())
        co_return;
    // Noted only after the mute rules have passed, so a message held back by them is not
    // remembered as announced. It happens before the next wait, so a parallel call for the same
    // message stops above.
    m_notifiedGroupMessages.push_back(key);
    if (m_notifiedGroupMessages.size() > kKindsMaxNotifiedGroupMessages) {
        m_notifiedGroupMessages.erase(m_notifiedGroupMessages.begin());
    }
    // The group on screen gets attention feedback instead.
    if (m_env.groupVisible && m_env.groupVisible(group.id)) {
        if (m_env.attention) {
            auto playing = m_env.attention->play(sos ? AttentionKind::sos : AttentionKind::message,
                                                 sos ? notification_channel::kSos : notification_channel::kGroup);
            co_await playing;
        }
        // Leaves without a notification even if there is no attention port; the message already
        // counts as announced.
        co_return;
    }

    const auto texts = m_env.texts();
    std::string authorName;
    // The name sent with the message wins over the one in the member list. If neither exists, the
    // name stays empty.
    if (const auto* given = message.get("authorName").text()) {
        authorName = *given;
    } else if (const auto member = live.memberNames.find(author); member != live.memberNames.end()) {
        authorName = member->second;
    }
    const auto wrappedAuthor = isolatedNickname(authorName);
    std::optional<std::int64_t> express;
    if (const auto* code = message.get("express").integer()) express = *code;
    const auto* text = message.get("text").text();
    NotificationShow notification;
    notification.id = notification_id::group(group.id);
    notification.title = isolatedNickname(live.name);
    // An SOS shows a fixed text. Otherwise the parts are joined in order, for example "mention
    // text · author · hello", and the first part is left out when the local member is not
    // mentioned.
    notification.body = sos ? kindsS(texts.sosView())
                            : (mentioned ? kindsS(texts.groupMentionNotification()) + " · " : std::string()) +
                                  wrappedAuthor + " · " + notificationText(text ? *text : std::string(), express);
    notification.channel = sos ? notification_channel::kSos : notification_channel::kGroup;
    ValueMap payload{{Value("owner"), ownId() ? Value(*ownId()) : Value()},
                     {Value("action"), Value(notification_action::kGroup)},
                     {Value("groupId"), Value(group.id)}};
    notification.payload = toJsonText(Value(std::move(payload)));
    notification.tag = sos ? "ulvox:sos:group:" + kindsDigest(group.id) + ":" + messageId
                           : "ulvox:group:" + kindsDigest(group.id);
    // The epoch of the snapshot goes along as the revision, which the private messages leave at
    // its declared default.
    notification.context = actionContext(NotificationScope::group, group.id, messageId, sos, live.epoch);
    notification.sender = wrappedAuthor;
    notification.current = mayNotify;
    notification.stamp = stamp;
    auto showing = display(std::move(notification));
    const auto shown = co_await showing;
    if (shown.shown) {
        recordShown(notification_id::group(group.id), shown.native, NotificationScope::group, group.id, messageId);
    }
}

// Optional callbacks that are not set do not stand in the way: no showsProfile means shown, no
// blacklisted means not blocked. canCommunicate has no such test and must be set. The own device
// is never announced.
bool NotificationController::mayNotifyPeer(const std::string& deviceId) const {
    const auto local = m_env.localDeviceId ? m_env.localDeviceId() : std::nullopt;
    return !m_closed && m_env.canCommunicate() && (!m_env.showsProfile || m_env.showsProfile(deviceId)) &&
           !(local && *local == deviceId) && !(m_env.blacklisted && m_env.blacklisted(deviceId));
}

// Announces a person at most once per cooldown. The time is noted before showing, so a second
// sighting during the wait is already held back, and it is taken back if showing fails.
QCoro::Task<void> NotificationController::showUserNearbyNotification(NotificationPeer peer) {
    if (!mayNotifyPeer(peer.deviceId)) co_return;
    auto starting = ready();
    co_await starting;
    if (!m_available || !mayNotifyPeer(peer.deviceId)) co_return;
    // Measured on the monotonic clock, so a changed wall clock neither
    // silences nor repeats a person.
    const auto now = m_env.timers->now();
    const auto cooldown = std::chrono::duration_cast<std::chrono::milliseconds>(
        m_env.cooldown ? m_env.cooldown() : std::chrono::minutes(5));
    auto recorded = std::find_if(m_nearbyTimes.begin(), m_nearbyTimes.end(),
                                 [&peer](const auto& entry) { return entry.first == peer.deviceId; });
    if (recorded != m_nearbyTimes.end()) {
        // With the default of five minutes, a person noted at minute 0 is skipped at minute 4
        // without renewing the time, and announced again at minute 5, because the test is strictly
        // less than.
        if (now - recorded->second < cooldown) co_return;
        // Removed and added again at the end, so the front entry dropped at the limit is not the
        // person just announced.
        m_nearbyTimes.erase(recorded);
    }
    m_nearbyTimes.emplace_back(peer.deviceId, now);
    if (m_nearbyTimes.size() > kKindsMaxNearbyTimes) m_nearbyTimes.erase(m_nearbyTimes.begin());

    const auto texts = m_env.texts();
    auto name = isolatedNickname(peer.username);
    // Both limits are included: 18 and 130 are shown, while 17 and 131 leave the name without an
    // age.
    if (peer.age && *peer.age >= 18 && *peer.age <= 130) name += " · " + kindsS(texts.peerAge(*peer.age));
    const bool generic = genericPreview();
    LocalNotification local{notification_id::kNearby, kindsS(texts.notificationNearbyTitle()),
                            generic ? kindsS(texts.notificationPrivatePreview())
                                    : kindsS(texts.notificationNearbyBody(kindsQ(name))),
                            notification_channel::kNearby,
                            previewPayload(toJsonText(Value(ValueMap{
                                               {Value("action"), Value(notification_action::kDevice)},
                                               {Value("owner"), ownId() ? Value(*ownId()) : Value()}})),
                                           generic, false)};
    // Counts the notifications with a name that are being shown. The first renews m_enrichedIdle
    // and the last completes it: with two overlapping, the count goes 0, 1, 2, 1, 0 and the result
    // completes once, at the end.
    if (!generic && m_enrichedInFlight++ == 0) m_enrichedIdle = SharedResult<void>();
    try {
        auto showing = m_env.notifications->show(std::move(local));
        co_await showing;
    } catch (const std::exception& error) {
        // Searched anew because the list may have changed during the wait. Matching the time as
        // well as the id removes only the entry this call wrote, so the failed attempt does not
        // use up the cooldown.
        auto mine = std::find_if(m_nearbyTimes.begin(), m_nearbyTimes.end(), [&](const auto& entry) {
            return entry.first == peer.deviceId && entry.second == now;
        });
        if (mine != m_nearbyTimes.end()) m_nearbyTimes.erase(mine);
        qCWarning(lcAppShell).noquote() << "Proximity notification unavailable:" << error.what();
    }
    if (!generic && --m_enrichedInFlight == 0) m_enrichedIdle.complete();
}

// Carries the cooldown over when a person appears under a new id, so the change alone does not
// announce them again. Without an entry for the previous id nothing changes.
void NotificationController::recognizePeer(const std::string& previousId, const std::string& currentId) {
    auto previous = std::find_if(m_nearbyTimes.begin(), m_nearbyTimes.end(),
                                 [&previousId](const auto& entry) { return entry.first == previousId; });
    if (previous == m_nearbyTimes.end()) return;
    const auto time = previous->second;
    m_nearbyTimes.erase(previous);
    // An entry the current id already has gives way to the carried-over time, so there is still
    // one entry per id. The time was copied before, since the erase above invalidates the
    // iterator.
    std::erase_if(m_nearbyTimes, [&currentId](const auto& entry) { return entry.first == currentId; });
    m_nearbyTimes.emplace_back(currentId, time);
}

}  // namespace ulvox
