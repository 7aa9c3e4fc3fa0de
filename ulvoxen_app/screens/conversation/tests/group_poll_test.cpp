// The poll form's derived state (grapheme limits, options equal after
// trimming, blank options, the shorten and required notices), the form's
// route and submission, and the card's counts from the voters' bit masks.
#include "ulvoxen_app/screens/conversation/group_poll_rules.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QCoroTask>
#include <QSignalSpy>

#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/screens/conversation/group_poll_form_model.h"

namespace ulvox {
namespace {

// Feeds form inputs to groupPollFormState() with a size check that can be swapped, then drives the
// form and card models with coroutine callbacks. FitsUnder looks at the question's bytes alone, so
// a row can cause a size failure without the engine, and GroupEnginePollFitness is used where the
// real limits matter. The models start their callbacks from submit() or vote(), and turn() has to
// run before the outcome is checked. Both are expected to ignore calls made while they may not
// act.
class FitsUnder final : public GroupPollFitness {
public:
    explicit FitsUnder(std::size_t bytes) : m_bytes(bytes) {}
    bool pollFits(const std::string& question, const GroupPoll&) const override { return question.size() <= m_bytes; }

private:
    std::size_t m_bytes;
};

QString repeated(const char* cluster, int count) {
    QString text;
    for (int i = 0; i < count; ++i) text += QString::fromUtf8(cluster);
    return text;
}

TEST(GroupPollRulesTest, WhatTheFieldsMake) {
    // Just the 45-letter question exceeds this limit, so that row alone can ask for shortening.
    const FitsUnder fits(40);
    struct Row {
        const char* name;
        QString question;
        std::vector<QString> options;
        bool sendEnabled;
        GroupPollNotice notice;
        std::size_t pollOptions;
    };
    // The last number is 0 when the options make no poll at all. The poll and the question are
    // judged apart: a blank question or one with a line break still leaves a poll of two options,
    // yet sending stays off. A family emoji is five code points and 18 bytes but one cluster, so a
    // hundred of them fit where 101 plain letters do not.
    const Row rows[] = {
        {"empty", QString(), {QString(), QString()}, false, GroupPollNotice::required, 0},
        {"blank options are ignored", QStringLiteral("Lunch?"), {QStringLiteral("Yes"), QStringLiteral("  "), QStringLiteral("No")},
         true, GroupPollNotice::none, 2},
        {"equal after trimming", QStringLiteral("Lunch?"), {QStringLiteral("Yes"), QStringLiteral(" Yes ")}, false,
         GroupPollNotice::required, 0},
        {"a single option", QStringLiteral("Lunch?"), {QStringLiteral("Yes"), QString()}, false, GroupPollNotice::required, 0},
        {"no question", QStringLiteral("   "), {QStringLiteral("Yes"), QStringLiteral("No")}, false,
         GroupPollNotice::required, 2},
        {"a question that makes the post too large", QString(45, QLatin1Char('q')),
         {QStringLiteral("Yes"), QStringLiteral("No")}, false, GroupPollNotice::shorten, 2},
        {"100 family emoji fit an option", QStringLiteral("Which?"),
         {repeated("\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7", 100), QStringLiteral("No")},
         true, GroupPollNotice::none, 2},
        {"101 letters do not", QStringLiteral("Which?"), {QString(101, QLatin1Char('a')), QStringLiteral("No")}, false,
         GroupPollNotice::required, 0},
        {"a line break in the question", QStringLiteral("Lunch\nor not"), {QStringLiteral("Yes"), QStringLiteral("No")},
         false, GroupPollNotice::required, 2},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        GroupPollFormInputs inputs;
        inputs.question = row.question;
        inputs.options = row.options;
        const auto state = groupPollFormState(inputs, &fits);
        EXPECT_EQ(state.sendEnabled, row.sendEnabled);
        EXPECT_EQ(state.notice, row.notice);
        EXPECT_EQ(state.poll ? state.poll->options().size() : 0u, row.pollOptions);
    }
}

// The form asks the engine's own size check: the question's 2048 bytes and
// the sealed post's 8164 bytes decide, whatever the fields let through.
TEST(GroupPollRulesTest, TheEnginesFitnessDecidesTheShortenNotice) {
    const GroupEnginePollFitness engine;
    // Eleven bytes a unit (a thumb, its skin tone, a joiner), under 256
    // clusters however many.
    const char* thumb = "\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD\xE2\x80\x8D";
    const char* family = "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7";
    struct Row {
        const char* name;
        QString question;
        std::vector<QString> options;
        bool tooLarge;
    };
    // A digit and 99 families: 100 clusters, 1783 bytes.
    std::vector<QString> tenFamilies;
    // The leading digit keeps the ten options different, as equal ones would make no poll.
    // Together they hold 17830 bytes, far over the post's limit, though each is within its own 100
    // clusters.
    for (int i = 0; i < 10; ++i) tenFamilies.push_back(QString::number(i) + repeated(family, 99));
    const Row rows[] = {
        {"a short poll", QStringLiteral("Lunch?"), {QStringLiteral("Yes"), QStringLiteral("No")}, false},
        {"a question of 2048 bytes", QStringLiteral("q") + repeated(thumb, 186) + QStringLiteral("q"),
         {QStringLiteral("Yes"), QStringLiteral("No")}, false},
        {"a question of 2049 bytes", QStringLiteral("q") + repeated(thumb, 186) + QStringLiteral("qq"),
         {QStringLiteral("Yes"), QStringLiteral("No")}, true},
        {"ten options of a hundred families", QStringLiteral("Which?"), tenFamilies, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        GroupPollFormInputs inputs;
        inputs.question = row.question;
        inputs.options = row.options;
        const auto state = groupPollFormState(inputs, &engine);
        // Both must hold first, so that a shorten notice can come from the size check and not from
        // a field limit.
        ASSERT_TRUE(state.questionAcceptable);
        ASSERT_TRUE(state.poll.has_value());
        EXPECT_EQ(state.tooLarge, row.tooLarge);
        EXPECT_EQ(state.notice, row.tooLarge ? GroupPollNotice::shorten : GroupPollNotice::none);
    }
}

// With no fitness object the size plays no part. The failure is still set when the form becomes
// unavailable, which shows that unavailable wins over failed.
TEST(GroupPollRulesTest, TheNoticeOrder) {
    GroupPollFormInputs inputs;
    inputs.question = QStringLiteral("Lunch?");
    inputs.options = {QStringLiteral("Yes"), QStringLiteral("No")};
    inputs.failed = true;
    EXPECT_EQ(groupPollFormState(inputs, nullptr).notice, GroupPollNotice::failed);
    inputs.available = false;
    EXPECT_EQ(groupPollFormState(inputs, nullptr).notice, GroupPollNotice::unavailable);
    EXPECT_FALSE(groupPollFormState(inputs, nullptr).sendEnabled);
    inputs.available = true;
    inputs.failed = false;
    // The fields are valid and the other flags are back to normal, so sending alone is what turns
    // the button off.
    inputs.sending = true;
    EXPECT_FALSE(groupPollFormState(inputs, nullptr).sendEnabled);
}

TEST(GroupPollRulesTest, FieldsAreCutAtWholeClusters) {
    const QString family = QString::fromUtf8("\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7");
    // The cut must fall between clusters. Each family takes eight UTF-16 units, so a cut after 100
    // units would end inside the 13th.
    EXPECT_EQ(groupPollClip(repeated("\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7", 101), 100),
              repeated("\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7", 100));
    EXPECT_EQ(groupPollClip(QStringLiteral("abc"), 100), QStringLiteral("abc"));
    // 255 such pairs are 510 UTF-16 units, so a limit counted in units would refuse them.
    EXPECT_TRUE(groupPollFieldFits(repeated("e\xCC\x81", 255), 255)) << "a letter and its accent are one cluster";
    EXPECT_FALSE(groupPollFieldFits(repeated("e\xCC\x81", 256), 255));
    (void)family;
}

TEST(GroupPollRulesTest, CountsFromBitMasks) {
    // Bit i stands for option i. "me" chose 0 and 2, "ana" 2 and "cy" 1, which makes the counts 1,
    // 1 and 2. An empty mask such as that of "bo" adds nothing.
    const std::map<std::string, std::uint64_t> votes = {{"me", 0b101}, {"ana", 0b100}, {"bo", 0}, {"cy", 0b010}};
    const auto choices = groupPollChoices(3, votes, "me");
    ASSERT_EQ(choices.size(), 3u);
    EXPECT_TRUE(choices[0].selected);
    EXPECT_FALSE(choices[1].selected);
    EXPECT_TRUE(choices[2].selected);
    EXPECT_EQ(choices[0].count, 1);
    EXPECT_EQ(choices[1].count, 1);
    EXPECT_EQ(choices[2].count, 2);
    const auto stranger = groupPollChoices(3, votes, "nobody");
    EXPECT_FALSE(stranger[0].selected || stranger[1].selected || stranger[2].selected) << "no vote, nothing chosen";
}

// Repeated because a coroutine may queue its next step while events are being handled; nothing
// here waits for a timer.
void turn() {
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
}

AppLocalizations english() { return lookupAppLocalizations(LocaleCode::parse(u"en")); }

TEST(GroupPollFormModelTest, SubmittingClosesOnSuccessAndKeepsEverythingOnFailure) {
    GroupPollFormModel form;
    bool refuse = true;
    std::vector<std::string> posted;
    GroupPollFormModel::Host host;
    host.submit = [&](std::string question, GroupPoll poll, std::function<bool()> current) -> QCoro::Task<void> {
        EXPECT_TRUE(current());
        // Thrown inside a coroutine, so the error is kept in the task and reaches the form when it
        // awaits the result, not at the call.
        if (refuse) throw StateError("database locked");
        posted.push_back(question + " " + std::to_string(poll.options().size()));
        co_return;
    };
    form.bind(host, english());
    form.setRouteCurrent(true);
    EXPECT_EQ(form.notice(), QStringLiteral("Enter a question and at least two different options."));
    EXPECT_FALSE(form.sendEnabled());
    form.setQuestion(QStringLiteral(" Lunch? "));
    form.setOptionText(0, QStringLiteral("Yes"));
    form.setOptionText(1, QStringLiteral("No"));
    EXPECT_TRUE(form.sendEnabled());
    // Set up before the first submit, so that a close requested by the failed attempt would be
    // counted too.
    QSignalSpy closes(&form, &GroupPollFormModel::closeRequested);
    form.submit();
    turn();
    EXPECT_EQ(form.notice(), QStringLiteral("Unable to save data. Please try again."));
    EXPECT_EQ(closes.count(), 0);
    EXPECT_TRUE(form.sendEnabled()) << "send is enabled again";
    EXPECT_EQ(form.optionText(0), QStringLiteral("Yes"));
    form.setOptionText(0, QStringLiteral("Yes!"));
    EXPECT_EQ(form.notice(), QString()) << "an edit clears the failure";
    refuse = false;
    form.submit();
    turn();
    // The question arrives without its outer spaces. One entry is right after two submits, because
    // the refused one threw before it was recorded.
    EXPECT_EQ(posted, std::vector<std::string>{"Lunch? 2"});
    EXPECT_EQ(closes.count(), 1);
}

TEST(GroupPollFormModelTest, OptionFieldsBetweenTwoAndTen) {
    GroupPollFormModel form;
    form.bind({}, english());
    EXPECT_EQ(form.optionCount(), 2);
    EXPECT_FALSE(form.canRemove()) << "no remove buttons with two fields";
    // Eight of the twelve calls bring the two fields to ten; the other four do nothing.
    for (int i = 0; i < 12; ++i) form.addOption();
    EXPECT_EQ(form.optionCount(), 10);
    EXPECT_FALSE(form.canAdd());
    const auto before = form.optionIds();
    form.removeOption(3);
    const auto after = form.optionIds();
    // Removing index 3 moves the later fields up by one, but each keeps its id, so an id stays
    // tied to its field and not to a position. The labels are counted from 1, so index 2 reads
    // "option 3".
    EXPECT_EQ(after.size(), 9);
    EXPECT_EQ(after[3], before[4]) << "the other fields keep their identity";
    EXPECT_EQ(form.optionLabel(0), QStringLiteral("Option 1"));
    EXPECT_EQ(form.removeLabel(2), QStringLiteral("Remove option 3"));
}

TEST(GroupPollFormModelTest, LeavingTheRouteMakesTheFormUnusableForGood) {
    GroupPollFormModel form;
    int submits = 0;
    GroupPollFormModel::Host host;
    host.submit = [&](std::string, GroupPoll, std::function<bool()>) -> QCoro::Task<void> {
        ++submits;
        co_return;
    };
    form.bind(host, english());
    form.setQuestion(QStringLiteral("Lunch?"));
    form.setOptionText(0, QStringLiteral("Yes"));
    form.setOptionText(1, QStringLiteral("No"));
    // A route that was never current cannot be left, so this call has no effect. Once it has been
    // current, the next false is final and a later true does not undo it.
    form.setRouteCurrent(false);
    EXPECT_FALSE(form.routeLeft()) << "never current yet";
    form.setRouteCurrent(true);
    form.setRouteCurrent(false);
    form.setRouteCurrent(true);
    EXPECT_TRUE(form.routeLeft());
    EXPECT_EQ(form.notice(), QStringLiteral("This poll is no longer available."));
    EXPECT_FALSE(form.sendEnabled());
    // The fields make a valid poll, so the left route is the one thing in the way. submit() has to
    // refuse by itself and not rely on a disabled button.
    form.submit();
    turn();
    EXPECT_EQ(submits, 0);
}

TEST(GroupPollCardModelTest, VotingIsOneAtATimeAndAClosedPollIgnoresTaps) {
    GroupPollCardModel card;
    std::vector<int> votes;
    SharedResult<void> gate;
    // Records the option and then waits at the gate, which keeps the first vote under way for as
    // long as the test needs.
    GroupPollCardModel::Vote vote = [&](int option) -> QCoro::Task<void> {
        votes.push_back(option);
        co_await gate;
    };
    card.bind(QStringLiteral("Lunch?"), *GroupPoll::create({"Yes", "No", "Later"}, true), false,
              {{"me", 0b101}, {"ana", 0b100}}, "me", vote, {}, english());
    const auto choices = card.choices();
    ASSERT_EQ(choices.size(), 3);
    EXPECT_EQ(choices[0].toMap()[QStringLiteral("countText")].toString(), QStringLiteral("1 vote received"));
    EXPECT_EQ(choices[2].toMap()[QStringLiteral("countText")].toString(), QStringLiteral("2 votes received"));
    EXPECT_EQ(choices[1].toMap()[QStringLiteral("votersLabel")].toString(), QStringLiteral("No, 0 votes received"));
    card.vote(1);
    // Follows the first tap with no event-loop turn between, so the card must already count as
    // busy when vote(1) returns. The second tap is dropped, not kept for later: votes still holds
    // a single entry after the gate opens.
    card.vote(2);
    turn();
    EXPECT_EQ(votes, std::vector<int>{1});
    EXPECT_FALSE(card.canVote());
    gate.complete();
    turn();
    EXPECT_TRUE(card.canVote());
    // Bound again as closed. The gate is already complete, so if the tap were passed on, a 0 would
    // show up in votes at once.
    card.bind(QStringLiteral("Lunch?"), *GroupPoll::create({"Yes", "No"}, false), true, {}, "me", vote, {}, english());
    card.vote(0);
    turn();
    EXPECT_EQ(votes, std::vector<int>{1});
    EXPECT_EQ(card.closedText(), QStringLiteral("Results at closing"));
}

}  // namespace
}  // namespace ulvox
