// The Bitchat notifications on the graph's real services: the AppUi's
// Bitchat view, the community policy over an in-memory preferences store
// and the Bitchat mode of a signed-in adult over a history database. Only
// the runtime's notice port is a test's own, so a test decides which
// notices the runtime lists and what its history answers.
#include "ulvoxen_app/screens/notifications/tests/notification_test_fixture.h"

#include <QDate>
#include <QDateTime>
#include <QTime>

#include "test_support/temporary_folder.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/social/social_profile_action.h"
#include "ulvoxen_app/bitchat/mode/bitchat_mode_runtime.h"
#include "ulvoxen_app/contact_book/age/age_gate_service.h"
#include "ulvoxen_app/contact_book/contacts/community_policy_service.h"
#include "ulvoxen_app/contact_book/contacts/contact_access_service.h"
#include "ulvoxen_app/contact_book/login/login_controller.h"
#include "ulvoxen_app/kernel/app_lifecycle_binding.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/kernel/app_ui.h"
#include "ulvoxen_app/storage/history/database_service.h"
#include "ulvoxen_app/storage/history/encrypted_history.h"
#include "ulvoxen_app/storage/history/feature_store.h"
#include "ulvoxen_app/storage/testing/memory_preferences_store.h"

namespace ulvox::notification_test {
namespace {

// Sixteen lowercase hexadecimal digits. The tap table below shortens it to 15 digits or writes it
// in capitals, and both of those payloads must open nothing.
const std::string kBitchatPersona = "0123456789abcdef";
// The parentheses matter: they ask for 64 copies of 'a'. Braces would pick the list constructor
// and give a string of two characters.
const std::string kBitchatNoise(64, 'a');
// The mode's owner: the mesh identity's id.
const std::string kBitchatOwner(64, 'b');
// Has to equal the login's userId set in startMode(): a payload naming "device-2" instead is
// refused.
const std::string kBitchatAccount = "device-1";
// The form in which an opened conversation appears in m_opened: owner, persona and noise joined by
// colons. It is built from the constants above, which one source file initialises from top to
// bottom, so it has to stay below them.
const std::string kBitchatConversation = "bitchat:" + kBitchatOwner + ":" + kBitchatPersona + ":" + kBitchatNoise;
// The age gate's local date.
const QDate kBitchatToday(2026, 12, 16);

// A notice as the runtime's port hands it out: current until retired.
class BitchatFakeNotice final : public BitchatNotice {
public:
    // The content stays readable after retire(); withdrawPrivateNotices() and the tests go on
    // reading it from retired notices.
    const BitchatNoticeContent& content() const override { return data; }
    // Counts every question, also those of privateNotices() and of a test itself. A test that
    // measures passes therefore sets `checks` to zero first.
    bool current() override {
        ++checks;
        return live;
    }
    // One way: nothing here sets `live` again, so a retired notice stays retired however often it
    // is handed on.
    void retire() override { live = false; }
    // The object's address. The same fake handed on twice is one notice, while two fakes with
    // equal content are two.
    const void* identity() const override { return this; }
    // Weak, so a notice does not keep its runtime alive. A notice whose `madeBy` was reset belongs
    // to no runtime at all.
    std::weak_ptr<const void> runtime() const override { return madeBy; }

    BitchatNoticeContent data;
    std::weak_ptr<const void> madeBy;
    bool live = true;
    // Each asks the runtime's checks of the notice.
    int checks = 0;
};

// The runtime reduced to what a test sets. Its notices are shared with the test, so retiring one
// through either side is seen by both, and the const methods can still retire because they change
// the notices and not the list.
class BitchatFakeRuntime final : public BitchatNoticePort {
public:
    std::shared_ptr<const void> runtime() const override { return identity; }
    // Leaves retired notices out and keeps the list's order without sorting, so picking the newest
    // is left to the caller. Every listed notice is asked current() once per call.
    std::vector<std::shared_ptr<BitchatNotice>> privateNotices() const override {
        std::vector<std::shared_ptr<BitchatNotice>> current;
        for (const auto& notice : notices) {
            if (notice->current()) current.push_back(notice);
        }
        return current;
    }
    // Matches the noise alone, not the owner or persona. All matches are retired before the
    // refresh runs, so the refresh meets the final state; it runs even when nothing matched.
    void withdrawPrivateNotices(const std::string& noise) const override {
        for (const auto& notice : notices) {
            if (notice->content().noise == noise) notice->retire();
        }
        // Empty until bitchat() has built the notifications, hence the test before the call.
        if (refreshed) refreshed();
    }
    // The three names are not looked at: every message gets the same answer. Being a coroutine, it
    // stores what it throws in its task, and the caller meets the error on awaiting it.
    QCoro::Task<std::optional<std::int64_t>> storedSequence(std::string, std::string, std::string,
                                                            std::function<bool()> read) const override {
        // The caller's own condition comes first, so a read that lapsed is reported as "purpose"
        // even when a test has set another refusal.
        if (!read()) throw BitchatHistoryRetired("privatePart.purpose", "purpose");
        if (refusal) throw BitchatHistoryRetired("privatePart", *refusal);
        co_return stored;
    }

    // A token for the runtime. Its address tells one runtime from another; the number in it plays
    // no part.
    std::shared_ptr<const int> identity = std::make_shared<const int>(0);
    // What privateNotices() lists. The receive() helper below does not add to it, so a test that
    // needs the listing fills it itself.
    std::vector<std::shared_ptr<BitchatNotice>> notices;
    // What the service graph does with the runtime's refresh sink.
    std::function<void()> refreshed;
    // The history's sequence of every message asked for; none when gone.
    std::optional<std::int64_t> stored = 7;
    // The history refuses every read, naming why.
    std::optional<std::string> refusal;
};

// The warnings logged while `body` runs.
std::vector<std::string> warningsDuring(const std::function<void()>& body) {
    // Qt's handler is a plain function pointer, so the lambda below may capture nothing. This
    // static pointer is its way to the caller's vector.
    static std::vector<std::string>* seen = nullptr;
    std::vector<std::string> warnings;
    seen = &warnings;
    const QtMessageHandler previous =
        qInstallMessageHandler([](QtMsgType type, const QMessageLogContext&, const QString& text) {
            // Other kinds of message are dropped while this handler is installed; they are not
            // passed to the previous one.
            if (type == QtWarningMsg && seen != nullptr) seen->push_back(text.toStdString());
        });
    body();
    qInstallMessageHandler(previous);
    // The vector is local to this call, so the static pointer must not outlast it.
    seen = nullptr;
    return warnings;
}

class BitchatAgeRecords final : public AgeRecordStore {
public:
    // Answers a copy, so the record is still there for a later read.
    QCoro::Task<std::optional<std::string>> read() override {
        auto text = stored;
        co_return text;
    }
    QCoro::Task<void> write(std::string text) override {
        stored = std::move(text);
        co_return;
    }
    // Thirty years and three days before kBitchatToday: 16 December 2026 becomes 16 December 1996
    // and then 13 December 1996. The three days keep the age of 30 clear of the birthday itself.
    std::optional<std::string> stored = AgeGateService::encodeDate(kBitchatToday.addYears(-30).addDays(-3));
};

// The contact access as loaded: no restriction stored.
class BitchatContactAccess final : public ContactAccessService {
public:
    using ContactAccessService::ContactAccessService;
    // Skips the base class's work at start. startMode() sets `loaded` by hand in its place.
    void onInit() override {}
};

// An open transport with a fixed mesh identity. It counts as registered in exactly the services
// that `home` points to, so in none until startMode() fills that pointer.
class BitchatModeTransportFake final : public bitchat::BitchatModeTransport {
public:
    bool closed() const override { return false; }
    std::string meshIdentityId() const override { return kBitchatOwner; }
    bool registeredIn(const AppServices& services) const override { return home == &services; }
    const AppServices* home = nullptr;
};

// A mounted screens root: it opens nothing.
class BitchatMountedRoot final : public AppUiRoot {
public:
    bool isMounted() const override { return true; }
    std::optional<SharedResult<QVariant>> openPage(const QUrl&, const QVariantMap&) override { return std::nullopt; }
    std::optional<SharedResult<QVariant>> openDialog(const QUrl&, const QVariantMap&) override { return std::nullopt; }
    void showMessage(const QString&, const QString&, const QVariant&, const QVariant&) override {}
};

// Builds the services in the constructor, but BitchatNotifications itself only when bitchat() is
// first called. A test can thus prepare the runtime's notices before anything reads them.
class BitchatNotificationsTest : public NotificationControllerTest {
protected:
    BitchatNotificationsTest() {
        AppLifecycleBinding::instance().setState(AppLifecycleState::resumed);
        m_ui = m_services.registerService(std::make_shared<AppUi>());
        m_ui->setRoot(std::make_shared<BitchatMountedRoot>());
        // Registered under the port's type, the key by which a test later removes it with
        // remove<BitchatNoticePort>(). The fixture keeps its own pointer, so the object survives
        // that removal.
        m_services.registerService<BitchatNoticePort>(m_runtime);
        m_policy = m_services.registerService(std::make_shared<CommunityPolicyService>(m_preferences, nullptr));
        // The terms are accepted once the policy has reported ready, not while it is still
        // starting.
        test::runTask(test::awaitResult(m_policy->ready()));
        m_policy->termsAccepted = true;
        startMode();
    }

    // Closed before the services they read go.
    ~BitchatNotificationsTest() override {
        // The conditions cover tests that built neither object or reset m_bitchat themselves. The
        // order runs from user to used: notifications, controller, services, and last the database
        // the services work on.
        if (m_bitchat) test::runTask(m_bitchat->close());
        if (m_controller) test::runTask(m_controller->onClose());
        m_bitchat.reset();
        m_controller.reset();
        test::runTask(test::awaitResult(m_services.reset()));
        if (m_database) test::runTask(m_database->closeAndWait());
        AppLifecycleBinding::instance().reset();
    }

    // The Bitchat mode of a signed-in adult who chose it.
    void startMode() {
        // The history's clock stands still at 1'767'225'600 seconds, midnight UTC on 1 January
        // 2026. It is independent of kBitchatToday, which belongs to the age gate.
        m_database = std::make_shared<DatabaseService>(
            encryptedHistoryOptions((m_folder.path() / "history.db").string(), SecretBytes(Bytes(32, 4))),
            [] { return ProtocolTime(std::chrono::microseconds(1'767'225'600'000'000)); });
        // Opened before it is registered, so no service can find a database that is still closed.
        test::runTask(m_database->open());
        m_services.registerService(m_database);
        // The gate's clock stands at noon on kBitchatToday. Together with the stored record that
        // makes the user 30 years old.
        const auto gate = m_services.registerService(std::make_shared<AgeGateService>(
            std::make_shared<BitchatAgeRecords>(), m_timers, [] { return QDateTime(kBitchatToday, QTime(12, 0)); }));
        test::runTask(test::awaitResult(gate->ready()));
        // The base type is named so that a lookup of ContactAccessService finds the derived fake.
        const auto access = m_services.registerService<ContactAccessService>(
            std::make_shared<BitchatContactAccess>(m_preferences, gate));
        access->loaded = true;
        const auto login = m_services.registerService(
            std::make_shared<LoginController>(m_services, m_preferences, ProfileMigrationMode::ordinary));
        test::runTask(test::awaitResult(login->ready()));
        // Set after the login is ready. The value is the account that notice() and payload()
        // carry, which ties them to this user.
        login->userId = QString::fromStdString(kBitchatAccount);
        login->username = QStringLiteral("Mira");
        const auto transport = std::make_shared<BitchatModeTransportFake>();
        // Set before the mode is built, so that its first question about registration already gets
        // a yes.
        transport->home = &m_services;
        m_mode = m_services.registerService(std::make_shared<bitchat::BitchatModeRuntime>(
            access, login, [](const std::string&) {}, m_services, std::make_shared<FeatureStore>(*m_database),
            transport));
        test::runTask(test::awaitResult(m_mode->ready()));
        // Turned on through the mode's own setter, as a user's choice would be, and not by writing
        // a preference.
        setMode(true);
    }

    // ASSERT_EQ returns from this helper alone, not from the test that called it. The second check
    // makes sure the stored choice also changed what the mode may read.
    void setMode(bool enabled) {
        const auto gesture = std::make_shared<SocialProfileAction>([] { return true; });
        // The save answers the choice it stored.
        ASSERT_EQ(test::runTask(test::awaitResult(m_mode->mode()->setEnabled(enabled, gesture))), enabled);
        ASSERT_EQ(m_mode->canRead(), enabled);
    }

    // Builds the notifications on first use and connects the runtime's refresh sink to them. A
    // call after m_bitchat.reset() would build a new object, so tests of the closed state stop
    // calling it by then.
    BitchatNotifications& bitchat() {
        if (!m_bitchat) {
            m_bitchat = std::make_unique<BitchatNotifications>(controller(), m_services);
            m_runtime->refreshed = [this] {
                // The sink outlives the object: a test may reset m_bitchat and still cause a
                // refresh.
                if (m_bitchat) m_bitchat->refresh();
            };
        }
        return *m_bitchat;
    }

    // A current notice of the registered runtime, neither listed by it nor received. The sequence
    // also forms the message id, so notice(7, ...) is "message-7", the id that payload() names.
    std::shared_ptr<BitchatFakeNotice> notice(std::int64_t sequence, std::string text) {
        auto notice = std::make_shared<BitchatFakeNotice>();
        notice->madeBy = m_runtime->runtime();
        auto& data = notice->data;
        data.account = kBitchatAccount;
        data.bitchatOwner = kBitchatOwner;
        data.persona = kBitchatPersona;
        data.noise = kBitchatNoise;
        data.messageId = "message-" + std::to_string(sequence);
        data.body = std::move(text);
        data.nickname = "Dee";
        data.sequence = sequence;
        return notice;
    }

    // Hands the notice over directly, without listing it in the runtime, and waits for the refresh
    // that decides about it. When it returns, the screen can be checked.
    void receive(BitchatPrivateNotice notice) {
        bitchat().receive(std::move(notice));
        test::runTask(test::awaitResult(bitchat().refresh()));
    }

    // The user hides or unhides that received text on this device.
    void hide(const BitchatNoticeContent& content, bool hidden) {
        // The content id is made from the message's ids and not from the notice object, so a text
        // can be hidden before its notice is received.
        test::runTask(test::awaitResult(
            m_policy->hideBitchat(CommunityPolicyService::bitchatContentId(content.messageId, content.noise, false,
                                                                           content.bitchatOwner, content.persona),
                                  hidden)));
        // No refresh is requested here. What follows on screen comes from the notifications
        // following the policy.
        VirtualTimerFactory::settle();
    }

    // The private page shows the notices' conversation, or nothing.
    void showConversation(bool shown) {
        if (shown) {
            // Set and cleared with the same owner, m_page. As in hide(), the test asks for no
            // refresh, so a withdrawal shows that the screen is being followed.
            m_ui->setBitchatView(
                m_page, BitchatView{QString::fromStdString(kBitchatOwner), QString::fromStdString(kBitchatPersona),
                                    QString::fromStdString(kBitchatNoise), [] { return true; }});
        } else {
            m_ui->clearBitchatView(m_page);
        }
        VirtualTimerFactory::settle();
    }

    std::string payload(std::int64_t sequence, const std::string& persona = kBitchatPersona,
                        const std::string& account = kBitchatAccount) {
        // The message id is fixed at "message-7" whatever the sequence. Persona and account can be
        // replaced one at a time, so a refused tap has a single cause.
        return toJsonText(Value(ValueMap{{Value("action"), Value("OPEN_BITCHAT_ACTIVITY")},
                                         {Value("owner"), Value(kControllerOwner)},
                                         {Value("account"), Value(account)},
                                         {Value("bitchatOwner"), Value(kBitchatOwner)},
                                         {Value("persona"), Value(persona)},
                                         {Value("noise"), Value(kBitchatNoise)},
                                         {Value("messageId"), Value("message-7")},
                                         {Value("sequence"), Value(sequence)}}));
    }

    // Declared first and so destroyed last: the database file has been closed before its folder
    // goes.
    test::TemporaryFolder m_folder;
    test::MemoryPreferencesStore m_preferences;
    std::shared_ptr<DatabaseService> m_database;
    AppServices m_services;
    std::shared_ptr<AppUi> m_ui;
    std::shared_ptr<CommunityPolicyService> m_policy;
    std::shared_ptr<bitchat::BitchatModeRuntime> m_mode;
    // Made by the initialiser, before the constructor's body registers it and before notice()
    // takes its token.
    std::shared_ptr<BitchatFakeRuntime> m_runtime = std::make_shared<BitchatFakeRuntime>();
    UiOwner m_page = std::make_shared<int>(0);
};

// The retired notice has the highest sequence, 9, and stands between the others. Neither the
// highest number nor the first place decides: of the current ones, 5 and 7, the 7 is announced.
TEST_F(BitchatNotificationsTest, AttachingAtStartAnnouncesTheRuntimesNewestCurrentNotice) {
    auto read = notice(9, "already read");
    read->retire();
    m_runtime->notices = {notice(5, "older"), read, notice(7, "newest")};
    // Built before the controller starts. No receive() follows, so the notification must come from
    // the runtime's own list.
    bitchat();
    controller().onInit();
    VirtualTimerFactory::settle();
    ASSERT_EQ(m_notifications.onScreen.size(), 1U);
    EXPECT_EQ(m_notifications.onScreen.at(notification_id::kBitchatMessage).body, "newest");
    EXPECT_TRUE(bitchat().listening());

    // The runtime reports the notice read: its refresh withdraws it.
    m_runtime->notices[2]->retire();
    // Retiring the fake merely flips its flag. The refresh is what makes the notifications look
    // again.
    m_runtime->refreshed();
    VirtualTimerFactory::settle();
    EXPECT_TRUE(m_notifications.onScreen.empty());
}

TEST_F(BitchatNotificationsTest, ThePolicyAndTheScreenAreFollowedUntilClosed) {
    // Hiding the text on this device withdraws its notification at once.
    const auto first = notice(7, "hello");
    receive(first);
    ASSERT_EQ(m_notifications.onScreen.size(), 1U);
    hide(first->content(), true);
    EXPECT_TRUE(m_notifications.onScreen.empty());
    // The test did not retire it. The notifications did so themselves when the policy hid the
    // text.
    EXPECT_FALSE(first->current()) << "a hidden notice is done with";

    // Opening its conversation withdraws the next one without being told.
    receive(notice(8, "again"));
    ASSERT_EQ(m_notifications.onScreen.size(), 1U);
    showConversation(true);
    EXPECT_TRUE(m_notifications.onScreen.empty());
    showConversation(false);

    // Once closed and gone, neither the policy nor the screen reaches it.
    test::runTask(controller().onClose());
    EXPECT_FALSE(bitchat().listening());
    m_bitchat.reset();
    // This notice is not received. It serves to give the policy a fresh content id to announce.
    hide(notice(9, "later")->content(), true);
    showConversation(true);
    EXPECT_TRUE(m_notifications.onScreen.empty());
}

// Covers three ways for the origin not to match: another runtime's token, an expired one, and a
// valid token while no runtime is registered.
TEST_F(BitchatNotificationsTest, OnlyNoticesOfTheRegisteredRuntimeAreAnnounced) {
    const auto stranger = std::make_shared<BitchatFakeRuntime>();
    auto foreign = notice(8, "from another runtime");
    foreign->madeBy = stranger->runtime();
    receive(foreign);
    auto orphan = notice(9, "from no runtime");
    orphan->madeBy.reset();
    receive(orphan);
    EXPECT_TRUE(m_notifications.onScreen.empty());
    test::runTask(m_services.remove<BitchatNoticePort>());
    // m_runtime still lives, so the notice's token is valid. What is missing is a registered
    // runtime to compare it with.
    receive(notice(10, "runtime gone"));
    EXPECT_TRUE(m_notifications.onScreen.empty());
    EXPECT_FALSE(bitchat().listening()) << "nothing was attached";
}

// Arrival order is 5, 7, 6. The 7 replaces the 5 under the same identifier, and the late 6 must
// not replace the 7.
TEST_F(BitchatNotificationsTest, TheHighestSequenceWins) {
    receive(notice(5, "first"));
    receive(notice(7, "newest"));
    receive(notice(6, "late"));
    ASSERT_EQ(m_notifications.onScreen.size(), 1U);
    const auto& shown = m_notifications.onScreen.at(notification_id::kBitchatMessage);
    // The name stands between the Unicode marks U+2068 and U+2069, which isolate its writing
    // direction from the sentence around it.
    EXPECT_EQ(shown.title, "Message from \u2068Dee\u2069 · Bitchat");
    EXPECT_EQ(shown.body, "newest");
    ASSERT_TRUE(bitchat().shown());
    EXPECT_EQ((*bitchat().shown())->content().sequence, 7);
}

TEST_F(BitchatNotificationsTest, TheBitchatNoticeAndAnArrivalReminderCoexist) {
    NotificationShow reminder;
    reminder.id = notification_id::kArrivalReminder;
    reminder.title = "Arrival";
    reminder.body = "Are you there?";
    reminder.channel = notification_channel::kArrival;
    // The two notifications have different identifiers. Either one can therefore be withdrawn, as
    // both halves of this test show, without touching the other.
    show(reminder);
    const auto first = notice(7, "hello");
    receive(first);
    EXPECT_EQ(m_notifications.onScreen.size(), 2U);

    // Read: the Bitchat notice goes, the reminder stays.
    first->retire();
    test::runTask(test::awaitResult(bitchat().refresh()));
    ASSERT_EQ(m_notifications.onScreen.size(), 1U);
    EXPECT_TRUE(m_notifications.onScreen.contains(notification_id::kArrivalReminder));

    // And the other way round.
    receive(notice(8, "again"));
    test::runTask(controller().cancel(notification_id::kArrivalReminder));
    ASSERT_EQ(m_notifications.onScreen.size(), 1U);
    EXPECT_TRUE(m_notifications.onScreen.contains(notification_id::kBitchatMessage));
}

// The sequences rise from 7 to 10, so no notice can be missing merely because an older number lost
// to a newer one.
TEST_F(BitchatNotificationsTest, ANoticeOnScreenOrHiddenIsWithdrawn) {
    receive(notice(7, "hello"));
    showConversation(true);
    EXPECT_TRUE(m_notifications.onScreen.empty());
    receive(notice(8, "while shown"));
    EXPECT_TRUE(m_notifications.onScreen.empty());
    showConversation(false);
    auto hidden = notice(9, "secret");
    // Hidden before it arrives: the policy knows the text by its id, so the notice is refused on
    // arrival and not withdrawn afterwards.
    hide(hidden->content(), true);
    receive(hidden);
    EXPECT_TRUE(m_notifications.onScreen.empty());
    m_locked = true;
    // Locking does not suppress the notice. It appears, with the generic title and body in place
    // of the name and text.
    receive(notice(10, "while locked"));
    EXPECT_EQ(m_notifications.onScreen.at(notification_id::kBitchatMessage).title, "Ulvoxen");
    EXPECT_EQ(m_notifications.onScreen.at(notification_id::kBitchatMessage).body,
              "Open Ulvoxen to read the notification.");
}

TEST_F(BitchatNotificationsTest, OnlyACurrentPayloadOpensTheConversation) {
    bitchat();
    // From here a tap is handled at once instead of waiting for the user interface.
    controller().uiReady();
    struct Case {
        const char* name;
        std::string payload;
        std::optional<std::int64_t> stored;
        bool opens;
        // The Bitchat mode can read.
        bool mode = true;
    };
    // Each refused row differs from the first in one point. In the second, the payload says 7
    // while the history answers 8. The last row repeats the first after the mode was off, so the
    // refusal before it was due to the mode alone.
    const Case cases[] = {
        {"current", payload(7), 7, true},
        {"replaced in the history", payload(7), 8, false},
        {"gone from the history", payload(7), std::nullopt, false},
        {"15-character persona", payload(7, "0123456789abcde"), 7, false},
        {"uppercase persona", payload(7, "0123456789ABCDEF"), 7, false},
        {"another account", payload(7, kBitchatPersona, "device-2"), 7, false},
        {"the mode turned off", payload(7), 7, false, false},
        {"the mode on again", payload(7), 7, true},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        m_opened.clear();
        for (auto& route : m_routes) {
            // Ends the page opened by an earlier row. Otherwise the same conversation would count
            // as still open and a valid tap would push nothing.
            if (!route.isFinished()) route.complete(QVariant());
        }
        VirtualTimerFactory::settle();
        m_runtime->stored = testCase.stored;
        // The mode keeps its state from row to row, so it is switched where a row wants the other
        // one.
        if (m_mode->canRead() != testCase.mode) setMode(testCase.mode);
        controller().onSelectNotification(testCase.payload);
        VirtualTimerFactory::settle();
        EXPECT_EQ(m_opened.size(), testCase.opens ? 1U : 0U);
        if (testCase.opens) {
            EXPECT_EQ(m_opened[0], kBitchatConversation);
        }
        EXPECT_FALSE(controller().pendingNavigation()) << "a stale payload leaves nothing pending";
    }
}

TEST_F(BitchatNotificationsTest, ATapWhoseHistoryReadIsRefusedOpensNothing) {
    bitchat();
    controller().uiReady();
    // The private side gone ("owner") or its read lapsed ("purpose").
    for (const char* refusal : {"owner", "purpose"}) {
        SCOPED_TRACE(refusal);
        m_runtime->refusal = refusal;
        const auto warnings = warningsDuring([this] {
            controller().onSelectNotification(payload(7));
            VirtualTimerFactory::settle();
        });
        EXPECT_TRUE(m_opened.empty());
        EXPECT_FALSE(controller().pendingNavigation()) << "a refused read leaves nothing pending";
        // Exactly one warning for each tap. It names the error's type and not the reason, so the
        // text is the same for "owner" and "purpose".
        EXPECT_EQ(warnings,
                  std::vector<std::string>{"Bitchat notification opening unavailable (BitchatHistoryRetired)"});
    }
    // Nothing of the refused opens is left in flight: the next tap opens.
    m_runtime->refusal.reset();
    controller().onSelectNotification(payload(7));
    VirtualTimerFactory::settle();
    // m_opened was not cleared in between, so the single entry also confirms that the two refused
    // taps opened nothing.
    EXPECT_EQ(m_opened, std::vector<std::string>{kBitchatConversation});
}

// What the service graph hands on: the runtime's new notice by its
// conversation and message id.
void receiveFromGraph(BitchatNotifications& bitchat, const std::string& messageId) {
    bitchat.receive(kBitchatOwner, kBitchatPersona, kBitchatNoise, messageId);
    test::runTask(test::awaitResult(bitchat.refresh()));
}

TEST_F(BitchatNotificationsTest, AReceivedPrivateTextRaisesOneNotificationWithThePeersName) {
    m_runtime->notices = {notice(7, "see you at the gate")};
    receiveFromGraph(bitchat(), "message-6");
    EXPECT_TRUE(m_notifications.onScreen.empty()) << "a message the runtime does not list";
    receiveFromGraph(bitchat(), "message-7");
    receiveFromGraph(bitchat(), "message-7");
    ASSERT_EQ(m_notifications.onScreen.size(), 1U);
    // `onScreen` holds one entry for each identifier and would hide a repeat, while `shown`
    // records every showing. This is the check that catches a second one.
    EXPECT_EQ(m_notifications.shown.size(), 1U) << "the same notice twice is shown once";
    const auto& shown = m_notifications.onScreen.at(notification_id::kBitchatMessage);
    EXPECT_EQ(shown.title, "Message from \u2068Dee\u2069 · Bitchat");
    EXPECT_EQ(shown.body, "see you at the gate");
    EXPECT_EQ(shown.channel, notification_channel::kChat);
}

TEST_F(BitchatNotificationsTest, ATapOnTheNotificationOpensItsConversation) {
    controller().uiReady();
    m_runtime->notices = {notice(7, "hello")};
    receiveFromGraph(bitchat(), "message-7");
    ASSERT_EQ(m_notifications.onScreen.size(), 1U);
    // The payload is the one the notification really carries, not the payload() helper's. It opens
    // because notice 7 agrees with the sequence 7 that the fake history answers by default.
    const auto tapped = m_notifications.onScreen.at(notification_id::kBitchatMessage).payload;
    ASSERT_TRUE(tapped);
    controller().onSelectNotification(tapped);
    VirtualTimerFactory::settle();
    EXPECT_EQ(m_opened, std::vector<std::string>{kBitchatConversation});
    EXPECT_FALSE(controller().pendingNavigation());
}

TEST_F(BitchatNotificationsTest, AWithdrawnNoticeRemovesItsNotification) {
    m_runtime->notices = {notice(7, "hello")};
    receiveFromGraph(bitchat(), "message-7");
    ASSERT_EQ(m_notifications.onScreen.size(), 1U);
    // No notice has this noise, but the fake still asks for a refresh. The notification must
    // survive that refresh.
    m_runtime->withdrawPrivateNotices(std::string(64, 'c'));
    VirtualTimerFactory::settle();
    EXPECT_EQ(m_notifications.onScreen.size(), 1U) << "another conversation's withdrawal";
    m_runtime->withdrawPrivateNotices(kBitchatNoise);
    VirtualTimerFactory::settle();
    EXPECT_TRUE(m_notifications.onScreen.empty());
    EXPECT_FALSE(bitchat().shown());
    // Handed on again later, the withdrawn notice stays away.
    receiveFromGraph(bitchat(), "message-7");
    EXPECT_TRUE(m_notifications.onScreen.empty());
}

TEST_F(BitchatNotificationsTest, AMissingServiceIsAskedOncePerNoticeNotAtEveryRefresh) {
    // No notification service on this desktop, and no permission answer.
    m_notifications.answers = false;
    receive(notice(7, "hello"));
    EXPECT_FALSE(controller().available());
    EXPECT_EQ(m_notifications.initializations, 1);
    // A transfer refreshes the runtime's notices at every packet.
    for (int packet = 0; packet < 20; ++packet) m_runtime->refreshed();
    VirtualTimerFactory::settle();
    EXPECT_EQ(m_notifications.initializations, 1) << "the same notice asks the missing service once";

    // A new message asks again, and a service that came meanwhile shows it.
    m_notifications.answers = true;
    // The failure is remembered for the notice and not for good: sequence 8 starts a second
    // attempt, which the service now answers.
    receive(notice(8, "again"));
    EXPECT_EQ(m_notifications.initializations, 2);
    ASSERT_EQ(m_notifications.onScreen.size(), 1U);
    EXPECT_EQ(m_notifications.onScreen.at(notification_id::kBitchatMessage).body, "again");
}

TEST_F(BitchatNotificationsTest, ABurstOfRefreshesAsksTheShownNoticeOnce) {
    const auto shown = notice(7, "hello");
    receive(shown);
    ASSERT_EQ(m_notifications.onScreen.size(), 1U);
    // The packets of a transfer, each asking for a refresh, on one turn and
    // on turns of their own.
    constexpr int kPackets = 40;
    struct Case {
        const char* name;
        bool ownTurns;
        int checks;
    };
    // Forty refreshes in one turn fold into one pass and so one check. With a turn after each
    // refresh there are forty passes and forty checks.
    const Case cases[] = {
        {"the packets of one turn", false, 1},
        {"a packet per turn", true, kPackets},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The notice was received directly and is not in the runtime's list, so privateNotices()
        // adds nothing to this count.
        shown->checks = 0;
        for (int packet = 0; packet < kPackets; ++packet) {
            m_runtime->refreshed();
            if (c.ownTurns) VirtualTimerFactory::settle();
        }
        VirtualTimerFactory::settle();
        EXPECT_EQ(shown->checks, c.checks) << "one check a pass";
        EXPECT_EQ(m_notifications.onScreen.size(), 1U);
        EXPECT_EQ(m_notifications.shown.size(), 1U) << "shown once";
    }
    // Read meanwhile: the next burst withdraws it once.
    shown->retire();
    for (int packet = 0; packet < kPackets; ++packet) m_runtime->refreshed();
    VirtualTimerFactory::settle();
    EXPECT_TRUE(m_notifications.onScreen.empty());
    EXPECT_FALSE(bitchat().shown());
}

}  // namespace
}  // namespace ulvox::notification_test
