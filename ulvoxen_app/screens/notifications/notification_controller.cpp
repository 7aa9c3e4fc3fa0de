/*
 * Turns the app's events into system notifications, and taps back into screens. Outgoing, show()
 * makes sure the service is ready, and display() chooses real or generic text, offers it to the
 * native bridge and falls back to the local service. Incoming, a payload passes through
 * onSelectNotification() into m_pending, and drainNavigation() opens its target once the interface
 * is ready. Many steps wait, so m_closed and other conditions are tested again afterwards, and
 * onClose() sets that flag before it drains the chains, submissions and tasks still running.
 */
#include "ulvoxen_app/screens/notifications/notification_controller.h"

#include <cxxabi.h>

#include <array>
#include <cstdlib>
#include <typeinfo>
#include <utility>

#include <QCoroTask>

#include "ulvox_async/async_errors.h"
#include "ulvox_async/timeouts.h"
#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/json.h"
#include "ulvox_transport/area/area_post.h"
#include "ulvoxen_app/l10n/app_localizations.h"
#include "ulvoxen_app/l10n/composed_texts.h"
#include "ulvoxen_app/model/message.h"
#include "ulvoxen_app/kernel/platform/app_log.h"
#include "ulvoxen_app/platform/local_notifications.h"
#include "ulvoxen_app/platform/notification_action_bridge.h"
#include "ulvoxen_app/transport_service/ports/area_alert_ports.h"
#include "ulvoxen_app/contact_book/ports/safety_ports.h"

namespace ulvox {

namespace {

// onSelectNotification() ignores a tap whose action is not listed here. drainNavigation() has a
// branch for each entry, so a new action needs both.
constexpr std::array<const char*, 6> kControllerTapActions{
    notification_action::kChat,   notification_action::kGroup,     notification_action::kArea,
    notification_action::kDevice, notification_action::kEmergency, notification_action::kBitchat};
constexpr std::array<const char*, 8> kControllerLabelOrder{"reply",   "read",   "coming",  "where",
                                                           "confirm", "extend", "pending", "failure"};

// The error's class name without its namespace, for the log lines.
std::string controllerErrorType(const std::exception& error) {
    const char* mangled = typeid(error).name();
    int status = 0;
    char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
    std::string name = status == 0 && demangled != nullptr ? demangled : mangled;
    // The demangled text is allocated with malloc and belongs to the caller. It has been copied
    // into name by now, and free() accepts the null of a failed call.
    std::free(demangled);
    const auto colon = name.rfind("::");
    // "std::runtime_error" has its last "::" at position 3, so the text from position 5 remains:
    // "runtime_error".
    return colon == std::string::npos ? name : name.substr(colon + 2);
}

// Logs the error's class only; its message text does not reach the log. The text in what has to
// end with an opening parenthesis, which is closed here.
void controllerWarn(const char* what, const std::exception& error) {
    qCWarning(lcAppShell).noquote() << QString::fromUtf8(what) + QString::fromStdString(controllerErrorType(error)) +
                                           QStringLiteral(")");
}

bool controllerSystemReportsTaps(NotificationPlatform::System system) {
    // The bridge hands over taps on Apple systems and, through the shell's
    // own handler, on the Linux desktop.
    return system == NotificationPlatform::System::ios || system == NotificationPlatform::System::macos ||
           system == NotificationPlatform::System::linuxDesktop;
}

}  // namespace

// Derives a stable number from the group's id: the first four digest bytes, big-endian, cut to 30
// bits and moved up by 1000. Bytes FF FF FF FF give 1073741823 + 1000 = 1073742823, which still
// fits a signed 32-bit integer, and the result is never below 1000. Two groups can in principle
// share a number.
std::int32_t notification_id::group(const std::string& groupId) {
    const auto digest = crypto::sha256(ByteView(reinterpret_cast<const std::uint8_t*>(groupId.data()), groupId.size()));
    const std::uint32_t value = (std::uint32_t{digest[0]} << 24) | (std::uint32_t{digest[1]} << 16) |
                                (std::uint32_t{digest[2]} << 8) | std::uint32_t{digest[3]};
    return 1000 + static_cast<std::int32_t>(value & 0x3FFFFFFFU);
}

// m_platform is built from m_env because the parameter has already been moved from, so m_env must
// be declared before it. The notifications pointer must not be null.
NotificationController::NotificationController(NotificationControllerEnvironment environment)
    : m_env(std::move(environment)), m_platform(*m_env.notifications, m_env.system) {}

NotificationController::~NotificationController() = default;

void NotificationController::warn(const char* what, const std::exception& error) { controllerWarn(what, error); }

std::optional<std::string> NotificationController::ownId() const {
    return m_env.ownPublicId ? m_env.ownPublicId() : std::nullopt;
}

// A true answer from screenLockPreviews selects the generic text; without that function the real
// text is used.
bool NotificationController::genericPreview() const { return m_env.screenLockPreviews && m_env.screenLockPreviews(); }

void NotificationController::onInit() {
    if (m_env.attachBitchat) m_env.attachBitchat();
    if (controllerSystemReportsTaps(m_env.system)) {
        connect(m_env.bridge, &PlatformNotificationActionBridge::changes, this, [this] {
            m_tasks.start([this]() -> QCoro::Task<void> {
                auto reading = readNativeOpen();
                co_await reading;
            });
        });
    }
    m_tasks.start([this]() -> QCoro::Task<void> {
        auto reconciling = reconcileEndedAlerts();
        co_await reconciling;
    });
}

QCoro::Task<void> NotificationController::reconcileEndedAlerts() {
    auto starting = ready();
    co_await starting;
    if (m_closed || !m_available) co_return;
    try {
        if (m_env.endedIncomingSos) {
            auto reading = m_env.endedIncomingSos();
            auto ended = co_await reading;
            std::optional<SharedResult<void>> last;
            for (auto& message : ended) last = syncPrivateSos(std::move(message));
            if (last) {
                auto finishing = *last;
                co_await finishing;
            }
        }
        if (m_env.area != nullptr) {
            std::optional<SharedResult<void>> last;
            for (auto& post : m_env.area->areaPosts()) {
                if (post.ended()) last = showAreaAlertNotification(std::move(post));
            }
            if (last) {
                auto finishing = *last;
                co_await finishing;
            }
        }
    } catch (const std::exception& error) {
        if (!m_closed) warn("Ended alert reconciliation unavailable (", error);
    }
}

QCoro::Task<void> NotificationController::onClose() {
    if (m_closed) co_return;
    // Set before anything waits: jobs still queued in the chains then return without doing their
    // work when their turn comes.
    m_closed = true;
    m_pending.reset();
    if (m_env.closeBitchat) {
        auto closingBitchat = m_env.closeBitchat();
        co_await closingBitchat;
    }
    for (auto* chain : {&m_areaChain, &m_privateChain, &m_monitorChain}) {
        auto drained = chain->drained();
        co_await drained;
    }
    if (auto retirement = m_retirement.current()) {
        try {
            co_await *retirement;
        } catch (const std::exception&) {
            // Only its end matters here.
        }
    }
    // A loop, because each batch of submissions has its own m_enrichedIdle: after one completes,
    // the counter shows whether another has begun.
    while (m_enrichedInFlight > 0) {
        auto idle = m_enrichedIdle;
        co_await idle;
    }
    // The member is emptied before the first wait, so code that looks at m_monitorAlarms during
    // the cancels finds nothing, and the loop walks a map of its own.
    for (const auto& [id, monitor] : std::exchange(m_monitorAlarms, {})) {
        auto cancelling = cancel(id);
        co_await cancelling;
    }
    m_areaShown.reset();
    m_shownActionable.clear();
    m_nearbyTimes.clear();
    m_notifiedGroupMessages.clear();
    m_notifiedAreaPosts.clear();
    m_foregroundMessages.clear();
    disconnect(m_env.bridge, nullptr, this, nullptr);
    m_env.bridge->dispose();
    // Screens opened from a notification may stay open long after.
    m_tasks.cancel();
    // The cancel above ends the waits in openTarget(), which use the token of m_tasks. Without it,
    // closing would last until those screens were left.
    auto closing = m_tasks.close();
    co_await closing;
}

// Concurrent callers share one initialisation. After a failure m_available stays false, so the
// next call tries again. A failed start is not thrown to the caller, who must test m_available and
// m_closed after the wait.
QCoro::Task<void> NotificationController::ready() {
    if (m_available || m_closed) co_return;
    auto flight = m_initialization.run([this]() { return initialize(); });
    co_await flight;
}

QCoro::Task<bool> NotificationController::initializeService() {
    auto initializing = m_env.notifications->initialize();
    const bool answered = co_await initializing;
    if (answered) co_return true;
    // A service that declines may still answer for its permission: that
    // answer, whatever it is, counts as a working service.
    auto asking = m_platform.permission(false);
    const auto permission = co_await asking;
    co_return !m_closed && permission.has_value();
}

QCoro::Task<void> NotificationController::initialize() {
    if (m_closed) co_return;
    try {
        // Running out of time counts like any other failure: it is logged, and the service stays
        // unavailable until a later ready() succeeds.
        auto bounded = withTimeout(*m_env.timers, kInitializationLimit, initializeService(),
                                   "Notification initialisation timed out");
        m_available = co_await bounded;
    } catch (const std::exception& error) {
        m_available = false;
        controllerWarn("Notifications unavailable (", error);
    }
}

bool NotificationController::canRequestPermission() const { return m_platform.hasPermissionDialog(); }

// Returns no value without asking when the system has no permission dialog, the controller is
// closed or the service is unavailable. permissionGranted() takes the same path but passes false
// to permission().
QCoro::Task<std::optional<bool>> NotificationController::requestPermission() {
    std::optional<bool> answer;
    if (!m_platform.hasPermissionDialog() || m_closed) co_return answer;
    auto starting = ready();
    co_await starting;
    if (!m_available || m_closed) co_return answer;
    auto asking = m_platform.permission(true);
    answer = co_await asking;
    co_return answer;
}

QCoro::Task<std::optional<bool>> NotificationController::permissionGranted() {
    std::optional<bool> answer;
    if (!m_platform.hasPermissionDialog() || m_closed) co_return answer;
    auto starting = ready();
    co_await starting;
    if (!m_available || m_closed) co_return answer;
    auto asking = m_platform.permission(false);
    answer = co_await asking;
    co_return answer;
}

std::optional<NotificationStamp> NotificationController::capture(NotificationScope scope, const std::string& target,
                                                                 const std::string& reference) const {
    auto* actions = m_env.actions ? m_env.actions() : nullptr;
    if (actions == nullptr) return std::nullopt;
    return actions->capture(scope, target, reference);
}

// No stamp means no condition, so such a notification passes until the controller closes. A
// stamped one needs the actions object to be there and to agree.
bool NotificationController::mayPublish(const std::optional<NotificationStamp>& stamp) const {
    if (m_closed) return false;
    if (!stamp) return true;
    auto* actions = m_env.actions ? m_env.actions() : nullptr;
    return actions != nullptr && actions->mayPublish(*stamp);
}

// Adds the markers to the payload's own object and keeps its other entries. With neither marker
// the text is returned unchanged and unparsed. A missing payload, or JSON that is not an object,
// gives an object holding the markers alone. An error from parseJson() passes to the caller, and
// display() reports it as a failed notification.
std::optional<std::string> NotificationController::previewPayload(const std::optional<std::string>& payload,
                                                                   bool generic, bool sos) {
    if (!generic && !sos) return payload;
    ValueMap map;
    if (payload) {
        auto decoded = parseJson(*payload);
        if (auto* object = decoded.map()) map = std::move(*object);
    }
    if (generic) map.set(Value(kGenericMarker), Value(true));
    if (sos) map.set(Value(kSosMarker), Value(true));
    return toJsonText(Value(std::move(map)));
}

ValueMap NotificationController::actionLabels() const {
    const auto labels = notificationActionLabels(m_env.texts());
    ValueMap ordered;
    for (const char* key : kControllerLabelOrder) {
        ordered.append(Value(key), Value(labels.value(QString::fromUtf8(key)).toStdString()));
    }
    return ordered;
}

QCoro::Task<NotificationShown> NotificationController::show(NotificationShow notification) {
    auto starting = ready();
    co_await starting;
    NotificationShown outcome;
    if (m_closed || !m_available) co_return outcome;
    auto displaying = display(std::move(notification));
    outcome = co_await displaying;
    co_return outcome;
}

// Submits one notification, to the bridge first if it has a tag and an own id exists, otherwise or
// if the bridge declines to the local service. The outcome says whether the bridge took it and
// whether it was submitted at all: {true, true}, {false, true} or, on an error, {false, false}.
QCoro::Task<NotificationShown> NotificationController::display(NotificationShow notification) {
    NotificationShown outcome;
    const auto stillCurrent = [this, &notification] {
        return mayPublish(notification.stamp) && (!notification.current || notification.current());
    };
    if (!stillCurrent() || !m_env.canCommunicate || !m_env.canCommunicate()) co_return outcome;
    // Arrival notices keep the text they came with whatever the preview setting, and are not
    // counted as enriched.
    const bool mayEnrich = notification.channel != notification_channel::kArrival;
    const bool sos = notification.channel == notification_channel::kSos;
    const bool generic = mayEnrich && genericPreview();
    const bool enriched = mayEnrich && !generic;
    std::string title = notification.title;
    std::string body = notification.body;
    if (generic) {
        const auto texts = m_env.texts();
        title = sos ? texts.appLockEmergency().toStdString() : std::string("Ulvoxen");
        body = sos ? texts.sosView().toStdString() : texts.notificationPrivatePreview().toStdString();
    }
    // Submissions with real content are counted, so that retiring enriched
    // previews waits until none is still on its way to the system.
    if (enriched && m_enrichedInFlight++ == 0) m_enrichedIdle = SharedResult<void>();
    // Each way out after the count must call this once. A missed call would leave retire() and
    // onClose() waiting for good, and a second one could end their wait while another submission
    // is still under way.
    const auto finishEnriched = [this, enriched] {
        if (enriched && --m_enrichedInFlight == 0) m_enrichedIdle.complete();
    };
    try {
        const auto owner = ownId();
        if (notification.tag && owner) {
            // With a generic preview the context and the sender are left out, and the time is the
            // present one instead of the context's.
            const auto context = generic ? std::nullopt : notification.context;
            const auto moment = context ? context->issuedAt() : m_env.now();
            // Whole seconds, rounded down: 1999 ms after the epoch becomes 1.
            const auto seconds = std::chrono::floor<std::chrono::seconds>(moment.time_since_epoch()).count();
            ValueMap posted{{Value("owner"), Value(*owner)},
                            {Value("id"), Value(notification.id)},
                            {Value("tag"), Value(*notification.tag)},
                            {Value("title"), Value(title)},
                            {Value("body"), Value(body)},
                            {Value("channel"), Value(notification.channel)},
                            {Value("now"), Value(seconds)},
                            {Value("context"), context ? context->toJson() : Value()},
                            {Value("payload"), notification.payload ? Value(*notification.payload) : Value()},
                            {Value("localOnly"), Value(notification.localOnly)},
                            {Value("sender"),
                             !generic && notification.sender ? Value(*notification.sender) : Value()}};
            if (mayEnrich) {
                posted.append(Value("previewPrivacy"), Value(generic ? "generic" : "enriched"));
                posted.append(Value("previewIsSos"), Value(sos));
            }
            posted.append(Value("labels"), Value(actionLabels()));
            auto posting = m_env.bridge->post(std::move(posted));
            const bool native = co_await posting;
            if (native) {
                finishEnriched();
                outcome = {true, true};
                co_return outcome;
            }
            // The post was a wait; a notification that stopped being current meanwhile must not
            // come up through the local service.
            if (!stillCurrent()) {
                finishEnriched();
                co_return outcome;
            }
        }
        // The markers go into the payload only on this path; the bridge was given the same facts
        // as previewPrivacy and previewIsSos.
        LocalNotification local{notification.id, title, body, notification.channel,
                                previewPayload(notification.payload, generic, sos)};
        auto showing = m_env.notifications->show(std::move(local));
        co_await showing;
        finishEnriched();
        outcome = {false, true};
    } catch (const std::exception& error) {
        finishEnriched();
        controllerWarn("Notification unavailable (", error);
        outcome = {false, false};
    }
    co_return outcome;
}

QCoro::Task<void> NotificationController::cancel(std::int32_t id) {
    try {
        auto cancelling = m_env.notifications->cancel(id);
        co_await cancelling;
    } catch (const std::exception& error) {
        controllerWarn("Notification cancel unavailable (", error);
    }
}

// A job looks at m_closed when its turn comes, not when it is queued. Standard exceptions are
// logged here and do not reach those who await the result.
SharedResult<void> NotificationController::runOn(OperationChain& chain, std::function<QCoro::Task<void>()> job) {
    return chain.run([this, job = std::move(job)]() -> QCoro::Task<void> {
        if (m_closed) co_return;
        try {
            auto running = job();
            co_await running;
        } catch (const std::exception& error) {
            controllerWarn("Notification job unavailable (", error);
        }
    });
}

SharedResult<void> NotificationController::runPrivate(std::function<QCoro::Task<void>()> job) {
    return runOn(m_privateChain, std::move(job));
}

SharedResult<void> NotificationController::runArea(std::function<QCoro::Task<void>()> job) {
    return runOn(m_areaChain, std::move(job));
}

SharedResult<void> NotificationController::runMonitor(std::function<QCoro::Task<void>()> job) {
    return runOn(m_monitorChain, std::move(job));
}

// True only when the bridge has confirmed the retirement and the generic setting and the owner
// still hold at the end. Calls made while one is running share its answer.
QCoro::Task<bool> NotificationController::retireEnrichedPreviews() {
    if (m_closed || !genericPreview()) co_return false;
    auto flight = m_retirement.run([this]() { return retire(); });
    const bool retired = co_await flight;
    co_return retired;
}

QCoro::Task<bool> NotificationController::retire() {
    // A submission still on its way could appear after the bridge has retired the others and keep
    // its real text, so those must finish first.
    while (m_enrichedInFlight > 0) {
        auto idle = m_enrichedIdle;
        co_await idle;
    }
    const auto owner = ownId();
    if (m_closed || !genericPreview() || !owner) co_return false;
    auto configuring = m_env.bridge->configure(*owner);
    co_await configuring;
    // The owner or the setting may have changed during the wait; going on would act for an
    // identity no longer in use.
    if (m_closed || !genericPreview() || ownId() != owner) co_return false;
    const auto texts = m_env.texts();
    auto retiring = m_env.bridge->retireEnrichedPreviews(
        *owner, publicSos(), texts.sosView().toStdString(),
        texts.appLockEmergency().toStdString(), texts.notificationPrivatePreview().toStdString());
    const bool answered = co_await retiring;
    co_return answered && !m_closed && genericPreview() && ownId() == owner;
}

// ---- Taps and navigation ----

void NotificationController::onSelectNotification(const std::optional<std::string>& payload) {
    // A payload that is not valid UTF-8, is too long, or is not a JSON object with a known action
    // is dropped without a log line. The length is counted in UTF-16 units, so a character outside
    // the basic plane counts as two.
    if (m_closed || !payload || !isValidUtf8(*payload) || utf16Length(*payload) > kMaxPayloadLength) return;
    Value decoded;
    try {
        decoded = parseJson(*payload);
    } catch (const FormatError&) {
        return;
    }
    auto* map = decoded.map();
    if (map == nullptr) return;
    const auto* action = map->get("action").text();
    if (action == nullptr ||
        std::find_if(kControllerTapActions.begin(), kControllerTapActions.end(),
                     [action](const char* known) { return *action == known; }) == kControllerTapActions.end())
        return;
    // The latest tap wins: it replaces a payload that is still waiting.
    m_pending = std::move(*map);
    m_bitchatOpening = false;
    drainNavigation();
}

// Has no effect while contentVisible() says no, so it must be called again once the content shows.
// The bridge is asked as well, since a tap may be waiting there.
void NotificationController::uiReady() {
    if (m_closed || !m_env.contentVisible || !m_env.contentVisible()) return;
    m_uiReady = true;
    drainNavigation();
    m_tasks.start([this]() -> QCoro::Task<void> {
        auto reading = readNativeOpen();
        co_await reading;
    });
}

void NotificationController::uiUnavailable() { m_uiReady = false; }

// Opens the pending payload if nothing stands in the way, and otherwise leaves it for a later
// call. A payload that names another owner is dropped rather than kept, so it cannot open after a
// change of identity; a null owner is accepted.
void NotificationController::drainNavigation() {
    if (m_closed || !m_uiReady || !m_pending || !m_env.contentVisible() || !m_env.canCommunicate()) return;
    const auto& ownerValue = m_pending->get("owner");
    if (!ownerValue.isNull()) {
        const auto* owner = ownerValue.text();
        const auto own = ownId();
        if (owner == nullptr || !own || *owner != *own) {
            m_pending.reset();
            return;
        }
    }
    // onSelectNotification() stores a payload only after finding a known text action in it, so the
    // pointer is not null here.
    const std::string action = *m_pending->get("action").text();
    if (action == notification_action::kBitchat) {
        // Stays pending until the Bitchat notifications finish with it.
        if (!m_bitchatOpening && m_env.openBitchat) {
            // Set before the call, because the opening can finish and clear the flag before
            // openBitchat() returns.
            m_bitchatOpening = true;
            m_env.openBitchat(*m_pending);
        }
        return;
    }
    const ValueMap payload = std::move(*m_pending);
    // Cleared before anything opens, so a drain that happens during the opening does not act on
    // the same tap twice.
    m_pending.reset();
    const auto textOf = [&payload](const char* key) -> std::optional<std::string> {
        const auto* text = payload.get(key).text();
        return text != nullptr ? std::optional<std::string>(*text) : std::nullopt;
    };
    if (action == notification_action::kArea) {
        const auto postId = textOf("postId").value_or(std::string());
        openTarget({"area:" + postId, action, postId});
    } else if (action == notification_action::kDevice) {
        if (m_env.showDevices) m_env.showDevices();
    } else if (action == notification_action::kChat) {
        const auto deviceId = textOf("deviceId");
        if (deviceId && m_env.mayOpenChat && m_env.mayOpenChat(*deviceId)) navigateToChat(*deviceId);
    } else if (action == notification_action::kGroup) {
        const auto groupId = textOf("groupId");
        if (groupId && m_env.mayOpenGroup && m_env.mayOpenGroup(*groupId)) {
            openTarget({"group:" + *groupId, action, *groupId});
        }
    } else if (action == notification_action::kEmergency) {
        openTarget({"emergency", action, {}});
    }
}

// Lowers the flag and discards the Bitchat payload, but a pending tap with another action stays.
void NotificationController::finishBitchatOpen() {
    m_bitchatOpening = false;
    if (m_pending && m_pending->get("action") == Value(notification_action::kBitchat)) m_pending.reset();
}

void NotificationController::navigateToChat(const std::string& deviceId) {
    // An unknown device leads to the device list instead. That call goes straight to openScreen
    // and is not remembered in m_opening, so a repeated tap is not held back here.
    if (!m_env.knowsDevice || !m_env.knowsDevice(deviceId)) {
        if (m_env.openScreen) m_env.openScreen({"devices", notification_action::kDevice, {}});
        return;
    }
    openTarget({"chat:" + deviceId, notification_action::kChat, deviceId});
}

void NotificationController::openBitchatConversation(const std::string& owner, const std::string& persona,
                                                     const std::string& noise, const std::string& nickname) {
    if (m_closed) return;
    openTarget({"bitchat:" + owner + ":" + persona + ":" + noise, notification_action::kBitchat, noise, nickname});
}

void NotificationController::openTarget(NotificationTarget target) {
    // A second tap on what a notification already opened pushes nothing.
    if (m_opening == target.key || !m_env.openScreen) return;
    // Set before openScreen, so a call made from within it already sees the target. If nothing was
    // pushed it is cleared again, or the same target could not be opened by the next tap.
    m_opening = target.key;
    auto pushed = m_env.openScreen(target);
    if (!pushed) {
        m_opening.reset();
        return;
    }
    // Follows the screen until it closes. If chat:a is followed by group:b, m_opening holds
    // group:b when chat:a closes, and the comparison at the end keeps it from being cleared.
    m_tasks.start([this, key = target.key, pushed = *pushed]() -> QCoro::Task<void> {
        try {
            auto route = pushed.wait(m_tasks.token());
            co_await route;
        } catch (const OperationCancelled&) {
            co_return;
        } catch (const std::exception&) {
            // A failed screen ends its target as a popped one does.
        }
        if (m_opening == key) m_opening.reset();
    });
}

QCoro::Task<void> NotificationController::readNativeOpen() {
    if (m_closed || !controllerSystemReportsTaps(m_env.system)) co_return;
    // The bridge's signal and uiReady() can both ask at about the same time; they then share one
    // takeOpen(), and its payload is passed on once.
    auto flight = m_nativeOpen.run([this]() -> QCoro::Task<void> {
        try {
            auto taking = m_env.bridge->takeOpen();
            const auto payload = co_await taking;
            if (payload && !m_closed) onSelectNotification(payload);
        } catch (const std::exception& error) {
            controllerWarn("Notification opening unavailable (", error);
        }
    });
    co_await flight;
}

}  // namespace ulvox
