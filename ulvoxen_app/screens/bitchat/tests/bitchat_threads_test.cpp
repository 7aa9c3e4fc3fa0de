// The private Bitchat threads on the conversation list, over a scripted
// threads source: the lines and their texts, a replaced private generation,
// paging, search, hidden messages, a failed load, and taps that must not
// act once the tab or the surface moved on; then the list's screenshots.
#include "ulvoxen_app/screens/bitchat/bitchat_threads_state.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <QCoroTask>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>

#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/kernel/app_lifecycle_binding.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"
#include "ulvoxen_app/screens/kit/navigator.h"
#include "ulvoxen_app/screens/testing/screen_fixture.h"
#include "ulvoxen_app/storage/sql/sql_value.h"

namespace ulvox {
namespace {

// Field order matters: the tests fill this by position and leave the tail to its defaults, so {30,
// "Bob", "", 1} sets the type and stays incoming. Type 0 previews the body, 1 reads "Voice
// message" and 2 reads "Photo".
struct Thread {
    std::int64_t sequence;
    std::string nickname;
    std::string body;
    std::int64_t type = 0;
    bool outgoing = false;
    // keyOf() spells this same value out, so a thread given another persona is not found under the
    // key it builds.
    std::string persona = "0123456789abcdef";
};

// Pads the decimal sequence on the left with 'a' to 64 characters: 50 becomes 62 times 'a', then
// "50". Different sequences give different values, but the first 16 characters are the same for
// the short sequences used here, so only the full value tells two threads apart.
std::string noiseOf(std::int64_t sequence) {
    std::string hex = std::to_string(sequence);
    return std::string(64 - hex.size(), 'a') + hex;
}

// The values must stand in the order of the column names. The message id is "m" plus the sequence,
// "m50" for 50, and that is the form ThreadsWorld::hidden is filled with.
SqlRow rowOf(const Thread& thread) {
    static const auto names = std::make_shared<const SqlColumnNames>(std::vector<std::string>{
        "sequence", "persona", "noise", "message_id", "outgoing", "body", "message_type", "nickname"});
    return SqlRow(names, {SqlValue(thread.sequence), SqlValue(thread.persona), SqlValue(noiseOf(thread.sequence)),
                          SqlValue("m" + std::to_string(thread.sequence)), SqlValue(std::int64_t{thread.outgoing}),
                          SqlValue(thread.body), SqlValue(thread.type), SqlValue(thread.nickname)});
}

// What the scripted runtime holds; shared with the test so that a source
// handed to the list stays reachable.
struct ThreadsWorld {
    bool mayRead = true;
    // The private generation: a token holds while it is unchanged.
    int generation = 0;
    // Must be given newest first: the source walks it in order and cuts at 256 without sorting.
    std::vector<Thread> threads;
    // Looked at after the wait on hold, so a read that is already waiting can still be made to
    // fail.
    bool fail = false;
    // Set: the next reads wait for it.
    std::optional<SharedResult<void>> hold;
    // The cursor of each read in call order, noted before the wait, so a held read counts too. An
    // empty entry is a read of the first page.
    std::vector<std::optional<std::int64_t>> asked;
    std::set<std::string> hidden;
    std::vector<BitchatThreadOpening> opened;
};

class ScriptedThreadsSource final : public BitchatThreadsSource {
public:
    explicit ScriptedThreadsSource(std::shared_ptr<ThreadsWorld> world) : m_world(std::move(world)) {}
    bool mayRead() override { return m_world->mayRead; }
    // The token holds the world and the generation number, not the source, so it can still be
    // asked once the source is gone. Captured at 0, it turns false when the generation becomes 1.
    // Without the right to read, the token is false from the start.
    bitchat::BitchatGate captureRead() override {
        if (!m_world->mayRead) return [] { return false; };
        return [world = m_world, captured = m_world->generation] { return world->generation == captured; };
    }
    QCoro::Task<bitchat::BitchatHistoryPage> threads(std::optional<std::int64_t> before,
                                                     bitchat::BitchatGate check) override {
        // Kept in the coroutine's own frame: the list owns the source and may drop it while the
        // read waits below, after which m_world must not be touched.
        const std::shared_ptr<ThreadsWorld> world = m_world;
        world->asked.push_back(before);
        if (world->hold) co_await *world->hold;
        if (world->fail) throw StateError("Scripted history failure");
        bitchat::BitchatHistoryPage page;
        for (const Thread& thread : world->threads) {
            // The cursor is exclusive: with 745 the page begins at 744, so the last thread of one
            // page is not repeated on the next.
            if (before && thread.sequence >= *before) continue;
            if (page.rows.size() == 256) break;
            page.rows.push_back(rowOf(thread));
        }
        // Asked only after the wait and with the rows built, so a generation replaced in the
        // meantime yields an exception instead of old rows. The scripted failure above comes
        // first: with both set, the reader sees the StateError.
        if (!check()) throw BitchatHistoryRetired("privateThreads", "purpose");
        co_return page;
    }
    // Answers by message id alone; the other arguments play no part in the script.
    bool hidden(const std::string&, const std::string&, bool, const std::string& messageId) override {
        return m_world->hidden.count(messageId) > 0;
    }
    void open(const BitchatThreadOpening& opening) override { m_world->opened.push_back(opening); }

private:
    std::shared_ptr<ThreadsWorld> m_world;
};

class BitchatThreadsTest : public test::ScreenFixture {
protected:
    // The lifecycle binding is shared between tests, so it is reset at both ends; a test that left
    // it paused would otherwise make the next one's taps do nothing.
    void SetUp() override {
        AppLifecycleBinding::instance().reset();
        AppLifecycleBinding::instance().setState(AppLifecycleState::resumed);
        load(moduleUrl("Home", "PlaceholderPage.qml"), {480, 900},
             {{QStringLiteral("pageName"), QStringLiteral("Chats")}});
    }
    void TearDown() override {
        // The list was attached to the graph, so it goes before the pages are popped and the
        // fixture is taken down.
        list.reset();
        while (navigator().depth() > 1) navigator().pop();
        settleScreen();
        ScreenFixture::TearDown();
        AppLifecycleBinding::instance().reset();
    }

    // Newest first, as the history answers.
    void give(int count, std::int64_t newest = 1000) {
        // Sequences count down from the newest: give(300) yields 1000 to 745 on the first page and
        // 744 to 701 on the second.
        world->threads.clear();
        for (int i = 0; i < count; ++i) {
            world->threads.push_back({newest - i, "peer " + std::to_string(i), "text " + std::to_string(i)});
        }
    }
    // Builds a new list over the same world; a list from an earlier call is destroyed. It only
    // settles and does not wait for the load, so a test may call it while a read is held.
    BitchatPrivateThreadsState& start() {
        list = std::make_unique<BitchatPrivateThreadsState>();
        list->attach(graph(), std::make_unique<ScriptedThreadsSource>(world));
        settle();
        return *list;
    }
    // Waits for the load in progress, if there is one. A held read has to be completed first, or
    // this wait has nothing to end it.
    void settleLoad() {
        if (list && list->loading()) test::runTask(test::awaitResult(*list->loading()));
        settle();
    }
    std::vector<QVariantMap> lines() const {
        std::vector<QVariantMap> out;
        for (const QVariant& line : list->lines()) out.push_back(line.toMap());
        return out;
    }
    // A line's key is the prefix, the persona and the full noise value, joined by colons.
    QString keyOf(std::int64_t sequence) const {
        return QStringLiteral("bitchat-thread:0123456789abcdef:") + QString::fromStdString(noiseOf(sequence));
    }

    // Outlives each list built by start(), so what was asked and opened can still be read after
    // the list is gone.
    std::shared_ptr<ThreadsWorld> world = std::make_shared<ThreadsWorld>();
    std::unique_ptr<BitchatPrivateThreadsState> list;
};

TEST(BitchatThreadRightToLeft, TheFirstStrongLetterDecides) {
    struct Case {
        const char* name;
        QString text;
        bool rightToLeft;
    };
    // Digits, spaces and signs have no direction and are passed over: "12 " before Arabic still
    // gives right to left, while "ok " settles it as left to right. With no letter at all the
    // answer is false. U+FE8D lies outside the main Arabic block, so a test of that block alone
    // would miss it.
    const Case cases[] = {
        {"empty", QString(), false},
        {"Latin", QStringLiteral("hello"), false},
        {"Hebrew", QString::fromUtf8("\u05e9\u05dc\u05d5\u05dd"), true},
        {"digits, then Arabic", QString::fromUtf8("12 \u0645\u0631\u062d\u0628\u0627"), true},
        {"Latin, then Arabic", QString::fromUtf8("ok \u0645\u0631\u062d\u0628\u0627"), false},
        {"Arabic presentation form", QString::fromUtf8("\ufe8d"), true},
        {"Cyrillic", QString::fromUtf8("\u043f\u0440\u0438"), false},
        {"digits and signs only", QStringLiteral("12:30 !"), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(bitchatThreadRightToLeft(c.text), c.rightToLeft);
    }
}

TEST_F(BitchatThreadsTest, EachConversationShowsItsNewestMessage) {
    // The voice and photo rows have an empty body, so their previews can only come from the type.
    // The row without a nickname has to fall back to the title "Bitchat".
    world->threads = {
        {50, "Alice", "See you at the gate"},
        {40, "", "no nickname stored"},
        {30, "Bob", "", 1},
        {20, "Cleo", "", 2, true},
        {10, "Dana", "\u0645\u0631\u062d\u0628\u0627"},
    };
    start();
    EXPECT_TRUE(list->shown());
    const std::vector<QVariantMap> shown = lines();
    // Must stop the test on a mismatch, because the loop below indexes the expected texts by the
    // line's position.
    ASSERT_EQ(shown.size(), 5u);
    struct Expect {
        const char* title;
        const char* preview;
        bool rightToLeft;
    };
    const Expect expected[] = {
        {"Alice", "See you at the gate", false},
        {"Bitchat", "no nickname stored", false},
        {"Bob", "Voice message", false},
        {"Cleo", "Photo", false},
        {"Dana", "\u0645\u0631\u062d\u0628\u0627", true},
    };
    for (std::size_t i = 0; i < shown.size(); ++i) {
        SCOPED_TRACE(expected[i].title);
        // Comparing with the scripted thread at the same position also checks that the list keeps
        // the source's order.
        EXPECT_EQ(shown[i].value(QStringLiteral("key")).toString(), keyOf(world->threads[i].sequence));
        EXPECT_EQ(shown[i].value(QStringLiteral("title")).toString().toStdString(), expected[i].title);
        EXPECT_EQ(shown[i].value(QStringLiteral("subtitle")).toString().toStdString(), "Bitchat \u00b7 Not verified");
        EXPECT_EQ(shown[i].value(QStringLiteral("preview")).toString().toStdString(), expected[i].preview);
        EXPECT_EQ(shown[i].value(QStringLiteral("previewRightToLeft")).toBool(), expected[i].rightToLeft);
    }
    EXPECT_FALSE(list->nextPageOffered());
    EXPECT_FALSE(list->firstPageOffered());
    EXPECT_FALSE(list->loadFailed());
}

TEST_F(BitchatThreadsTest, AHiddenNewestMessageLeavesOnlyTheFirstSubtitleLine) {
    world->threads = {{50, "Alice", "hide me"}, {40, "Bob", "keep me"}};
    start();
    // Hidden only after the page has loaded, so the missing preview must come from building the
    // lines again, not from another read.
    world->hidden.insert("m50");
    const std::size_t reads = world->asked.size();
    std::vector<QVariantMap> shown = lines();
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_TRUE(shown[0].value(QStringLiteral("preview")).toString().isEmpty());
    EXPECT_EQ(shown[0].value(QStringLiteral("subtitle")).toString().toStdString(), "Bitchat \u00b7 Not verified");
    // The spoken name drops the preview as well and ends without a dangling separator.
    EXPECT_EQ(shown[0].value(QStringLiteral("accessibleName")).toString().toStdString(),
              "Alice, Bitchat \u00b7 Not verified");
    EXPECT_EQ(shown[1].value(QStringLiteral("preview")).toString().toStdString(), "keep me");
    EXPECT_EQ(world->asked.size(), reads) << "what is hidden is read at each build, not reloaded";
}

TEST_F(BitchatThreadsTest, AReplacedPrivateGenerationEmptiesTheListAtOnceAndReloadsTheFirstPage) {
    give(300);
    start();
    ASSERT_EQ(list->threads().size(), 256u);
    // Moves to the second page, 300 - 256 = 44 threads, so that the offer of the first page is
    // there to be withdrawn when the generation changes.
    list->nextPage();
    settleLoad();
    ASSERT_EQ(list->threads().size(), 44u);
    ASSERT_TRUE(list->firstPageOffered());
    // Set before the refresh so that the reload stalls; otherwise the new rows could already be
    // there when the emptied list is checked.
    world->hold = SharedResult<void>();
    world->generation++;
    world->threads = {{7, "New persona's peer", "hello"}};
    list->refresh();  // the runtime notified
    EXPECT_TRUE(list->threads().empty()) << "emptied before the reload answers";
    EXPECT_FALSE(list->firstPageOffered());
    EXPECT_FALSE(list->nextPageOffered());
    world->hold->complete();
    world->hold.reset();
    settleLoad();
    ASSERT_EQ(list->threads().size(), 1u);
    EXPECT_EQ(list->threads()[0].sequence, 7);
    // The list stood on the second page, yet the reload asks without a cursor: a position from the
    // old generation is not carried over.
    EXPECT_FALSE(world->asked.back().has_value()) << "the first page";
}

TEST_F(BitchatThreadsTest, ALoadOfAReplacedGenerationIsDroppedWithoutAWord) {
    world->threads = {{50, "Alice", "old"}};
    world->hold = SharedResult<void>();
    start();
    // The generation changes while the first read waits, and that read then
    // fails: neither its rows nor its failure may show.
    world->generation++;
    // The source throws this before it asks the token, so the list receives an ordinary failure
    // and has to notice by itself that the read belongs to a generation that has passed.
    world->fail = true;
    world->hold->complete();
    world->hold.reset();
    settleLoad();
    EXPECT_TRUE(list->threads().empty());
    EXPECT_FALSE(list->loadFailed());
    world->fail = false;
    // A dropped load must not leave the list stuck: a refresh takes a new token and fills it.
    list->refresh();
    settleLoad();
    ASSERT_EQ(list->threads().size(), 1u);
}

TEST_F(BitchatThreadsTest, AReadThatOutlivesTheListIsRefusedWithoutAskingTheList) {
    // The home page drops its list while the history's worker still reads
    // the first page; the worker then asks the read's check, which must
    // answer without the list it came from.
    world->threads = {{50, "Alice", "hello"}};
    world->hold = SharedResult<void>();
    start();
    // Makes sure the read is really under way; without that, dropping the list would prove
    // nothing.
    ASSERT_TRUE(list->loading().has_value());
    // Destroys the list together with the source it owns, while the read goes on with its copy of
    // the world.
    list.reset();
    world->hold->complete();
    world->hold.reset();
    settle();
    EXPECT_EQ(world->asked.size(), 1u);
}

TEST_F(BitchatThreadsTest, PagesOf256ThreadsOfferTheNextAndTheFirstPage) {
    struct Case {
        const char* name;
        int threads;
        bool next;
    };
    // A full page is what offers the next one, so 256 threads offer it although nothing follows.
    // That next page is then empty, 256 - 256 = 0, while 300 threads leave 44.
    const Case cases[] = {{"255 threads", 255, false}, {"256 threads", 256, true}, {"300 threads", 300, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        give(c.threads);
        // The world is kept from case to case, and the check of asked[1] below counts from this
        // case's first read.
        world->asked.clear();
        start();
        EXPECT_EQ(list->threads().size(), std::min<std::size_t>(static_cast<std::size_t>(c.threads), 256));
        EXPECT_EQ(list->nextPageOffered(), c.next);
        EXPECT_FALSE(list->firstPageOffered());
        if (!c.next) continue;
        list->nextPage();
        settleLoad();
        ASSERT_EQ(world->asked.size(), 2u);
        EXPECT_EQ(world->asked[1], std::optional<std::int64_t>(1000 - 255)) << "the last thread's sequence";
        EXPECT_EQ(list->threads().size(), static_cast<std::size_t>(c.threads - 256));
        EXPECT_TRUE(list->firstPageOffered());
        EXPECT_FALSE(list->nextPageOffered());
        list->firstPage();
        settleLoad();
        EXPECT_FALSE(world->asked.back().has_value());
        EXPECT_EQ(list->threads().size(), 256u);
        EXPECT_FALSE(list->firstPageOffered());
    }
}

TEST_F(BitchatThreadsTest, SearchKeepsTheThreadsWhoseNicknameHoldsTheText) {
    // Exactly one full page, so the next page stays on offer through every search, and a single
    // nickname that can match.
    for (int i = 0; i < 256; ++i)
        world->threads.push_back({1000 - i, i == 3 ? "Alice B" : "x" + std::to_string(i), "t"});
    start();
    struct Case {
        const char* query;
        std::size_t lines;
    };
    // Case and outer spaces do not count, so "ALI" and "  alice b " both find "Alice B". An empty
    // query keeps all 256 lines.
    const Case cases[] = {{"", 256}, {"ALI", 1}, {"  alice b ", 1}, {"nobody", 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.query);
        list->setQuery(QString::fromUtf8(c.query));
        EXPECT_EQ(lines().size(), c.lines);
        EXPECT_TRUE(list->nextPageOffered()) << "the paging stays whatever the search";
    }
}

TEST_F(BitchatThreadsTest, AFailedLoadOffersRetryAndKeepsTheLastPage) {
    world->threads = {{50, "Alice", "a"}};
    start();
    world->fail = true;
    list->refresh();
    settleLoad();
    EXPECT_TRUE(list->loadFailed());
    EXPECT_EQ(list->retryLabel().toStdString(), "Retry");
    EXPECT_EQ(lines().size(), 1u) << "the lines of the last successful page stay";
    world->fail = false;
    // With a second thread the reloaded page has two lines, which tells it from the one-line page
    // kept through the failure.
    world->threads.push_back({40, "Bob", "b"});
    list->retry();
    settleLoad();
    EXPECT_FALSE(list->loadFailed());
    EXPECT_EQ(lines().size(), 2u);
}

TEST_F(BitchatThreadsTest, ATapOpensThePrivatePageOnlyOnTheSurfaceForALineOfThisGeneration) {
    world->threads = {{50, "Alice", "a"}, {40, "", "b"}};
    start();
    // A tap hands back the generation its line was built with, and open() compares it with the
    // list's state at that moment.
    const int built = list->generation();
    // Refreshes at every change, which raise nothing while the token holds.
    list->open(keyOf(40), built);
    ASSERT_EQ(world->opened.size(), 1u);
    EXPECT_EQ(world->opened[0].peerId, noiseOf(40).substr(0, 16));
    // The thread's title reads "Bitchat", but the opening carries the empty nickname and not that
    // substitute.
    EXPECT_EQ(world->opened[0].nickname, "") << "as stored";
    EXPECT_EQ(world->opened[0].persona, "0123456789abcdef");
    EXPECT_EQ(world->opened[0].noise, noiseOf(40));
    world->opened.clear();

    // Each case spoils one condition in before() and mends it in after(), so the next case starts
    // from a list that would act.
    struct Case {
        const char* name;
        std::function<void()> before;
        std::function<void()> after;
    };
    const Case cases[] = {
        {"a thread no longer listed", [] {}, [] {}},
        {"the tab went inactive and came back",
         [this] {
             // The tab is active again when the tap comes, so the refusal can only rest on the
             // generation the line carries.
             list->setActive(false);
             list->setActive(true);
         },
         [] {}},
        {"in the background", [this] { setLifecycle(AppLifecycleState::paused); },
         [this] { setLifecycle(AppLifecycleState::resumed); }},
        {"the private generation replaced", [this] { world->generation++; }, [this] { list->refresh(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Taken before the change, as a line already on screen would hold it.
        const int generation = list->generation();
        c.before();
        const QString key = std::string(c.name) == "a thread no longer listed" ? keyOf(99) : keyOf(50);
        // In the last case the list has not been refreshed yet, so the refusal has to come from
        // the private token and not from an emptied list.
        list->open(key, generation);
        EXPECT_TRUE(world->opened.empty());
        c.after();
        settleLoad();
    }
    // Lines built now act again.
    list->open(keyOf(50), list->generation());
    EXPECT_EQ(world->opened.size(), 1u);
}

TEST_F(BitchatThreadsTest, NothingShowsWhileBitchatMayNotBeRead) {
    world->mayRead = false;
    world->threads = {{50, "Alice", "a"}};
    start();
    EXPECT_FALSE(list->shown());
    EXPECT_TRUE(list->lines().isEmpty());
    EXPECT_TRUE(world->asked.empty()) << "nothing is read without a token";
    world->mayRead = true;
    // Changing the flag tells nobody; the refresh stands for the runtime's notice and takes the
    // first token that holds.
    list->refresh();
    settleLoad();
    EXPECT_TRUE(list->shown());
    EXPECT_EQ(lines().size(), 1u);
}

// --- the list on screen --------------------------------------------------------------------

class BitchatThreadsScreenTest : public BitchatThreadsTest {
protected:
    // Creates the QML list inside the loaded page and attaches the scripted source to the state
    // object which that QML item provides as listState. The fixture's own list stays unused here.
    QQuickItem* mount(QSize size) {
        QQmlEngine* engine = qmlEngine(page());
        QQmlComponent component(engine, moduleUrl("Bitchat", "BitchatPrivateThreads.qml"));
        QObject* made = component.createWithInitialProperties({}, qmlContext(page()));
        EXPECT_NE(made, nullptr) << component.errorString().toStdString();
        auto* item = qobject_cast<QQuickItem*>(made);
        // A fatal gtest assertion needs a void function, so a failed creation is recorded above
        // and null goes to the caller, which asserts on it.
        if (item == nullptr) return nullptr;
        // The object parent decides who deletes the item, the visual parent where it is drawn; it
        // needs both to live with the page and appear on it.
        item->setParent(page());
        item->setParentItem(page());
        item->setWidth(size.width());
        auto* state = item->property("listState").value<BitchatPrivateThreadsState*>();
        state->attach(graph(), std::make_unique<ScriptedThreadsSource>(world));
        if (state->loading()) test::runTask(test::awaitResult(*state->loading()));
        settle();
        return item;
    }
    void fill() {
        // One line for each look to check: a long preview, no nickname, voice, photo,
        // right-to-left name and text, and a hidden message.
        world->threads = {
            {60, "Alice",
             "See you at the north gate in ten minutes. Bring the spare battery, the market closes at six."},
            {50, "", "no nickname"},
            {40, "Bob", "", 1},
            {30, "Cleo", "", 2},
            {20, "\u0633\u0644\u0645\u0649", "\u0645\u0631\u062d\u0628\u0627 \u0628\u0643\u0645"},
            {10, "Hidden", "you do not see this"},
        };
        world->hidden.insert("m10");
    }
};

TEST_F(BitchatThreadsScreenTest, TheLinesAreNamedControlsAndATapOpensTheThread) {
    fill();
    QQuickItem* item = mount({480, 900});
    ASSERT_NE(item, nullptr);
    EXPECT_TRUE(shows(keyOf(60)));
    EXPECT_EQ(textOf(keyOf(50) + QStringLiteral("-title")).toStdString(), "Bitchat");
    EXPECT_FALSE(shows(keyOf(10) + QStringLiteral("-preview")));
    EXPECT_FALSE(shows(QStringLiteral("bitchatThreadsRetry")));
    EXPECT_TRUE(unnamedControls().empty());
    // Goes through the QML line rather than calling open(), so the key and the generation which
    // the line passes on are tested too.
    tap(keyOf(40));
    ASSERT_EQ(world->opened.size(), 1u);
    EXPECT_EQ(world->opened[0].nickname, "Bob");
}

TEST_F(BitchatThreadsScreenTest, Screenshot) {
    fill();
    for (const ScreenshotLook& look : screenshotLooks()) {
        SCOPED_TRACE(look.name);
        // Applied before the page is loaded, so that page and list are both built under this look.
        applyLook(look);
        load(moduleUrl("Home", "PlaceholderPage.qml"), look.size,
             {{QStringLiteral("pageName"), QStringLiteral("Chats")}});
        QQuickItem* item = mount(look.size);
        ASSERT_NE(item, nullptr);
        saveScreenshot(QStringLiteral("bitchat_private_threads_%1").arg(QString::fromLatin1(look.name)));
        // Removes the list and its state before the next look replaces the page. Deleting a child
        // takes it off its parent, so the page does not delete it again.
        delete item;
    }
}

}  // namespace
}  // namespace ulvox
