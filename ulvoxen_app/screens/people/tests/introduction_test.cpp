// Contact introductions: the note's validity as a table, the choices'
// order, one introduction for a double tap, a vanished choice that keeps
// the note, the out-of-reach line after a failure, the request made from an
// incoming introduction, and the sheet opened on the page.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <QCoroTask>

#include "ulvoxen_app/screens/testing/screen_fixture.h"
#include "ulvoxen_app/kernel/app_ui.h"
#include "ulvoxen_app/screens/people/introduction_controller.h"
#include "ulvoxen_app/screens/people/tests/people_test_texts.h"

namespace ulvox {
namespace {

// Fills in only the id and the name; the other fields keep their defaults.
PeerProfile profileOf(const char* id, const char* name) {
    PeerProfile profile;
    profile.id = id;
    profile.name = name;
    return profile;
}

TEST(IntroductionRules, TheNoteIsValidWhenEmptyOrACleanNoteOfAtMost8164BytesAfterTrimming) {
    struct Case {
        QString note;
        bool valid;
        const char* why;
    };
    const QString max = QString(8164, QLatin1Char('a'));
    // The limit counts UTF-8 bytes, not characters: 4082 two-byte characters make 8164 bytes and
    // pass, and one more "a" makes 8165 and fails. Trimming comes first, so 8164 letters with
    // three spaces around them still pass.
    for (const Case& c : {
             Case{QString(), true, "empty"},
             Case{QStringLiteral("   "), true, "spaces only count as empty"},
             Case{QStringLiteral("  hello  "), true, "spaces around are trimmed"},
             Case{QStringLiteral("one\ntwo"), false, "a line break inside"},
             Case{QStringLiteral("one\ttwo"), false, "a tab inside"},
             Case{QStringLiteral("one\u2066two"), false, "an isolate mark inside"},
             Case{QStringLiteral("one\u202Etwo"), false, "an override mark inside"},
             Case{QStringLiteral("one\u007Ftwo"), false, "delete inside"},
             Case{max, true, "8164 bytes"},
             Case{QStringLiteral("  ") + max + QStringLiteral(" "), true, "8164 bytes after trimming"},
             Case{max + QLatin1Char('a'), false, "8165 bytes"},
             Case{QString(4082, QChar(0x00E9)), true, "8164 bytes of two-byte characters"},
             Case{QString(4082, QChar(0x00E9)) + QLatin1Char('a'), false, "8165 bytes of mixed characters"},
         }) {
        EXPECT_EQ(introductionNoteValid(c.note), c.valid) << c.why;
    }
}

TEST(IntroductionRules, ChoicesAreSortedByTheirLowerCasedNames) {
    const auto sorted = sortedIntroductionChoices({profileOf("z", "zed"), profileOf("a", "Alpha"), profileOf("b", "beta")});
    std::vector<std::string> names;
    for (const auto& profile : sorted) names.push_back(profile.name);
    EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "beta", "zed"}));
    EXPECT_EQ(contactConfirmationText("Ana", test::englishTexts()),
              QStringLiteral("Waiting for \u2068Ana\u2069 to confirm"));
}

// The introduce port records each call and then waits for result, so a test decides when and how
// an introduction ends.
class IntroductionSheetTest : public test::AsyncTest {
protected:
    IntroductionSheetTest() {
        // Reads the member on each call, so a test can change the choices under an open sheet and
        // then call refresh.
        ports.choices = [this] { return choices; };
        ports.introduce = [this](std::string subject, std::string chosen, std::function<bool()>,
                                 std::optional<std::string> note) -> QCoro::Task<void> {
            // Recorded before the wait, so sent counts the introductions that were started,
            // including those that fail later.
            sent.push_back({subject, chosen, note});
            // The local copy keeps a running introduction on its own result when a test replaces
            // the member.
            const SharedResult<void> answer = result;
            co_await answer;
        };
        ports.current = [] { return true; };
    }
    struct Sent {
        std::string subject;
        std::string chosen;
        std::optional<std::string> note;
    };
    IntroductionSheetPorts ports;
    std::vector<PeerProfile> choices{profileOf("b", "Bo"), profileOf("c", "Cem")};
    std::vector<Sent> sent;
    // Already completed by default, so an introduction ends without further help. Tests that need
    // to look at the sheet while it is sending put an open result here first.
    SharedResult<void> result = SharedResult<void>::completed();
};

TEST_F(IntroductionSheetTest, ADoubleTapSendsOnceAndTheNoteGoesTrimmed) {
    IntroductionSheetController sheet(ports, test::englishTexts(), "a", "Ana");
    int closed = 0;
    QObject::connect(&sheet, &IntroductionSheetController::sent, [&closed] { closed += 1; });
    EXPECT_FALSE(sheet.canSend()) << "nobody chosen";
    sheet.select(QStringLiteral("c"));
    EXPECT_EQ(sheet.confirmText(),
              QStringLiteral("\u2068Ana\u2069 and \u2068Cem\u2069 will each get a request. They can chat if they both "
                             "accept."));
    sheet.setNote(QStringLiteral("  old friends "));
    // An open result keeps the first send running, so the second call really meets a sheet that is
    // busy.
    result = SharedResult<void>();
    sheet.send();
    sheet.send();
    EXPECT_TRUE(sheet.sending());
    EXPECT_EQ(sheet.sendLabel(), QStringLiteral("Waiting for the other person…"));
    result.complete();
    settle();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].subject, "a");
    EXPECT_EQ(sent[0].chosen, "c");
    EXPECT_EQ(sent[0].note, "old friends");
    // The sent signal is what closes the sheet, so it too must come only once for the two taps.
    EXPECT_EQ(closed, 1);
}

TEST_F(IntroductionSheetTest, SpacesOnlySendWithoutANoteAndAnInvalidNoteDisablesSending) {
    IntroductionSheetController sheet(ports, test::englishTexts(), "a", "Ana");
    sheet.select(QStringLiteral("b"));
    // Somebody is chosen, so the note alone is what disables sending.
    sheet.setNote(QStringLiteral("two\nlines"));
    EXPECT_FALSE(sheet.canSend());
    EXPECT_EQ(sheet.noteError(), QStringLiteral("Message too long (12,000 UTF-8 bytes maximum)."));
    sheet.setNote(QStringLiteral("   "));
    EXPECT_TRUE(sheet.canSend());
    sheet.send();
    settle();
    ASSERT_EQ(sent.size(), 1u);
    // A note of spaces is passed on as no note at all, not as an empty string.
    EXPECT_EQ(sent[0].note, std::nullopt);
}

TEST_F(IntroductionSheetTest, AVanishedChoiceHidesTheNoteButKeepsItAndAFailureShowsOutOfReach) {
    IntroductionSheetController sheet(ports, test::englishTexts(), "a", "Ana");
    sheet.select(QStringLiteral("b"));
    sheet.setNote(QStringLiteral("hello"));
    // The chosen person leaves the list. The sheet hides the selection and blocks sending but
    // remembers both the id and the note, so they are back as soon as a refresh finds the person
    // again.
    choices = {profileOf("c", "Cem")};
    sheet.refresh();
    EXPECT_FALSE(sheet.selectionShown());
    EXPECT_FALSE(sheet.canSend());
    choices = {profileOf("b", "Bo"), profileOf("c", "Cem")};
    sheet.refresh();
    EXPECT_TRUE(sheet.selectionShown()) << "the choice came back";
    EXPECT_EQ(sheet.note(), QStringLiteral("hello"));

    // Set before sending, so the introduction fails as soon as it is awaited.
    result = SharedResult<void>::failed(std::make_exception_ptr(IntroductionUnavailable()));
    sheet.send();
    settle();
    EXPECT_TRUE(sheet.unavailable());
    EXPECT_FALSE(sheet.sending());
    // The selection survives the failure, so the user can try again without choosing anew.
    EXPECT_EQ(sheet.selected(), QStringLiteral("b"));
    sheet.setNote(QStringLiteral("hello again"));
    EXPECT_FALSE(sheet.unavailable()) << "a change of the note clears it";
}

TEST_F(IntroductionSheetTest, ACallerThatWentAwayNeitherClosesNorFails) {
    bool callerThere = true;
    // Replaced before the sheet is built, because the sheet receives its ports there. The flag is
    // captured by reference and can change later.
    ports.current = [&callerThere] { return callerThere; };
    IntroductionSheetController sheet(ports, test::englishTexts(), "a", "Ana");
    int closed = 0;
    QObject::connect(&sheet, &IntroductionSheetController::sent, [&closed] { closed += 1; });
    sheet.select(QStringLiteral("b"));
    result = SharedResult<void>();
    sheet.send();
    // The order matters: the caller leaves while the introduction is running, and only then does
    // it fail. The failure therefore reaches a sheet whose caller is gone and must not show the
    // out-of-reach line.
    callerThere = false;
    result.fail(std::make_exception_ptr(IntroductionUnavailable()));
    settle();
    EXPECT_EQ(closed, 0);
    EXPECT_FALSE(sheet.unavailable());
    // The sheet is no longer sending, so it is the check for the caller that stops this second
    // attempt.
    sheet.send();
    EXPECT_EQ(sent.size(), 1u) << "sending does nothing for a caller gone";
}

TEST_F(IntroductionSheetTest, AnIncomingIntroductionAnswersThroughItsRequest) {
    std::vector<bool> answers;
    int waitingShown = 0;
    auto answer = [&answers](bool accept) -> QCoro::Task<void> {
        answers.push_back(accept);
        co_return;
    };
    // Wraps the answer to an introduction as a contact request: rejecting passes false and
    // accepting passes true. There is no code to compare, so the code stays empty.
    auto request = introductionRequestFor("Bo", answer, [&waitingShown] { waitingShown += 1; });
    EXPECT_TRUE(request->code().empty());
    test::runTask(request->reject());
    EXPECT_EQ(answers, (std::vector<bool>{false}));
    EXPECT_EQ(waitingShown, 0) << "a refusal shows nothing";
    auto second = introductionRequestFor("Bo", answer, [&waitingShown] { waitingShown += 1; });
    test::runTask(second->accept());
    EXPECT_EQ(answers, (std::vector<bool>{false, true}));
    // The waiting notice comes with the acceptance only, because the other person may still have
    // to confirm.
    EXPECT_EQ(waitingShown, 1);
}

class IntroductionSheetPageTest : public test::ScreenFixture {};

TEST_F(IntroductionSheetPageTest, TheSheetSendsAndSaysSo) {
    loadRoot({420, 800});
    IntroductionSheetPorts ports;
    ports.choices = [] { return std::vector<PeerProfile>{profileOf("b", "Bo"), profileOf("c", "Cem")}; };
    std::vector<std::string> chosen;
    ports.introduce = [&chosen](std::string, std::string id, std::function<bool()>,
                                std::optional<std::string>) -> QCoro::Task<void> {
        chosen.push_back(id);
        co_return;
    };
    bool done = false;
    // The coroutine takes its arguments as parameters, since it is still waiting for the sheet
    // when this temporary lambda is gone.
    [](AppUi* shownOn, IntroductionSheetPorts sheetPorts, bool* finished) -> QCoro::Task<void> {
        co_await showContactIntroduction(*shownOn, test::englishTexts(), sheetPorts, "Ana", "a");
        *finished = true;
    }(&ui(), ports, &done);
    settleScreen();
    ASSERT_TRUE(shows(QStringLiteral("introductionSheet")));
    // The send button appears only after a choice, so it must be absent here and can be tapped
    // after the next step.
    EXPECT_FALSE(shows(QStringLiteral("send-introduction")));
    tap(QStringLiteral("introduction-choice-c"));
    settleScreen();
    tap(QStringLiteral("send-introduction"));
    settleScreen();
    EXPECT_EQ(chosen, (std::vector<std::string>{"c"}));
    // The wait ends because sending closed the sheet; the test itself never closes it.
    EXPECT_TRUE(done);
    EXPECT_EQ(messages, (std::vector<std::string>{"|Introduction sent"}));
}

TEST_F(IntroductionSheetPageTest, NoChoicesOpensNothing) {
    loadRoot({420, 800});
    IntroductionSheetPorts ports;
    ports.choices = [] { return std::vector<PeerProfile>{}; };
    // The fixture logs route changes, so an unchanged count proves that no sheet was opened, not
    // even for a moment. The call also has to finish by itself, since nobody is there to close
    // anything.
    const std::size_t before = routes.size();
    test::runTask(showContactIntroduction(ui(), test::englishTexts(), ports, "Ana", "a"));
    EXPECT_EQ(routes.size(), before);
}

}  // namespace
}  // namespace ulvox
