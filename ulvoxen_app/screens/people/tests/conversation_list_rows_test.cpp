// The conversation list's row-level path: a change of some partners'
// conversations reads and updates their rows alone (merged per turn, a whole
// build whenever more than those rows changes), and a row's worded time is
// worded again when it goes stale, on the injected timers, without a read.
#include "ulvoxen_app/screens/people/conversation_list_controller.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QDateTime>
#include <QSignalSpy>
#include <QTimeZone>

#include "test_support/async_test.h"
#include "ulvoxen_app/l10n/app_localizations.h"
#include "ulvoxen_app/screens/people/tests/conversation_list_test_sources.h"
#include "ulvoxen_app/screens/settings/dates_controller.h"

namespace ulvox {
namespace {

std::vector<std::string> rowKeysOf(const ConversationListModel& model) {
    std::vector<std::string> keys;
    for (std::size_t i = 0; i < model.size(); ++i) keys.push_back(model.at(i).entry.key());
    return keys;
}

std::vector<std::string> shownRowsOf(const ConversationListModel& model) {
    std::vector<std::string> shown;
    for (std::size_t i = 0; i < model.size(); ++i) {
        const ConversationRow& row = model.at(i);
        shown.push_back(row.entry.key() + " " + row.preview.toStdString() + " " + row.timeText.toStdString() + " " +
                        std::to_string(row.unreadCount));
    }
    return shown;
}

// The snapshot as the graph's partner read gives it: the asked partners'
// people and summaries, no groups, no cards.
ConversationDisplay partnerDisplay(const ConversationDisplay& whole, const std::vector<std::string>& partners) {
    ConversationDisplay display;
    const auto asked = [&partners](const std::string& id) {
        return std::find(partners.begin(), partners.end(), id) != partners.end();
    };
    for (const Device& device : whole.sources.conversationDevices) {
        if (asked(device.id)) display.sources.conversationDevices.push_back(device);
    }
    for (const std::string& id : partners) {
        if (const auto found = whole.sources.lastActivity.find(id); found != whole.sources.lastActivity.end()) {
            display.sources.lastActivity[id] = found->second;
        }
        if (const auto found = whole.previews.find(id); found != whole.previews.end()) display.previews[id] = found->second;
        if (const auto found = whole.unreadCounts.find(id); found != whole.unreadCounts.end()) {
            display.unreadCounts[id] = found->second;
        }
    }
    return display;
}

// The fixture's snapshot: read whole, or for some partners alone as the
// graph's partner read gives them, each read counted; worded by the
// fixture's wording.
class CountedConversationSource final : public ConversationListSource {
public:
    CountedConversationSource(const ConversationDisplay& display, const std::shared_ptr<const DateWording>& dates,
                              int& wholeReads, std::vector<std::vector<std::string>>& asked)
        : m_display(display), m_dates(dates), m_wholeReads(wholeReads), m_asked(asked) {}

    ConversationDisplay read() override {
        ++m_wholeReads;
        return m_display;
    }
    std::optional<ConversationDisplay> readPartners(const std::vector<std::string>& partners) override {
        m_asked.push_back(partners);
        return partnerDisplay(m_display, partners);
    }
    std::shared_ptr<const DateWording> wording() const override { return m_dates; }

private:
    const ConversationDisplay& m_display;
    const std::shared_ptr<const DateWording>& m_dates;
    int& m_wholeReads;
    std::vector<std::vector<std::string>>& m_asked;
};

class ConversationListRowsTest : public test::AsyncTest {
protected:
    ConversationListRowsTest() {
        for (const char* id : {"ana", "bo", "cy", "dee", "eli"}) {
            Device person;
            person.id = id;
            person.username = id;
            display.sources.conversationDevices.push_back(person);
            display.previews[id] = QStringLiteral("earlier");
        }
        display.sources.lastActivity = {{"ana", 50}, {"bo", 40}, {"cy", 30}, {"dee", 20}, {"eli", 10}};
    }

    void attach(ConversationListController& list) {
        list.setTimers(timers);
        list.attach(std::make_shared<CountedConversationSource>(display, dates, wholeReads, asked), texts);
    }

    // What a list built now from the whole snapshot shows.
    std::vector<std::string> freshlyBuilt() {
        const ConversationDisplay now = display;
        const auto source = std::make_shared<test::HeldConversationSnapshot>(now);
        source->dates = dates;
        ConversationListController fresh;
        fresh.setTimers(timers);
        fresh.attach(source, texts);
        return shownRowsOf(fresh.rows());
    }

    void text(const std::string& id, std::int64_t at, const char* preview) {
        display.sources.lastActivity[id] = at;
        display.previews[id] = QString::fromUtf8(preview);
    }

    AppLocalizations texts = lookupAppLocalizations(LocaleCode::parse(u"en"));
    ConversationDisplay display;
    std::shared_ptr<const DateWording> dates = std::make_shared<test::MillisecondWording>();
    int wholeReads = 0;
    std::vector<std::vector<std::string>> asked;
};

// Each step changes some partners' conversations and says so; the list then
// shows what a fresh build shows, with the reads and view changes given.
TEST_F(ConversationListRowsTest, AChangeOfSomePartnersReadsAndChangesTheirRowsAlone) {
    ConversationListController list;
    attach(list);
    ConversationListModel& model = list.rows();
    ASSERT_EQ(wholeReads, 1);
    QSignalSpy moves(&model, &QAbstractItemModel::rowsMoved);
    QSignalSpy inserts(&model, &QAbstractItemModel::rowsInserted);
    QSignalSpy removals(&model, &QAbstractItemModel::rowsRemoved);
    QSignalSpy changes(&model, &QAbstractItemModel::dataChanged);

    struct Step {
        const char* name;
        std::function<void()> change;
        // What the list is told, in order; empty: anything may have changed.
        std::vector<std::vector<std::string>> told;
        std::vector<std::vector<std::string>> partnerReads;
        bool wholeBuild;
        int moves;
        int inserts;
        int changes;
        std::vector<std::string> keys;
    };
    const std::vector<Step> steps = {
        {"a text moves its row to the head", [this] { text("cy", 60, "from cy"); }, {{"cy"}}, {{"cy"}}, false, 1, 0, 1,
         {"contact-cy", "contact-ana", "contact-bo", "contact-dee", "contact-eli"}},
        {"the head's next text changes it in place", [this] { text("cy", 70, "again"); }, {{"cy"}}, {{"cy"}}, false, 0,
         0, 1,
         {"contact-cy", "contact-ana", "contact-bo", "contact-dee", "contact-eli"}},
        {"texts of two partners in one turn are one read",
         [this] {
             text("eli", 80, "from eli");
             text("bo", 75, "from bo");
         },
         {{"eli"}, {"bo"}}, {{"bo", "eli"}}, false, 2, 0, 2,
         {"contact-eli", "contact-bo", "contact-cy", "contact-ana", "contact-dee"}},
        {"an erased text moves its row down",
         [this] {
             display.sources.lastActivity["eli"] = 15;
             display.previews["eli"] = QString();
         },
         {{"eli"}}, {{"eli"}}, false, 1, 0, 1, {"contact-bo", "contact-cy", "contact-ana", "contact-dee", "contact-eli"}},
        {"an unread count changes the row in place", [this] { display.unreadCounts["ana"] = 2; }, {{"ana"}},
         {{"ana"}}, false, 0, 0, 1, {"contact-bo", "contact-cy", "contact-ana", "contact-dee", "contact-eli"}},
        {"a new partner is a whole build",
         [this] {
             Device fay;
             fay.id = "fay";
             fay.username = "fay";
             display.sources.conversationDevices.push_back(fay);
             text("fay", 90, "hello");
         },
         {{"fay"}}, {{"fay"}}, true, 0, 1, 0,
         {"contact-fay", "contact-bo", "contact-cy", "contact-ana", "contact-dee", "contact-eli"}},
        {"a whole change in the same turn takes every partner's along",
         [this] {
             text("dee", 95, "from dee");
             display.statuses["bo"] = DeviceStatus::online;
         },
         {{"dee"}, {}}, {}, true, 1, 0, 2,
         {"contact-dee", "contact-fay", "contact-bo", "contact-cy", "contact-ana", "contact-eli"}},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        const int wholeBefore = wholeReads;
        asked.clear();
        moves.clear();
        inserts.clear();
        removals.clear();
        changes.clear();
        step.change();
        for (const auto& partners : step.told) {
            if (partners.empty()) {
                list.scheduleRebuild();
            } else {
                list.schedulePartners(partners);
            }
        }
        EXPECT_EQ(wholeReads, wholeBefore) << "nothing is read before the next turn";
        settle();
        EXPECT_EQ(rowKeysOf(model), step.keys);
        EXPECT_EQ(shownRowsOf(model), freshlyBuilt());
        EXPECT_EQ(asked, step.partnerReads);
        EXPECT_EQ(wholeReads, wholeBefore + (step.wholeBuild ? 1 : 0));
        EXPECT_EQ(moves.count(), step.moves);
        EXPECT_EQ(inserts.count(), step.inserts);
        EXPECT_EQ(changes.count(), step.changes);
        EXPECT_EQ(removals.count(), 0);
    }
}

// Texts told while the tab is hidden reach the rows all the same, and a list
// gone before its turn came reads nothing.
TEST_F(ConversationListRowsTest, NothingIsLostWhileTheListIsHiddenOrGone) {
    ConversationListController list;
    attach(list);
    list.setActive(false);
    settle();
    asked.clear();
    text("eli", 60, "while hidden");
    list.schedulePartners({"eli"});
    settle();
    text("dee", 70, "still hidden");
    list.schedulePartners({"dee"});
    settle();
    EXPECT_EQ(asked, (std::vector<std::vector<std::string>>{{"eli"}, {"dee"}}));
    list.setActive(true);
    settle();
    EXPECT_EQ(shownRowsOf(list.rows()), freshlyBuilt());
    EXPECT_EQ(list.rows().at(0).preview, QStringLiteral("still hidden"));

    asked.clear();
    {
        ConversationListController gone;
        attach(gone);
        text("ana", 80, "too late");
        gone.schedulePartners({"ana"});
    }
    settle();
    EXPECT_TRUE(asked.empty());
}

// A row's time is worded again when its wording goes stale: "Just now" a
// minute on, today's and yesterday's at midnight, a weekday four days on;
// only those rows change, with no read, and nothing stays armed once every
// time is a date.
TEST_F(ConversationListRowsTest, ARowsTimeIsWordedAgainWhenItGoesStale) {
    const QDateTime start(QDate(2024, 6, 12), QTime(22, 0), QTimeZone::utc());
    const std::int64_t startMs = start.toMSecsSinceEpoch();
    dates = std::make_shared<const DatesController>(
        [this, startMs] { return ProtocolTime(std::chrono::milliseconds(startMs) + timers.now()); }, QTimeZone::utc());
    constexpr std::int64_t kHour = 3'600'000;
    display.sources.lastActivity = {{"ana", startMs - 1000},
                                    {"bo", startMs - 2 * kHour},
                                    {"cy", startMs - 24 * kHour},
                                    {"dee", startMs - 3 * 24 * kHour},
                                    {"eli", startMs - 10 * 24 * kHour}};
    ConversationListController list;
    attach(list);
    ConversationListModel& model = list.rows();
    ASSERT_EQ(model.at(0).timeText, QStringLiteral("Just now"));
    QSignalSpy changes(&model, &QAbstractItemModel::dataChanged);
    const auto changedRows = [&changes] {
        std::vector<int> rows;
        for (const auto& change : changes) {
            EXPECT_EQ(change.at(2).value<QList<int>>(), QList<int>{ConversationListModel::TimeTextRole});
            rows.push_back(change.at(0).value<QModelIndex>().row());
        }
        std::sort(rows.begin(), rows.end());
        changes.clear();
        return rows;
    };
    const int reads = wholeReads;

    struct Step {
        const char* name;
        std::chrono::milliseconds after;
        std::vector<int> reworded;
    };
    const Step steps[] = {
        {"not yet a minute", std::chrono::seconds(58), {}},
        {"a minute on", std::chrono::seconds(2), {0}},
        {"before midnight", std::chrono::minutes(118), {}},
        {"at midnight", std::chrono::minutes(2), {0, 1, 2}},
        {"four days after the weekday's", std::chrono::hours(23), {3}},
        // Today's and yesterday's through a weekday to a date.
        {"five days on", std::chrono::hours(24 * 5), {0, 0, 1, 1, 2}},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        advance(step.after);
        EXPECT_EQ(changedRows(), step.reworded);
        EXPECT_EQ(shownRowsOf(model), freshlyBuilt());
    }
    EXPECT_EQ(wholeReads, reads) << "a new wording reads nothing";
    EXPECT_EQ(timers.activeTimerCount(), 0u) << "every time is a date now";
}

// The timers' clock stands still while the machine sleeps: a suspend across
// midnight leaves today's times worded as today on a monotonic deadline hours
// away; the list finds them within a minute of waking, by the wall clock.
TEST_F(ConversationListRowsTest, ATimeTheWallClockPassedDuringASuspendIsWordedAgainWithinAMinute) {
    const QDateTime start(QDate(2024, 6, 12), QTime(22, 0), QTimeZone::utc());
    const std::int64_t startMs = start.toMSecsSinceEpoch();
    std::chrono::milliseconds slept{0};
    dates = std::make_shared<const DatesController>(
        [this, startMs, &slept] {
            return ProtocolTime(std::chrono::milliseconds(startMs) + timers.now() + slept);
        },
        QTimeZone::utc());
    constexpr std::int64_t kHour = 3'600'000;
    display.sources.lastActivity = {{"ana", startMs - 2 * kHour}, {"bo", startMs - 24 * kHour}};
    ConversationListController list;
    attach(list);
    const std::vector<std::string> before = shownRowsOf(list.rows());
    const int reads = wholeReads;

    slept = std::chrono::hours(5);  // woken at 03:00 the next day
    ASSERT_NE(freshlyBuilt(), before) << "the night changed the wordings";
    advance(std::chrono::seconds(59));
    EXPECT_EQ(shownRowsOf(list.rows()), before) << "nothing worded before the minute's check";
    advance(std::chrono::seconds(1));
    EXPECT_EQ(shownRowsOf(list.rows()), freshlyBuilt());
    EXPECT_EQ(wholeReads, reads) << "a new wording reads nothing";
}

}  // namespace
}  // namespace ulvox
