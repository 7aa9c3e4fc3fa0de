/*
 * Shows notifications with buttons for the application and carries the presses back to it. `post`
 * records under the server's id what each button means; a press or typed reply is looked up there,
 * stored in the journal as a command with a fresh token, and announced. The application then
 * fetches the commands with "pending" and ends each with "complete" or "deferred", whose token
 * leads `report` back to the notification. A plain click bypasses the journal and waits in
 * `m_open` for "takeOpen". Methods suspend while the server answers, so entries of `m_posted` must
 * be looked up again after a wait.
 */
#include "shell/notification_actions_handler.h"

#include <algorithm>
#include <utility>
#include <vector>

#include <QCoroTask>
#include <QRandomGenerator>

#include "shell/freedesktop_notifications.h"
#include "shell/notification_press_journal.h"
#include "ulvox_protocol/json.h"
#include "ulvoxen_app/kernel/platform/app_log.h"
#include "ulvoxen_app/kernel/platform/platform_channels.h"

namespace ulvox {

namespace {

// What the application shows when it has no text of its own to send.
constexpr const char* kActionsGenericBody = "Open Ulvoxen to read the notification.";

// The reference points into `arguments`; callers that go on to suspend keep a copy. A missing key
// and a value that is not text are refused alike.
const std::string& actionsText(const Value& arguments, std::string_view key) {
    const auto* text = arguments[key].text();
    if (text == nullptr) throw PlatformException("invalid-arguments", "Expected " + std::string(key));
    return *text;
}

// Text that is not JSON and JSON that is not an object, such as "[1]", both give nothing.
// `retireEnrichedPreviews` withdraws a notification whose payload cannot be read this way.
std::optional<ValueMap> actionsPayloadMap(const std::string& payload) {
    try {
        auto value = parseJson(payload);
        if (auto* map = value.map()) return std::move(*map);
    } catch (const Error&) {
    }
    return std::nullopt;
}

// 24 characters of the token alphabet from the system's random source.
std::string actionsToken() {
    // The alphabet has 26 + 26 + 10 + 2 = 64 characters, so `bounded(64)`, which yields 0 to 63,
    // reaches each of them and never the closing zero. A change to the alphabet must change that
    // bound too.
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string token;
    for (int i = 0; i < 24; ++i) token += kAlphabet[QRandomGenerator::system()->bounded(64)];
    return token;
}

}  // namespace

// An empty `clock` falls back to the system's wall clock. `journal` may be null: `post` then
// answers false, presses are ignored and "pending" gives an empty list.
NotificationActionsHandler::NotificationActionsHandler(PlatformChannels& channels,
                                                       FreedesktopNotifications& notifications,
                                                       std::shared_ptr<NotificationPressJournal> journal,
                                                       std::function<ProtocolTime()> clock)
    : m_channels(channels),
      m_notifications(notifications),
      m_journal(std::move(journal)),
      m_clock(clock ? std::move(clock) : std::function<ProtocolTime()>(&ProtocolClock::systemWallClock)) {}

NotificationActionsHandler::~NotificationActionsHandler() {
    // The registered function holds `this`, so it must go before the object does. An object that
    // was never installed leaves the channel's handler alone.
    if (m_installed) m_channels.setNativeHandler(kNotificationActionsChannel, {});
}

void NotificationActionsHandler::install() {
    // A second call must do nothing: connecting the signals again would store each press twice.
    if (m_installed) return;
    m_installed = true;
    m_channels.setNativeHandler(kNotificationActionsChannel, [this](std::string method, Value arguments) {
        return handle(std::move(method), std::move(arguments));
    });
    connect(&m_notifications, &FreedesktopNotifications::activated, this, &NotificationActionsHandler::clicked);
    connect(&m_notifications, &FreedesktopNotifications::residentAction, this, &NotificationActionsHandler::pressed);
    connect(&m_notifications, &FreedesktopNotifications::residentReplied, this, &NotificationActionsHandler::replied);
    // Once the server has closed a notification its buttons mean nothing. A press already stored
    // stays in the journal, and its later `report` finds no entry here and shows nothing.
    connect(&m_notifications, &FreedesktopNotifications::residentClosed, this,
            [this](std::uint32_t serverId) { m_posted.erase(serverId); });
}

// The call carries no press, it only tells the application to ask for them. It runs on in
// `m_tasks`, so `keep` returns without waiting for an answer.
void NotificationActionsHandler::announce() {
    m_tasks.start([this]() -> QCoro::Task<void> {
        try {
            auto call = m_channels.invokeApplication(kNotificationActionsChannel, "pending", Value());
            co_await call;
        } catch (const std::exception& error) {
            // The application reads the journal when it next drains.
            qCDebug(lcPlatform) << "Notification press not announced:" << error.what();
        }
    });
}

void NotificationActionsHandler::pressed(std::uint32_t serverId, const QString& key) {
    const auto posted = m_posted.find(serverId);
    if (posted == m_posted.end() || !m_journal) return;
    if (key == QStringLiteral("default")) {
        // A click on the notification itself takes the same path as an ordinary notification's
        // click. `clicked` makes no use of the id, so 0 will do.
        if (posted->second.payload) clicked(0, QString::fromStdString(*posted->second.payload));
        return;
    }
    // The reply field's key carries no text: the text comes as a reply.
    if (key == QString::fromUtf8(kInlineReplyKey)) return;
    // `report` empties `presses` once the application has answered, so a late press on an old
    // button ends here.
    const auto press = posted->second.presses.find(key);
    if (press == posted->second.presses.end()) return;
    keep(serverId, press->second.first, press->second.second);
}

void NotificationActionsHandler::replied(std::uint32_t serverId, const QString& text) {
    const auto posted = m_posted.find(serverId);
    // Only a notification shown with the reply field takes text, and only
    // until its answer replaced its buttons.
    if (posted == m_posted.end() || !m_journal || !posted->second.presses.contains(QString::fromUtf8(kInlineReplyKey))) return;
    keep(serverId, NotificationActionKind::reply, text.toStdString());
}

void NotificationActionsHandler::keep(std::uint32_t serverId, NotificationActionKind kind, std::string input) {
    const auto posted = m_posted.find(serverId);
    if (posted == m_posted.end()) return;
    // One reading of the clock serves both the command and the journal. The command's own time is
    // never before its context was issued: with a context from 1000 and a clock at 990 it gets
    // 1000, while the journal is still given 990.
    const auto now = m_clock();
    const auto& context = posted->second.context;
    try {
        // The command refuses empty, oversized or malformed text.
        const NotificationCommand command(actionsToken(), kind, std::move(input), context,
                                          std::max(now, context.issuedAt()));
        if (!m_journal->add(command, now)) {
            qCWarning(lcPlatform) << "Notification press dropped: too many waiting";
            return;
        }
        // Noted only after the journal took the command; `report` uses it to find the notification
        // that must show the answer.
        m_pressNotices[command.token()] = serverId;
    } catch (const std::exception& error) {
        // Nothing may be thrown out of here, since this runs from a Qt signal and Qt does not
        // carry exceptions through its signal delivery.
        qCWarning(lcPlatform) << "Notification press not kept:" << error.what();
        return;
    }
    // Comes after the journal has the press; announced sooner, the application could ask and find
    // nothing.
    announce();
}

// False tells the application that no notification with buttons was shown: there is no journal,
// the arguments, context or tag cannot be used, or the server gave no id.
QCoro::Task<Value> NotificationActionsHandler::post(Value arguments) {
    if (!m_journal || !arguments.isMap()) co_return Value(false);
    auto context = NotificationActionContext::parse(arguments["context"]);
    const auto* tag = arguments["tag"].text();
    if (!context || tag == nullptr) co_return Value(false);
    const auto* title = arguments["title"].text();
    const auto* body = arguments["body"].text();
    // A missing label and an empty one both give an empty string, which `offer` skips, so the
    // application leaves out a button by not labelling it.
    const auto label = [&arguments](std::string_view key) {
        const auto* text = arguments["labels"][key].text();
        return text != nullptr && !text->empty() ? QString::fromStdString(*text) : QString();
    };
    // The title is kept because `report` shows it again with the answer. The body is not, as later
    // updates bring their own.
    Posted posted{*tag, *context, title != nullptr ? *title : std::string(), std::nullopt, {}, false, {}};
    QStringList actions;
    if (const auto* payload = arguments["payload"].text()) {
        posted.payload = *payload;
        // The list alternates key and label. "default" is the key the desktop uses for a click on
        // the notification itself, so its label is left empty.
        actions << QStringLiteral("default") << QString();
    }
    // A button is listed and given its meaning in one step, so the keys the user can press and
    // those in `presses` cannot drift apart. "default" is the exception, as `pressed` handles it
    // by the payload.
    const auto offer = [&](QString key, QString text, NotificationActionKind kind, std::string input) {
        if (text.isEmpty() || !context->permits(kind)) return;
        actions << key << text;
        posted.presses[key] = {kind, std::move(input)};
    };
    if (context->scope() == NotificationScope::journey) {
        offer(QStringLiteral("confirm"), label("confirm"), NotificationActionKind::confirm, {});
        int index = 0;
        // Two extensions get the keys "extend:0" and "extend:1". The key only finds the entry;
        // what goes to the application is the extension's text.
        for (const auto& [text, seconds] : context->extensions()) {
            offer(QStringLiteral("extend:%1").arg(index++), QString::fromStdString(text),
                  NotificationActionKind::extend, text);
        }
    } else {
        // Typed text only where the service has a field for it.
        if (m_notifications.inlineReply()) {
            offer(QString::fromUtf8(kInlineReplyKey), label("reply"), NotificationActionKind::reply, {});
        }
        offer(QStringLiteral("read"), label("read"), NotificationActionKind::read, {});
        int index = 0;
        // A choice is stored as a reply with its text as input, so the application receives it
        // just as if the user had typed it.
        for (const auto& [text, code] : context->choices()) {
            offer(QStringLiteral("choice:%1").arg(index++), QString::fromStdString(text),
                  NotificationActionKind::reply, text);
        }
        offer(QStringLiteral("coming"), label("coming"), NotificationActionKind::coming, {});
        offer(QStringLiteral("where"), label("where"), NotificationActionKind::where, {});
    }
    // Zero asks the server for a new notification. A notification already shown with the same tag
    // gives its id instead, so one tag does not pile up several.
    std::uint32_t replaces = 0;
    for (const auto& [serverId, shown] : m_posted) {
        if (shown.tag == *tag) replaces = serverId;
    }
    auto showing = m_notifications.showResident(replaces, QString::fromStdString(posted.title),
                                                QString::fromStdString(body != nullptr ? *body : std::string()),
                                                actions);
    const auto serverId = co_await showing;
    // Nothing has been recorded yet, so a failed update leaves the older notification's entry as
    // it was.
    if (!serverId) co_return Value(false);
    posted.actions = actions;
    // Anything but "enriched", a missing value included, counts as generic, and
    // `retireEnrichedPreviews` passes over it.
    posted.generic = arguments["previewPrivacy"] != Value("enriched");
    // The server may answer with another id than the one replaced. If 7 was replaced and 9 comes
    // back, entry 7 goes and 9 is added; if 7 comes back, it is simply written anew.
    if (replaces != 0) m_posted.erase(replaces);
    m_posted.insert_or_assign(*serverId, std::move(posted));
    co_return Value(true);
}

QCoro::Task<Value> NotificationActionsHandler::report(Value arguments) {
    if (!arguments.isMap()) throw PlatformException("invalid-arguments", "Expected a map");
    const auto token = actionsText(arguments, "token");
    const auto feedback = actionsText(arguments, "feedback");
    // The command leaves the journal first, whether or not its notification is still there to show
    // the answer; otherwise the next "pending" would hand it out again.
    if (m_journal) m_journal->remove(token);
    const auto notice = m_pressNotices.find(token);
    if (notice == m_pressNotices.end()) co_return Value();
    const auto serverId = notice->second;
    // Removed before the wait below, so a second report for the same token changes nothing on the
    // screen.
    m_pressNotices.erase(notice);
    const auto posted = m_posted.find(serverId);
    if (posted == m_posted.end()) co_return Value();
    // The answer replaces the buttons: pressing again would only repeat it.
    auto showing = m_notifications.showResident(serverId, QString::fromStdString(posted->second.title),
                                                QString::fromStdString(feedback), {});
    const auto shown = co_await showing;
    // The user may have closed the notification during the wait, which erases its entry and makes
    // the earlier iterator invalid.
    const auto again = m_posted.find(serverId);
    if (again != m_posted.end()) {
        again->second.presses.clear();
        // The entry follows the notification to its new id; left under the old one, later clicks,
        // closing and purging would miss it.
        if (shown && *shown != serverId) {
            auto moved = std::move(again->second);
            m_posted.erase(again);
            m_posted.insert_or_assign(*shown, std::move(moved));
        }
    }
    co_return Value();
}

// Each filter that is absent matches everything, so an empty map withdraws all notifications with
// buttons and their presses. A scope of "endedGroup" with target "g1" takes only those of scope
// "group" whose target is "g1".
QCoro::Task<Value> NotificationActionsHandler::purge(Value arguments) {
    if (!arguments.isMap()) throw PlatformException("invalid-arguments", "Expected a map");
    std::optional<std::string> scope;
    if (const auto* name = arguments["scope"].text()) {
        // An ended SOS withdraws the notifications of its conversation or group.
        scope = *name == "endedContact" ? "contact" : *name == "endedGroup" ? "group" : *name;
    }
    const auto* target = arguments["target"].text();
    const auto* reference = arguments["reference"].text();
    const auto matches = [&](const NotificationActionContext& context) {
        return (!scope || notificationScopeName(context.scope()) == *scope) &&
               (target == nullptr || context.target() == *target) &&
               (reference == nullptr || context.reference() == *reference);
    };
    if (m_journal) {
        m_journal->removeWhere([&](const NotificationCommand& press) { return matches(press.context()); });
    }
    // The ids are gathered first because closing suspends, and a signal handled meanwhile may
    // change `m_posted` under a running loop.
    std::vector<std::uint32_t> closing;
    for (const auto& [serverId, posted] : m_posted) {
        if (matches(posted.context)) closing.push_back(serverId);
    }
    for (const auto serverId : closing) {
        // Erased before the server is asked, so a press that arrives while the notification is
        // closing finds no entry and is not stored.
        m_posted.erase(serverId);
        auto close = m_notifications.closeResident(serverId);
        co_await close;
    }
    co_return Value();
}

void NotificationActionsHandler::clicked(std::int32_t id, const QString& payload) {
    static_cast<void>(id);
    // Only the newest click opens something, as a newer tap replaces an older one.
    m_open = payload.toStdString();
    m_tasks.start([this]() -> QCoro::Task<void> {
        try {
            auto call = m_channels.invokeApplication(kNotificationActionsChannel, "pending", Value());
            co_await call;
        } catch (const std::exception& error) {
            // The application listens once it first used the channel; it
            // reads the click with "takeOpen" when it starts listening.
            qCDebug(lcPlatform) << "Notification click not announced:" << error.what();
        }
    });
}

// Takes message content off the screen in two passes: first the ordinary notifications, judged by
// their payload, then those with buttons, judged by their entry in `m_posted`.
QCoro::Task<Value> NotificationActionsHandler::retireEnrichedPreviews(Value arguments) {
    if (!arguments.isMap()) throw PlatformException("invalid-arguments", "Expected a map");
    const auto sosTitle = actionsText(arguments, "sosTitle");
    const auto sosBody = actionsText(arguments, "sosBody");
    const auto* genericBodyText = arguments["genericBody"].text();
    const std::string genericBody = genericBodyText != nullptr ? *genericBodyText : kActionsGenericBody;
    // A missing or null list leaves this empty, entries that are not text are skipped, and any
    // other kind of value is refused before a notification is touched.
    std::vector<std::string> publicSos;
    if (const auto* list = arguments["publicSos"].list()) {
        for (const auto& id : *list) {
            if (const auto* text = id.text()) publicSos.push_back(*text);
        }
    } else if (!arguments["publicSos"].isNull()) {
        throw PlatformException("invalid-arguments", "Expected publicSos");
    }

    for (auto notification : m_notifications.shown()) {
        // Arrival reminders never carry message content.
        if (!notification.payload || notification.channel == "arrival_check_in") continue;
        auto payload = actionsPayloadMap(*notification.payload);
        if (!payload) {
            // Nothing tells what it shows: it goes rather than stays readable.
            auto closing = m_notifications.cancel(notification.id);
            co_await closing;
            continue;
        }
        // The marker was set by an earlier pass, so repeated calls do not show the same
        // notification again.
        if (payload->get(kGenericMarker).isTrue()) continue;
        const auto* action = payload->get("action").text();
        const auto* postId = payload->get("postId").text();
        // One sign is enough: the marker, the channel, or an area activity whose post is listed.
        // With `publicSos` holding "p1", a payload with "OPEN_AREA_ACTIVITY" and postId "p1" gets
        // the SOS texts.
        const bool sos = payload->get(kSosMarker).isTrue() || notification.channel == "sos_received_channel_id" ||
                         (action != nullptr && *action == "OPEN_AREA_ACTIVITY" && postId != nullptr &&
                          std::find(publicSos.begin(), publicSos.end(), *postId) != publicSos.end());
        // The markers must be in the map before it is turned back into text below, or the next
        // pass would not see them.
        payload->set(Value(kGenericMarker), Value(true));
        if (sos) payload->set(Value(kSosMarker), Value(true));
        notification.title = sos ? sosTitle : kGenericTitle;
        notification.body = sos ? sosBody : genericBody;
        notification.payload = toJsonText(Value(std::move(*payload)));
        auto showing = m_notifications.show(std::move(notification));
        co_await showing;
    }
    // The notifications with buttons keep them, with generic texts.
    std::vector<std::uint32_t> enriched;
    for (const auto& [serverId, posted] : m_posted) {
        if (!posted.generic) enriched.push_back(serverId);
    }
    for (const auto serverId : enriched) {
        // Looked up anew on each round, since a notification can be closed while an earlier one is
        // being updated.
        const auto posted = m_posted.find(serverId);
        if (posted == m_posted.end()) continue;
        const bool sos = posted->second.context.sos();
        const auto title = QString::fromStdString(sos ? sosTitle : std::string(kGenericTitle));
        const auto body = QString::fromStdString(sos ? sosBody : genericBody);
        auto showing = m_notifications.showResident(serverId, title, body, posted->second.actions);
        co_await showing;
        if (const auto again = m_posted.find(serverId); again != m_posted.end()) {
            again->second.generic = true;
            // `report` shows the stored title again, so the enriched one must be overwritten here
            // or it would come back with the answer.
            again->second.title = title.toStdString();
        }
    }
    co_return Value(true);
}

QCoro::Task<Value> NotificationActionsHandler::handle(std::string method, Value arguments) {
    if (method == "configure") {
        m_owner = actionsText(arguments, "owner");
        co_return Value();
    }
    if (method == "post") {
        auto posting = post(std::move(arguments));
        co_return co_await posting;
    }
    if (method == "purge") {
        auto purging = purge(std::move(arguments));
        co_return co_await purging;
    }
    // Both outcomes end the command in the same way: it leaves the journal and the feedback
    // replaces the buttons.
    if (method == "complete" || method == "deferred") {
        auto reporting = report(std::move(arguments));
        co_return co_await reporting;
    }
    if (method == "pending") {
        ValueList presses;
        if (m_journal) {
            // The application may pass its own time in milliseconds; without an integer there, or
            // without a map at all, the handler's clock decides.
            const auto* millis = arguments.isMap() ? arguments["now"].integer() : nullptr;
            const auto now = millis != nullptr ? ProtocolTime(std::chrono::milliseconds(*millis)) : m_clock();
            for (const auto& press : m_journal->pending(now)) presses.push_back(press.toJson());
        }
        co_return Value(std::move(presses));
    }
    if (method == "takeOpen") {
        // Taking the click empties `m_open`, so it opens something once and a second call gets
        // null.
        auto open = std::exchange(m_open, std::nullopt);
        co_return open ? Value(std::move(*open)) : Value();
    }
    if (method == "retireEnrichedPreviews") {
        auto retiring = retireEnrichedPreviews(std::move(arguments));
        co_return co_await retiring;
    }
    if (method == "resetLocalData") {
        m_open.reset();
        auto closing = m_notifications.cancelAll();
        co_await closing;
        // The notifications with buttons and their presses go too.
        if (m_journal) m_journal->removeWhere([](const NotificationCommand&) { return true; });
        // A report that still arrives for an old token then finds no notification to update.
        m_pressNotices.clear();
        // The loop runs over a copy of the ids, as its body erases entries and suspends.
        // `cancelAll` above is not relied on for these notifications; each is closed by its own
        // id.
        for (const auto& serverId : [this] {
                 std::vector<std::uint32_t> ids;
                 for (const auto& [id, posted] : m_posted) ids.push_back(id);
                 return ids;
             }()) {
            m_posted.erase(serverId);
            auto closingResident = m_notifications.closeResident(serverId);
            co_await closingResident;
        }
        co_return Value();
    }
    throw MissingPluginException(kNotificationActionsChannel, method);
}

}  // namespace ulvox
