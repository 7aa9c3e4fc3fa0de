// The service registry: registration by type, the order of closing and
// disposing, a reset that fails half-way and the one that continues it,
// single-flight resets, removal, file operations and their retirement, the
// screens' provider, and the reactive-cell helpers.
#include "ulvoxen_app/kernel/app_services.h"

#include <gtest/gtest.h>

#include <QProperty>

#include <array>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "test_support/async_test.h"
#include "ulvoxen_app/kernel/app_service_scope.h"
#include "ulvoxen_app/kernel/reactive_cells.h"
#include "ulvoxen_app/kernel/app_ui.h"
#include "ulvoxen_app/l10n/app_localizations.h"

namespace ulvox {
namespace {

using Journal = std::vector<std::string>;

class ServiceRole {
public:
    virtual ~ServiceRole() = default;
};

// A life-cycle object that writes what happens to it into a journal. Its
// onClose can be held open by a gate or fail a number of times.
class JournalService : public AppLifecycle, public ServiceRole {
public:
    JournalService(std::string name, Journal& journal) : m_name(std::move(name)), m_journal(journal) {}

    void onInit() override { m_journal.push_back("init " + m_name); }

    QCoro::Task<void> onClose() override {
        m_journal.push_back("close " + m_name);
        if (gate) {
            const auto waiting = *gate;
            co_await waiting;
        }
        if (failuresLeft > 0) {
            --failuresLeft;
            throw StateError(m_name + " would not close");
        }
        co_await AppLifecycle::onClose();
    }

    std::optional<SharedResult<void>> gate;
    int failuresLeft = 0;

private:
    std::string m_name;
    Journal& m_journal;
};

// A plain service: no life cycle, only a dispose callback.
struct PlainService {
    std::string name;
};

class AppServicesTest : public test::AsyncTest {
protected:
    std::shared_ptr<JournalService> journalService(const std::string& name) {
        return std::make_shared<JournalService>(name, journal);
    }

    auto disposer(const std::string& name) {
        return [this, name](auto&) { journal.push_back("dispose " + name); };
    }

    void resetServices() { run(test::awaitResult(services.reset())); }

    Journal journal;
    AppServices services;
};

// Distinct types to register the journal services under.
struct FirstRole : JournalService {
    using JournalService::JournalService;
};
struct SecondRole : JournalService {
    using JournalService::JournalService;
};
struct ThirdRole : JournalService {
    using JournalService::JournalService;
};

TEST_F(AppServicesTest, InitsInRegistrationOrderAndClosesThenDisposesNewestFirst) {
    services.registerService(std::make_shared<FirstRole>("first", journal), disposer("first"));
    services.registerService(std::make_shared<PlainService>(PlainService{"plain"}), disposer("plain"));
    services.registerService(std::make_shared<SecondRole>("second", journal));
    services.registerService(std::make_shared<ThirdRole>("third", journal), disposer("third"));
    EXPECT_EQ(journal, (Journal{"init first", "init second", "init third"}));
    EXPECT_EQ(services.lifecycles().size(), 3u);

    journal.clear();
    resetServices();
    EXPECT_EQ(journal, (Journal{"close third", "close second", "close first", "dispose third", "dispose plain",
                                "dispose first"}));
    EXPECT_FALSE(services.contains<FirstRole>());
    EXPECT_FALSE(services.contains<PlainService>());
    EXPECT_TRUE(services.lifecycles().empty());
}

TEST_F(AppServicesTest, FailingCloseStopsTheResetAndTheNextResetContinuesFromThere) {
    services.registerService(std::make_shared<FirstRole>("first", journal), disposer("first"));
    const auto second = services.registerService(std::make_shared<SecondRole>("second", journal), disposer("second"));
    services.registerService(std::make_shared<ThirdRole>("third", journal), disposer("third"));
    second->failuresLeft = 1;
    journal.clear();

    test::expectTaskError<StateError>(test::awaitResult(services.reset()), "second would not close");
    EXPECT_EQ(journal, (Journal{"close third", "close second"}));
    EXPECT_EQ(services.lifecycles().size(), 2u) << "the failing one and the one not yet closed stay";
    EXPECT_TRUE(services.contains<ThirdRole>()) << "the locator keeps every registration";

    journal.clear();
    resetServices();
    EXPECT_EQ(journal, (Journal{"close second", "close first", "dispose third", "dispose second", "dispose first"}));
}

TEST_F(AppServicesTest, FailingDisposeKeepsItsRegistrationAndTheOlderOnesForTheNextReset) {
    int disposeFailures = 1;
    services.registerService(std::make_shared<PlainService>(PlainService{"older"}), disposer("older"));
    services.registerService<ServiceRole>(journalService("failing"), [&](ServiceRole&) {
        journal.push_back("dispose failing");
        if (disposeFailures-- > 0) throw StateError("dispose failed");
    });
    services.registerService(std::make_shared<FirstRole>("newer", journal), disposer("newer"));
    journal.clear();

    test::expectTaskError<StateError>(test::awaitResult(services.reset()), "dispose failed");
    EXPECT_EQ(journal, (Journal{"close newer", "close failing", "dispose newer", "dispose failing"}));
    EXPECT_FALSE(services.contains<FirstRole>());
    EXPECT_TRUE(services.contains<ServiceRole>());
    EXPECT_TRUE(services.contains<PlainService>());

    journal.clear();
    resetServices();
    EXPECT_EQ(journal, (Journal{"dispose failing", "dispose older"})) << "nothing is closed twice";
}

TEST_F(AppServicesTest, ResetIsSingleFlight) {
    const auto first = services.registerService(std::make_shared<FirstRole>("first", journal));
    services.registerService(std::make_shared<SecondRole>("second", journal));
    SharedResult<void> gate;
    first->gate = gate;
    journal.clear();

    const auto running = services.reset();
    const auto again = services.reset();
    EXPECT_TRUE(running.sameAs(again));
    settle();
    EXPECT_FALSE(running.isFinished());
    gate.complete();
    run(test::awaitResult(again));
    EXPECT_TRUE(running.isFinished());
    EXPECT_EQ(journal, (Journal{"close second", "close first"}));
    EXPECT_FALSE(services.reset().sameAs(running)) << "a reset after the last one is a new one";
}

TEST_F(AppServicesTest, ACachedLookUpFollowsLaterRegistrationsAndRemovals) {
    const CachedService<PlainService> cached(services);
    EXPECT_EQ(cached.get(), nullptr);
    const auto first = services.registerService(std::make_shared<PlainService>(PlainService{"first"}));
    EXPECT_EQ(cached.get(), first.get()) << "registered after the first look-up";
    services.registerService(journalService("other"));
    EXPECT_EQ(cached.get(), first.get()) << "other registrations do not change it";
    run(services.remove<PlainService>());
    EXPECT_EQ(cached.get(), nullptr);
    const auto second = services.registerService(std::make_shared<PlainService>(PlainService{"second"}));
    EXPECT_EQ(cached.get(), second.get());
    resetServices();
    EXPECT_EQ(cached.get(), nullptr);
}

TEST_F(AppServicesTest, TypesAreTheKeys) {
    const auto shared = journalService("shared");
    services.registerService<ServiceRole>(shared);
    services.registerService<AppLifecycle>(shared);
    EXPECT_EQ(journal, (Journal{"init shared"})) << "one instance under two types is initialized once";
    EXPECT_EQ(services.read<ServiceRole>().get(), static_cast<ServiceRole*>(shared.get()));
    EXPECT_FALSE(services.contains<JournalService>());
    test::expectError<StateError>([&] { services.read<JournalService>(); },
                                  "Service ulvox::(anonymous namespace)::JournalService is not registered");

    const auto intruder = journalService("intruder");
    test::expectError<ArgumentError>([&] { services.registerService<ServiceRole>(intruder); },
                                     "Service ulvox::(anonymous namespace)::ServiceRole is already registered");
    EXPECT_EQ(services.read<ServiceRole>().get(), static_cast<ServiceRole*>(shared.get()));
    EXPECT_EQ(services.lifecycles().size(), 1u) << "the refused instance is not initialized";

    journal.clear();
    resetServices();
    EXPECT_EQ(journal, (Journal{"close shared"}));
}

TEST_F(AppServicesTest, RemoveClosesThenDisposesAndIgnoresAnAbsentType) {
    services.registerService(std::make_shared<FirstRole>("first", journal), disposer("first"));
    services.registerService(std::make_shared<SecondRole>("second", journal), disposer("second"));
    journal.clear();

    run(services.remove<ThirdRole>());
    EXPECT_TRUE(journal.empty());
    run(services.remove<FirstRole>());
    EXPECT_EQ(journal, (Journal{"close first", "dispose first"}));
    EXPECT_FALSE(services.contains<FirstRole>());
    EXPECT_EQ(services.lifecycles().size(), 1u);

    journal.clear();
    resetServices();
    EXPECT_EQ(journal, (Journal{"close second", "dispose second"}));
}

TEST_F(AppServicesTest, DisposeCallbacksMayWait) {
    SharedResult<void> released;
    services.registerService(std::make_shared<PlainService>(PlainService{"waiting"}),
                             [&](PlainService&) { return test::awaitResult(released); });
    const auto reset = services.reset();
    settle();
    EXPECT_FALSE(reset.isFinished());
    released.complete();
    run(test::awaitResult(reset));
    EXPECT_FALSE(services.contains<PlainService>());
}

template <int Order>
struct Releasing {
    explicit Releasing(Journal& target) : journal(target) {}
    Releasing(const Releasing&) = delete;
    Releasing& operator=(const Releasing&) = delete;
    Journal& journal;
    ~Releasing() { journal.push_back("released " + std::to_string(Order)); }
};

template <int... Orders>
void registerReleasing(AppServices& services, Journal& journal, std::integer_sequence<int, Orders...>) {
    (services.registerService(std::make_shared<Releasing<Orders>>(journal)), ...);
}

TEST(AppServicesDropTest, DroppedRegistryReleasesItsInstancesNewestFirst) {
    Journal released;
    auto services = std::make_unique<AppServices>();
    registerReleasing(*services, released, std::make_integer_sequence<int, 40>());
    services.reset();
    Journal expected;
    for (int order = 39; order >= 0; --order) expected.push_back("released " + std::to_string(order));
    EXPECT_EQ(released, expected);
}

TEST_F(AppServicesTest, FileOperationRetiredMidFlightGivesNoneAndRetirementWaitsForIt) {
    SharedResult<std::string> picked;
    auto operation = services.runFileOperation([&] { return test::awaitResult(picked); });
    auto retiring = services.retireFileOperations();
    settle();
    EXPECT_FALSE(retiring.isReady());

    picked.complete("photo.jpg");
    EXPECT_EQ(run(std::move(operation)), std::nullopt);
    run(std::move(retiring));

    bool ran = false;
    const auto late = run(services.runFileOperation([&]() -> QCoro::Task<int> {
        ran = true;
        co_return 1;
    }));
    EXPECT_EQ(late, std::nullopt);
    EXPECT_FALSE(ran) << "an operation started after retirement does not run";
}

TEST_F(AppServicesTest, FileOperationsPassTheirResultOrFailureAndReleaseTheirMark) {
    const auto value = run(services.runFileOperation([]() -> QCoro::Task<std::optional<std::string>> {
        co_return std::optional<std::string>("scan");
    }));
    static_assert(std::is_same_v<decltype(value), const std::optional<std::string>>, "an optional result stays flat");
    EXPECT_EQ(value, std::optional<std::string>("scan"));

    SharedResult<int> failing;
    auto operation = services.runFileOperation([&] { return test::awaitResult(failing); });
    failing.fail(std::make_exception_ptr(StateError("picker closed")));
    test::expectTaskError<StateError>(std::move(operation), "picker closed");
    auto retiring = services.retireFileOperations();
    EXPECT_TRUE(retiring.isReady()) << "a failed operation is not waited for";
}

TEST_F(AppServicesTest, ClosedLifecycleNotifiesNobody) {
    const auto service = journalService("notifier");
    int notifications = 0;
    QObject::connect(service.get(), &AppLifecycle::changed, [&] { ++notifications; });
    service->update();
    run(service->onClose());
    run(service->onClose());
    service->update();
    EXPECT_EQ(notifications, 1);
    EXPECT_TRUE(service->isClosed());
}

class ScopeUi final : public AppUi {
public:
    bool hasContext() const override { return false; }
    AppUiTheme theme() const override { return {}; }
    ErrorTexts errorTexts() const override { return ErrorTexts::of(lookupAppLocalizations(LocaleCode::parse(u"en"))); }
    void message(const std::string&, const std::string&, std::optional<std::uint32_t>, std::optional<std::uint32_t>) override {}
};

TEST(AppServiceScopeTest, ProvidesNothingUntilAGraphIsProvided) {
    AppServiceScope scope;
    const AppServiceContext context(scope);
    test::expectError<StateError>([&] { appServicesProvider(scope); }, "No application services were provided");
    test::expectError<StateError>([&] { context.ui(); }, "No application services were provided");

    const auto graph = std::make_shared<AppServices>();
    const auto ui = graph->registerService<AppUi>(std::make_shared<ScopeUi>());
    scope.provide(graph);
    EXPECT_EQ(&context.services(), graph.get());
    EXPECT_EQ(context.ui(), ui);
}

TEST(ReactiveCellsTest, ObserveSkipsTheFirstNotification) {
    QProperty<int> cell(1);
    QProperty<int> other(100);
    std::vector<int> seen;
    const auto stop = observe(QBindable<int>(&cell), [&](int value) { seen.push_back(value + other.value()); });
    EXPECT_TRUE(seen.empty());

    cell = 2;
    cell = 2;
    other = 200;
    cell = 3;
    EXPECT_EQ(seen, (std::vector<int>{102, 203})) << "a cell the callback reads is no dependency";
    stop();
    cell = 4;
    EXPECT_EQ(seen, (std::vector<int>{102, 203}));
}

TEST(ReactiveCellsTest, ReplaceWithSetsTheListInOneChange) {
    QProperty<std::vector<std::string>> cell(std::vector<std::string>{"old"});
    int changes = 0;
    const auto stop = observe(QBindable<std::vector<std::string>>(&cell), [&](const auto&) { ++changes; });
    replaceWith(QBindable<std::vector<std::string>>(&cell), std::array<const char*, 3>{"a", "b", "c"});
    EXPECT_EQ(cell.value(), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(changes, 1);
    stop();
}

}  // namespace
}  // namespace ulvox
