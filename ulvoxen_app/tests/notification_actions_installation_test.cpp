// The installation of notification actions: one action service under both
// of its roles, the journey reminders registered, and the presentation of
// a journey reminder that refuses a check-in which moved on.
#include "ulvoxen_app/app/notification_actions_installation.h"

#include <gtest/gtest.h>

#include <QCoroTask>

#include "test_support/async_test.h"
#include "test_support/expect_error.h"
#include "ulvox_protocol/json.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/l10n/app_localizations.h"
#include "ulvoxen_app/transport_service/ports/file_revocation_ports.h"
#include "ulvoxen_app/contact_book/ports/safety_ports.h"

namespace ulvox {
namespace {

using std::chrono::milliseconds;

constexpr const char* kInstallCheckIn = "CheckIn-0123456789abcdef";
constexpr const char* kInstallOwner = "owner-id";

// Keeps the hooks it was built with and writes a log instead of acting, so a test can inspect both
// after the installation.
class InstallActionService final : public NotificationActionService {
public:
    NotificationStamp capture(NotificationScope scope, const std::string& target,
                              const std::string& reference) override {
        return {scope, target, reference};
    }
    bool mayPublish(const NotificationStamp&) const override { return true; }
    // Logs one line before the erasure body and one after it. Whatever the body logs lands between
    // the two, which is how a test proves that work ran inside the hold. An absent argument is
    // written as "-", so a missing reference cannot be mistaken for an empty one.
    QCoro::Task<void> duringHistoryErasure(ErasureBody operation, std::optional<std::string> reference,
                                           std::optional<NotificationScope> scope,
                                           std::optional<std::string> target) override {
        log.push_back("hold reference=" + reference.value_or("-") +
                      " scope=" + (scope ? std::string(notificationScopeName(*scope)) : std::string("-")) +
                      " target=" + target.value_or("-"));
        auto running = operation();
        co_await running;
        log.push_back("release");
    }
    NotificationActionHooks hooks;
    std::vector<std::string> log;
};

// A plain slot for one hook. The installation can read the hook found there and put its own in its
// place, and the test then calls whatever the slot holds.
class InstallRevocation final : public FileAccessRevocation {
public:
    Hook revocationHook() const override { return hook; }
    void setRevocationHook(Hook replacement) override { hook = std::move(replacement); }
    Hook hook;
};

class InstallExecutor final : public NotificationActionExecutor {
public:
    QCoro::Task<NotificationActionOutcome> call(NotificationCommand) override {
        co_return NotificationActionOutcome::saved;
    }
};

class InstallJourneys final : public JourneyReminderService {};

// The test keeps its own pointer to this sender and changes current after the installation. The
// default is empty, meaning that nothing is shared.
class InstallSender final : public ArrivalSenderService {
public:
    std::optional<OutgoingArrival> outgoing() const override { return current; }
    std::optional<OutgoingArrival> current;
};

// The fourth value follows the state: 600 for an active check-in and 0 for any other state. The
// check-in id stays the same across calls, so two arrivals differ just in revision and state.
OutgoingArrival installArrival(std::int64_t revision, ArrivalState state = ArrivalState::active) {
    const ArrivalCheckIn update(kInstallCheckIn, revision, state, state == ArrivalState::active ? 600 : 0);
    return OutgoingArrival({update, ProtocolTime{}, ProtocolTime{}}, {PrivateTarget("peer", "Ann")});
}

AppLocalizations installTexts() { return lookupAppLocalizations(LocaleCode::parse(u"en")); }

// Assigns neither outcomeText nor presentation. The first test calls both on the service's copy of
// the hooks, so it exercises what the installation added. The clock is fixed, which makes the
// computed times exact.
NotificationActionHooks installHooks() {
    NotificationActionHooks hooks;
    hooks.owner = [] { return std::optional<std::string>(kInstallOwner); };
    hooks.clock = [] { return ProtocolTime(milliseconds(1'700'000'000'000)); };
    hooks.mayAct = [] { return true; };
    hooks.texts = installTexts;
    hooks.labels = [] { return ValueMap{{Value("confirm"), Value("I have arrived")}}; };
    return hooks;
}

// The service builder writes into the caller's variable, so that variable must outlive the
// builders and every call to them. It stays null until the service builder runs, and a test can
// use this to see whether the installation got that far.
NotificationActionBuilders installBuilders(std::shared_ptr<InstallActionService>& built) {
    NotificationActionBuilders builders;
    builders.executor = [](const NotificationActionHooks&) { return std::make_shared<InstallExecutor>(); };
    builders.service = [&built](const NotificationActionHooks& hooks, std::shared_ptr<NotificationActionExecutor>) {
        built = std::make_shared<InstallActionService>();
        // This is a copy taken when the service is built, so it holds the hooks as the
        // installation passed them on, not as installHooks returned them.
        built->hooks = hooks;
        return built;
    };
    builders.journeyReminders = [](const NotificationActionHooks&) { return std::make_shared<InstallJourneys>(); };
    return builders;
}

TEST(NotificationActionsInstallationTest, OneObjectServesBothRoles) {
    AppServices services;
    auto sender = std::make_shared<InstallSender>();
    services.registerService<ArrivalSenderService>(sender);
    services.registerService<FileAccessRevocation>(std::make_shared<InstallRevocation>());
    std::shared_ptr<InstallActionService> built;
    const auto service = installNotificationActions(services, installHooks(), installBuilders(built));
    EXPECT_EQ(service.get(), built.get());
    EXPECT_EQ(services.read<NotificationActionService>().get(),
              static_cast<NotificationActionService*>(built.get()));
    // The cast brings both pointers to the erasure role's type before they are compared. A base
    // part may lie at another address than the whole object, so the addresses must be compared as
    // one type.
    EXPECT_EQ(static_cast<NotificationActionErasure*>(services.read<NotificationActionService>().get()),
              services.read<NotificationActionErasure>().get());
    EXPECT_TRUE(services.contains<JourneyReminderService>());

    // The hooks the services were handed.
    EXPECT_EQ(built->hooks.outcomeText(NotificationActionOutcome::saved), "Saved on this device");
    // Paused and refused share one text; the user is not told which of the two happened.
    for (const auto outcome : {NotificationActionOutcome::paused, NotificationActionOutcome::refused}) {
        EXPECT_EQ(built->hooks.outcomeText(outcome), "Action unavailable. Open Ulvoxen.");
    }
    const auto key = journeyKey(kInstallOwner, kInstallCheckIn);
    sender->current = installArrival(3);
    // The time is the hook's clock plus the delay: 1'700'000'000'000 + 60'000 = 1'700'000'060'000
    // milliseconds.
    EXPECT_EQ(built->hooks.presentation(key, 3, milliseconds(60'000)).get("now"),
              Value(std::int64_t{1'700'000'060'000}));
    // The sender moves to revision 4 after the installation, while the reminder still asks for
    // revision 3. The refusal shows that the hook reads the sender at each call and does not keep
    // the arrival it saw before.
    sender->current = installArrival(4);
    test::expectError<StateError>([&] { built->hooks.presentation(key, 3, milliseconds(60'000)); },
                                  "Trip changed before reminder scheduling");
}

TEST(NotificationActionsInstallationTest, WithoutARequiredServiceNothingIsInstalled) {
    struct Case {
        const char* name;
        bool sender;
        bool revocation;
        const char* message;
    };
    // Each row leaves out exactly one service, so the message must name that one.
    const Case cases[] = {
        {"no arrival sender", false, true, "Service ulvox::ArrivalSenderService is not registered"},
        {"no revocation hook", true, false, "Service ulvox::FileAccessRevocation is not registered"},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        AppServices services;
        if (testCase.sender) services.registerService<ArrivalSenderService>(std::make_shared<InstallSender>());
        if (testCase.revocation) {
            services.registerService<FileAccessRevocation>(std::make_shared<InstallRevocation>());
        }
        std::shared_ptr<InstallActionService> built;
        test::expectError<StateError>(
            [&] { installNotificationActions(services, installHooks(), installBuilders(built)); },
            testCase.message);
        EXPECT_FALSE(services.contains<NotificationActionService>());
        // Still null, so the missing service was noticed before the action service was built, not
        // just before it was registered.
        EXPECT_FALSE(built);
    }
}

TEST(NotificationActionsInstallationTest, FilesAreRevokedInsideTheContactsErasure) {
    for (const bool keptHook : {true, false}) {
        SCOPED_TRACE(keptHook ? "with the message service's hook" : "without a hook");
        AppServices services;
        services.registerService<ArrivalSenderService>(std::make_shared<InstallSender>());
        auto revocation = std::make_shared<InstallRevocation>();
        std::shared_ptr<InstallActionService> built;
        if (keptHook) {
            // The hook is created while built is still null. Capturing by reference lets it find
            // the service that the installation stores there later, and log into the same list as
            // the hold.
            revocation->hook = [&built](std::string contactId) -> QCoro::Task<void> {
                built->log.push_back("revoke " + contactId);
                co_return;
            };
        }
        services.registerService<FileAccessRevocation>(revocation);
        installNotificationActions(services, installHooks(), installBuilders(built));
        // The slot must be filled in both rounds, including the one that started with an empty
        // hook.
        ASSERT_TRUE(revocation->hook);
        test::runTask(revocation->hook("ann"));
        std::vector<std::string> expected{"hold reference=- scope=contact target=ann"};
        // With the earlier hook the order is hold, revoke, release. Without it the contact's hold
        // is still taken and released, with nothing in between.
        if (keptHook) expected.push_back("revoke ann");
        expected.push_back("release");
        EXPECT_EQ(built->log, expected);
    }
}

TEST(JourneyReminderPresentationTest, TheReminderOfTheSharedCheckIn) {
    const auto key = journeyKey(kInstallOwner, kInstallCheckIn);
    EXPECT_EQ(key.size(), 64U);
    // The delay is added to the given clock: 1'700'000'000'000 + 900'000 = 1'700'000'900'000,
    // which appears below both as "now" and as "issuedAt". The whole text is compared, so the
    // order of the fields counts as well as their values. The journey key occurs twice, at the end
    // of the tag and as the context's target.
    const auto presented =
        journeyReminderPresentation(installArrival(3), kInstallOwner, key, 3, milliseconds(900'000),
                                    ProtocolTime(milliseconds(1'700'000'000'000)), installTexts(), ValueMap{});
    EXPECT_EQ(toJsonText(Value(presented)),
              R"({"owner":"owner-id","id":1,"tag":"ulvox:journey:)" + key +
                  R"(","channel":"arrival_check_in","title":")" + installTexts().arrivalYourTrip().toStdString() +
                  R"(","body":")" + installTexts().arrivalReminderBody().toStdString() +
                  R"(","now":1700000900000,"context":{"version":1,"scope":"journey","owner":"owner-id","target":")" +
                  key +
                  R"(","reference":"CheckIn-0123456789abcdef","revision":3,"issuedAt":1700000900000,"sos":false,)"
                  R"("choices":{},"extensions":{"15 min":900,"30 min":1800,"60 min":3600}},"labels":{}})");

    struct Case {
        const char* name;
        std::optional<OutgoingArrival> outgoing;
        std::string key;
        std::int64_t revision;
    };
    // Each row departs in one respect from the call accepted above: the revision, the state, the
    // owner within the key, or the presence of an arrival. All four end in the same error, so a
    // caller cannot tell them apart by the message.
    const Case refused[] = {
        {"an old revision", installArrival(4), key, 3},
        {"a confirmed check-in", installArrival(3, ArrivalState::confirmed), key, 3},
        {"another journey", installArrival(3), journeyKey("someone else", kInstallCheckIn), 3},
        {"nothing shared", std::nullopt, key, 3},
    };
    for (const auto& testCase : refused) {
        SCOPED_TRACE(testCase.name);
        test::expectError<StateError>(
            [&] {
                journeyReminderPresentation(testCase.outgoing, kInstallOwner, testCase.key, testCase.revision,
                                            milliseconds(0), ProtocolTime{}, installTexts(), ValueMap{});
            },
            "Trip changed before reminder scheduling");
    }
}

}  // namespace
}  // namespace ulvox
