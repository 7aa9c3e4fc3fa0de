// The notification controller's test frame, shared by the controller's
// tests and the Bitchat notifications' tests: a fake notification service,
// a fake public area, erasure stamps that move a generation, and a fixture
// that builds the controller on them and a fake native side of the action
// channel.
#pragma once

#include "ulvoxen_app/screens/notifications/bitchat_notifications.h"
#include "ulvoxen_app/screens/notifications/notification_controller.h"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <QCoroTask>

#include "test_support/async_test.h"
#include "ulvox_async/virtual_timer_factory.h"
#include "ulvox_protocol/json.h"
#include "ulvox_transport/area/area_post.h"
#include "ulvoxen_app/contact_book/ports/safety_ports.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"
#include "ulvoxen_app/kernel/platform/platform_channels.h"
#include "ulvoxen_app/l10n/app_localizations.h"
#include "ulvoxen_app/model/message.h"
#include "ulvoxen_app/platform/attention_feedback.h"
#include "ulvoxen_app/platform/local_notifications.h"
#include "ulvoxen_app/platform/notification_action_bridge.h"
#include "ulvoxen_app/transport_service/ports/area_alert_ports.h"

namespace ulvox::notification_test {

using std::chrono::milliseconds;

// message() spells this same text as the owner inside its default payload, so the two must change
// together or that payload no longer names the fixture's own account.
inline constexpr const char* kControllerOwner = "own-public-id";

// Keeps what it is asked to show, cancel and schedule in plain containers that a test reads
// afterwards. The flags are read while a call runs, so they apply to calls made after they are
// set.
class ControllerFakeNotifications final : public LocalNotifications {
public:
    QCoro::Task<bool> initialize() override {
        ++initializations;
        // The hook runs before hang and fail are read, so a test can set either from inside it and
        // steer this same attempt. The count above already includes attempts that then hang or
        // throw.
        if (onInitialize) onInitialize();
        if (hang) {
            // The call waits on a copy held in its own frame, while releaseInitialization()
            // completes the member, so the copies have to share one outcome.
            auto gate = m_gate;
            co_await gate;
        }
        // Checked after the gate: a test can hold an attempt, set fail, then release it and see
        // that attempt throw.
        if (fail) throw PlatformException("unavailable", "Notification service unavailable");
        co_return answers;
    }
    QCoro::Task<std::optional<bool>> enabled() override { co_return answers; }
    QCoro::Task<void> show(LocalNotification notification) override {
        // Thrown before anything is recorded, so a failed show leaves both onScreen and shown as
        // they were.
        if (failShow) throw PlatformException("unavailable", "Notification service unavailable");
        if (holdShow) {
            auto gate = m_showGate;
            co_await gate;
        }
        // The copy has to come before the move below, which empties the notification. onScreen is
        // keyed by id and shown is a log: showing id 7 twice gives one entry in onScreen and two
        // in shown, and cancelling 7 then empties only onScreen.
        onScreen[notification.id] = notification;
        shown.push_back(std::move(notification));
        if (afterShow) afterShow();
    }
    QCoro::Task<void> cancel(std::int32_t id) override {
        // The id is logged even when nothing with it is on screen, where the erase does nothing.
        cancelled.push_back(id);
        onScreen.erase(id);
        co_return;
    }
    QCoro::Task<void> cancelAll() override { co_return; }
    QCoro::Task<void> schedule(LocalNotification notification, milliseconds delay) override {
        // The delay is only recorded. Nothing here waits for it or moves the notification to
        // onScreen.
        scheduled.emplace_back(std::move(notification), delay);
        co_return;
    }
    // With keepsScheduled off the result is empty although scheduled still holds the requests, so
    // a test can play a platform that has lost them and still see what was asked.
    std::vector<LocalNotification> pendingRequests() const override {
        std::vector<LocalNotification> pending;
        for (const auto& [notification, delay] : scheduled) {
            if (keepsScheduled) pending.push_back(notification);
        }
        return pending;
    }

    // One gate serves all held shows, so a single call lets them all continue.
    void releaseShows() { m_showGate.complete(); }
    void releaseInitialization() { m_gate.complete(); }

    // The result of both initialize() and enabled(), so the fake cannot initialize successfully
    // and report itself disabled unless this changes in between.
    bool answers = true;
    bool hang = false;
    bool fail = false;
    bool failShow = false;
    bool holdShow = false;
    int initializations = 0;
    std::vector<LocalNotification> shown;
    std::vector<std::int32_t> cancelled;
    std::vector<std::pair<LocalNotification, milliseconds>> scheduled;
    bool keepsScheduled = true;
    std::map<std::int32_t, LocalNotification> onScreen;
    std::function<void()> afterShow;
    std::function<void()> onInitialize;

private:
    SharedResult<void> m_gate;
    SharedResult<void> m_showGate;
};

// The sets hold post ids and are independent of each other. With posts a, b and c, b in invisible
// and c in hidden, visibleAreaPosts() returns a and c, while areaPostHidden() is true for c alone.
class ControllerFakeArea final : public AreaAlertSource {
public:
    std::vector<AreaPost> areaPosts() const override { return posts; }
    std::vector<AreaPost> visibleAreaPosts() const override {
        std::vector<AreaPost> visible;
        for (const auto& post : posts) {
            if (!invisible.contains(post.id)) visible.push_back(post);
        }
        return visible;
    }
    bool isOwnAreaPost(const AreaPost& post) const override { return own.contains(post.id); }
    bool areaPostHidden(const std::string& postId) const override { return hidden.contains(postId); }

    std::vector<AreaPost> posts;
    std::set<std::string> invisible;
    std::set<std::string> own;
    std::set<std::string> hidden;
};

// Every erasure or action moves one generation, which each stamp records.
class ControllerFakeActions final : public NotificationActionService {
public:
    QCoro::Task<void> duringHistoryErasure(ErasureBody operation, std::optional<std::string>,
                                           std::optional<NotificationScope>, std::optional<std::string>) override {
        // Moved before the operation starts, so a stamp taken earlier is refused while the erasure
        // is still running: captured at 0, it meets generation 1 in mayPublish(). A stamp captured
        // inside the operation stays valid. The scope arguments are ignored, so an erasure in one
        // scope outdates the stamps of all, and the move stays even if the operation throws.
        ++generation;
        auto running = operation();
        co_await running;
    }
    NotificationStamp capture(NotificationScope scope, const std::string& target,
                              const std::string& reference) override {
        return {scope, target, reference, generation, 0, 0};
    }
    bool mayPublish(const NotificationStamp& stamp) const override { return stamp.erasures == generation; }

    std::uint64_t generation = 0;
};

// The environment's callbacks read the members at each call, so a test can change m_locked,
// m_visible and the like after the controller exists. A test that needs the Bitchat side fills
// m_bitchat itself.
class NotificationControllerTest : public ::testing::Test {
protected:
    NotificationControllerTest() {
        m_channels.setNativeHandler(kNotificationActionsChannel,
                                    [this](std::string method, Value arguments) -> QCoro::Task<Value> {
                                        m_native.push_back({method, arguments});
                                        // The hook runs before m_nativePosts is read, so it can
                                        // still decide the answer to this very post.
                                        if (method == "post" && m_onPost) m_onPost();
                                        if (method == "post") co_return Value(m_nativePosts);
                                        if (method == "retireEnrichedPreviews") co_return Value(true);
                                        if (method == "takeOpen") {
                                            // The stored open is handed over once: a second
                                            // takeOpen finds nothing and gets an empty value,
                                            // unless the test sets m_nativeOpen again.
                                            auto open = std::exchange(m_nativeOpen, std::nullopt);
                                            co_return open ? Value(*open) : Value();
                                        }
                                        co_return Value();
                                    });
        m_channels.setNativeHandler(kDiscoveryChannel,
                                    [this](std::string method, Value arguments) -> QCoro::Task<Value> {
                                        // Only attention calls are kept, but every method on this
                                        // channel is answered with true.
                                        if (method == "attention") m_attentionPlayed.push_back(arguments);
                                        co_return Value(true);
                                    });
    }

    // Both are closed here, while the fakes, channels and timers they point to still exist. A test
    // that never asked for either has nothing to close.
    ~NotificationControllerTest() override {
        if (m_bitchat) test::runTask(m_bitchat->close());
        if (m_controller) test::runTask(m_controller->onClose());
    }

    // Built on the first call and reused after that, so a test that needs to prepare the fakes for
    // construction must do so before calling this or show().
    NotificationController& controller() {
        if (!m_controller) {
            NotificationControllerEnvironment environment;
            environment.notifications = &m_notifications;
            environment.bridge = &m_bridge;
            environment.timers = &m_timers;
            environment.system = NotificationPlatform::System::linuxDesktop;
            environment.texts = [] { return lookupAppLocalizations(LocaleCode::parse(u"en")); };
            environment.ownPublicId = [this] { return m_own; };
            environment.canCommunicate = [this] { return m_canCommunicate; };
            // A fixed clock that does not follow m_timers. It stands one millisecond short of a
            // full second, so cutting to seconds gives 1700000001 where rounding would give
            // 1700000002.
            environment.now = [] { return ProtocolTime(milliseconds(1'700'000'001'999)); };
            environment.screenLockPreviews = [this] { return m_locked; };
            environment.area = &m_area;
            environment.attention = &m_attention;
            environment.mayExchangeContactCard = [this](const std::string& id) { return m_cardsWith.contains(id); };
            environment.storedMessage = [this](std::string uniqueId) -> QCoro::Task<std::optional<Message>> {
                const auto found = m_stored.find(uniqueId);
                co_return found != m_stored.end() ? std::optional<Message>(found->second) : std::nullopt;
            };
            // A copy: QCoro's co_return moves out of a non-const lvalue.
            environment.endedIncomingSos = [this]() -> QCoro::Task<std::vector<Message>> {
                co_return std::vector<Message>(m_endedSos);
            };
            environment.actions = [this]() -> NotificationActionService* {
                return m_hasActions ? &m_actions : nullptr;
            };
            environment.contentVisible = [this] { return m_visible; };
            // Chats and devices are open to every id but one, while groups are closed to every id
            // but "joined".
            environment.mayOpenChat = [](const std::string& id) { return id != "blocked"; };
            environment.knowsDevice = [](const std::string& id) { return id != "stranger"; };
            environment.mayOpenGroup = [](const std::string& id) { return id == "joined"; };
            environment.openScreen = [this](const NotificationTarget& target) -> std::optional<SharedResult<QVariant>> {
                // Recorded before the mounted check, so an open that is turned away still appears
                // in m_opened and m_targets.
                m_opened.push_back(target.key);
                m_targets.push_back(target);
                if (!m_mounted) return std::nullopt;
                // Each accepted open gets its own result, which a test completes through m_routes
                // to play the screen closing.
                m_routes.emplace_back();
                return m_routes.back();
            };
            environment.showDevices = [this] { m_opened.push_back("devices tab"); };
            environment.attachBitchat = [this] {
                if (m_bitchat) m_bitchat->attachExisting();
            };
            environment.closeBitchat = [this]() -> QCoro::Task<void> {
                if (!m_bitchat) co_return;
                auto closing = m_bitchat->close();
                co_await closing;
            };
            // Without a Bitchat side the payload's sequence is noted in m_opened, so the
            // controller's own tests can check the hand-over.
            environment.openBitchat = [this](const ValueMap& payload) {
                if (m_bitchat) {
                    m_bitchat->open(payload);
                } else {
                    m_opened.push_back("bitchat:" + payload.get("sequence").debugString());
                }
            };
            environment.localDeviceId = [] { return std::optional<std::string>("my-device"); };
            environment.blacklisted = [](const std::string& id) { return id == "blocked"; };
            environment.contactFingerprint = [](const std::string& id) {
                return id == "ann" ? std::optional<std::string>("ann-fingerprint") : std::nullopt;
            };
            environment.liveGroup = [this](const std::string&) { return m_liveGroup; };
            environment.mentionsLocalMember = [this](const std::string&, const std::string&) { return m_mentioned; };
            environment.groupVisible = [this](const std::string&) { return m_groupVisible; };
            environment.cooldown = [this] { return m_cooldown; };
            m_controller = std::make_unique<NotificationController>(std::move(environment));
        }
        return *m_controller;
    }

    // Runs the show to its end, so a test that needs one pending has to start controller().show()
    // itself.
    NotificationShown show(NotificationShow notification) {
        return test::runTask(controller().show(std::move(notification)));
    }

    // A missing payload stands for the default one, not for none; a test of a notification without
    // payload clears the field on the result. The id is the same each time, so a second message
    // replaces the first in onScreen.
    static NotificationShow message(std::string channel = notification_channel::kChat,
                                    std::optional<std::string> payload = std::nullopt) {
        NotificationShow show;
        show.id = notification_id::kPrivateMessage;
        show.title = "Ann";
        show.body = "see you at six";
        show.channel = std::move(channel);
        show.payload = payload ? std::move(payload)
                               : std::optional<std::string>(R"({"owner":"own-public-id",)"
                                                            R"("action":"OPEN_CHAT_ACTIVITY","appUser":"Me",)"
                                                            R"("deviceId":"ann"})");
        show.sender = "Ann";
        return show;
    }

    std::vector<std::string> nativeMethods() const {
        std::vector<std::string> methods;
        for (const auto& [method, arguments] : m_native) methods.push_back(method);
        return methods;
    }

    VirtualTimerFactory m_timers;
    // Must stay above m_bridge and m_attention, which are initialized from it in declaration
    // order.
    PlatformChannels m_channels;
    PlatformNotificationActionBridge m_bridge{m_channels};
    ControllerFakeNotifications m_notifications;
    ControllerFakeArea m_area;
    PlatformAttentionFeedback m_attention{m_channels, true};
    std::vector<Value> m_attentionPlayed;
    std::set<std::string> m_cardsWith = {"ann"};
    ControllerFakeActions m_actions;
    bool m_hasActions = true;
    std::map<std::string, Message> m_stored;
    std::vector<Message> m_endedSos;
    std::function<void()> m_onPost;
    std::vector<std::pair<std::string, Value>> m_native;
    bool m_nativePosts = false;
    std::optional<std::string> m_nativeOpen;
    std::optional<std::string> m_own = std::string(kControllerOwner);
    bool m_canCommunicate = true;
    bool m_locked = false;
    bool m_visible = true;
    bool m_mounted = true;
    std::optional<NotificationGroup> m_liveGroup;
    bool m_mentioned = false;
    bool m_groupVisible = false;
    std::chrono::minutes m_cooldown{5};
    std::vector<std::string> m_opened;
    std::vector<NotificationTarget> m_targets;
    // A deque, because adding a route leaves references to earlier ones valid.
    std::deque<SharedResult<QVariant>> m_routes;
    // Declared after everything the environment points to, so that it and m_bitchat are destroyed
    // first.
    std::unique_ptr<NotificationController> m_controller;
    std::unique_ptr<BitchatNotifications> m_bitchat;
};

}  // namespace ulvox::notification_test
