// The Bitchat people of the people section and the settings page: who is
// listed for which search, the retry button's states, and a tap after the
// host became inactive.
#include "ulvoxen_app/screens/bitchat/bitchat_people.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <QCoroTask>

#include "ulvoxen_app/kernel/app_lifecycle_binding.h"
#include "ulvoxen_app/screens/kit/haptic_feedback.h"
#include "ulvoxen_app/screens/testing/screen_fixture.h"

namespace ulvox {
namespace {

// Shared by the test and its source through a reference: the test changes a field, and the source
// answers with it at the next question.
struct PeopleState {
    bool current = true;
    bool eligible = true;
    bool mayRead = true;
    bool failed = false;
    // Filled by retry() and completed by the test, so the test decides how long a retry runs.
    std::optional<SharedResult<void>> retrying;
    int retries = 0;
    std::vector<bitchat::BitchatPerson> people;
    std::vector<std::string> opened;
};

class TestPeopleSource final : public BitchatPeopleSource {
public:
    explicit TestPeopleSource(PeopleState& state) : m_state(state) {}
    bool current() override { return m_state.current; }
    bool eligible() override { return m_state.eligible; }
    bool mayRead() override { return m_state.mayRead; }
    std::vector<bitchat::BitchatPerson> people() override { return m_state.people; }
    bool failed() override { return m_state.failed; }
    // A finished result no longer counts as running, so a later retry may start a new one.
    bool retrying() override { return m_state.retrying && !m_state.retrying->isFinished(); }
    SharedResult<void> retry() override {
        ++m_state.retries;
        // While a retry runs, a further call joins it and returns the same result.
        if (!retrying()) m_state.retrying = SharedResult<void>();
        // Emitted once the new result is in place, so a listener that asks retrying() at once
        // hears true.
        Q_EMIT changed();
        return *m_state.retrying;
    }
    void open(const bitchat::BitchatPerson& person) override { m_state.opened.push_back(person.peer); }
    // Tells the listeners that the test changed a field of the state.
    void notify() { Q_EMIT changed(); }

private:
    PeopleState& m_state;
};

class BitchatPeopleTest : public test::ScreenFixture {
protected:
    void SetUp() override {
        // The lifecycle binding is one instance for the whole process, so what an earlier test
        // left in it is cleared here and again in TearDown.
        AppLifecycleBinding::instance().reset();
        AppLifecycleBinding::instance().setState(AppLifecycleState::resumed);
        // Chosen for the search: "an" is found in "Ana Lee" and "ANNA" in differing case, but not
        // in "Bob".
        state.people = {{"00000000000000a1", "Ana Lee", {}}, {"00000000000000b2", "Bob", {}},
                        {"00000000000000c3", "ANNA", {}}};
        auto owned = std::make_unique<TestPeopleSource>(state);
        // Ownership passes to people in the next statement; this pointer stays for notify().
        source = owned.get();
        people.attach(graph(), std::move(owned), nullptr, &haptics);
        people.setActive(true);
        people.setListPeople(true);
    }
    void TearDown() override {
        // A retry left open is completed before the members go, so nothing keeps waiting on it.
        if (state.retrying) state.retrying->complete();
        ScreenFixture::TearDown();
        AppLifecycleBinding::instance().reset();
    }
    std::vector<std::string> listed() {
        std::vector<std::string> out;
        for (const bitchat::BitchatPerson& person : people.listed()) out.push_back(person.nickname);
        return out;
    }

    // Declared before people, so it is destroyed after the source that refers to it.
    PeopleState state;
    TestPeopleSource* source = nullptr;
    HapticFeedback haptics;
    BitchatPeopleState people;
};

TEST_F(BitchatPeopleTest, TheSearchFiltersByNicknameWithoutCase) {
    struct Case {
        const char* query;
        bool listPeople;
        bool mayRead;
        std::vector<std::string> listed;
    };
    // Every case sets the query, the list switch and the read permission, so no case depends on
    // the one before it.
    const Case cases[] = {
        {"", true, true, {"Ana Lee", "Bob", "ANNA"}},
        {"an", true, true, {"Ana Lee", "ANNA"}},
        {"bob", true, true, {"Bob"}},
        {"zed", true, true, {}},
        // The settings page never lists people.
        {"", false, true, {}},
        {"", true, false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.query);
        people.setQuery(QString::fromUtf8(c.query));
        people.setListPeople(c.listPeople);
        // No notification follows: listed() has to ask the source anew for this to take effect.
        state.mayRead = c.mayRead;
        EXPECT_EQ(listed(), c.listed);
    }
}

TEST_F(BitchatPeopleTest, TheRetryButtonReadsInProgressWhileTheRetryRuns) {
    EXPECT_FALSE(people.failureShown());
    state.failed = true;
    source->notify();
    ASSERT_TRUE(people.failureShown());
    EXPECT_EQ(people.failureText().toStdString(), "Connection unavailable. Check the local network and try again.");
    EXPECT_EQ(people.retryText().toStdString(), "Try Bluetooth again");
    EXPECT_TRUE(people.retryEnabled());
    // This result stays open until the test completes the retry held in the state.
    const SharedResult<void> first = people.retry();
    EXPECT_EQ(people.retryText().toStdString(), "In progress\u2026");
    EXPECT_FALSE(people.retryEnabled());
    // A second press while it runs does nothing.
    const SharedResult<void> second = people.retry();
    // The refused press gets a result that is already finished, and the source is not asked a
    // second time.
    EXPECT_TRUE(second.isFinished());
    EXPECT_EQ(state.retries, 1);
    // Cleared before the retry completes, so the failure line is gone when the button returns to
    // its first text.
    state.failed = false;
    state.retrying->complete();
    // Awaiting the outer result lets the rest of people.retry() run, the haptic feedback included.
    // One selection is then counted, as the refused press gave none.
    test::runTask(test::awaitResult(first));
    EXPECT_EQ(haptics.selections(), 1);
    EXPECT_EQ(people.retryText().toStdString(), "Try Bluetooth again");
    EXPECT_FALSE(people.failureShown());
}

TEST_F(BitchatPeopleTest, ATapActsOnlyWhileTheHostIsActiveAndResumed) {
    people.openPerson(QStringLiteral("00000000000000b2"));
    EXPECT_EQ(state.opened, std::vector<std::string>{"00000000000000b2"});
    // Two taps are refused from here on, one while the host is inactive and one while the app is
    // paused. Each state is undone before the next, so the second refusal can come from the pause
    // alone.
    people.setActive(false);
    people.openPerson(QStringLiteral("00000000000000a1"));
    people.setActive(true);
    setLifecycle(AppLifecycleState::paused);
    people.openPerson(QStringLiteral("00000000000000a1"));
    setLifecycle(AppLifecycleState::resumed);
    // Someone not listed is no one to open.
    people.setQuery(QStringLiteral("bob"));
    people.openPerson(QStringLiteral("00000000000000a1"));
    // Still the single entry from the first tap, so none of the three later ones got through.
    EXPECT_EQ(state.opened, std::vector<std::string>{"00000000000000b2"});
    // Nothing shows for an account that may not use Bitchat.
    state.eligible = false;
    EXPECT_FALSE(people.shown());
}

}  // namespace
}  // namespace ulvox
