// When a person's profile opens, and the block asked for from it: the
// question for a known and an anonymous person, and a block that only
// counts once it was saved.
#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include <QCoroTask>

#include "test_support/async_test.h"
#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/l10n/app_localizations.h"
#include "ulvoxen_app/screens/social/social_profile_navigation.h"

namespace ulvox {
namespace {

using namespace Qt::StringLiterals;

// Checks when a profile may open and how a block runs, against a port whose answers are plain
// fields. socialProfileEntryAvailable only queries the port, while socialProfileBlock asks through
// confirm and, if the answer and the later checks allow it, calls blockDevice. The fake keeps
// apart what was asked, which writes were attempted and which were stored, so a test can tell a
// refused block from a failed one. None of its coroutines waits for anything.
class FakeBlockPort final : public SocialProfileBlockPort {
public:
    bool current = true;
    bool communicate = true;
    std::set<std::string> blacklist;
    bool known = true;
    // Three answers are possible: true confirms, false cancels, and no value means the question
    // was dismissed.
    std::optional<bool> answer = true;
    bool failWrite = false;
    std::vector<QString> asked;
    std::vector<std::string> blocks;

    bool runtimeCurrent() override { return current; }
    bool canCommunicate() override { return communicate; }
    bool blocked(const std::string& peerId) override { return blacklist.contains(peerId); }
    bool hasKnownIdentity(const std::string&) override { return known; }
    QCoro::Task<std::optional<bool>> confirm(SocialBlockQuestion question) override {
        asked.push_back(question.text);
        co_return answer;
    }
    QCoro::Task<void> blockDevice(std::string peerId) override {
        // The attempt is noted before the failure and the blacklist changes only after it. A
        // failed write therefore leaves one entry in blocks and none in blacklist.
        blocks.push_back(peerId);
        if (failWrite) throw StateError("Block could not be saved");
        blacklist.insert(peerId);
        co_return;
    }
};

TEST(SocialProfileEntry, OpensOnlyForACurrentRuntimeAnAllowedUserAndAnUnblockedPerson) {
    struct Case {
        const char* name;
        bool current, communicate, blocked;
        std::string peer;
        bool available;
    };
    // The first case meets every condition and each later one breaks a single condition, so a
    // failure points at the check concerned.
    const std::vector<Case> cases{
        {"all hold", true, true, false, "peer-b", true},
        {"runtime not current", false, true, false, "peer-b", false},
        {"may not communicate", true, false, false, "peer-b", false},
        {"blocked", true, true, true, "peer-b", false},
        {"no identifier", true, true, false, "", false},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        FakeBlockPort port;
        port.current = test.current;
        port.communicate = test.communicate;
        if (test.blocked) port.blacklist.insert(test.peer);
        EXPECT_EQ(socialProfileEntryAvailable(port, test.peer), test.available);
    }
}

// The flag says whether the person's identity is known. Only the body text is compared for the
// anonymous question; the title and both buttons are compared for the known one.
TEST(SocialProfileBlock, TheQuestionNamesAnAnonymousProfile) {
    const AppLocalizations texts = AppLocalizations::forLocaleName(u"en");
    const SocialBlockQuestion known = socialBlockQuestion(texts, true);
    EXPECT_EQ(known.title, u"Block"_s);
    EXPECT_EQ(known.text, u"Block this person?"_s);
    EXPECT_EQ(known.cancel, u"Cancel"_s);
    EXPECT_EQ(known.confirm, u"Block"_s);
    EXPECT_EQ(socialBlockQuestion(texts, false).text,
              u"This blocks the current anonymous profile. It may appear again after its identifier changes."_s);
}

TEST(SocialProfileBlock, ABlockIsDoneOnlyOnceItWasSaved) {
    struct Case {
        const char* name;
        std::optional<bool> answer;
        bool mounted, current, failWrite;
        SocialBlockOutcome outcome;
        bool attempted;
    };
    // In the cases with the screen gone and the runtime retired the answer is yes, yet the outcome
    // is declined and nothing is written. A confirmed answer is not enough by itself.
    const std::vector<Case> cases{
        {"confirmed", true, true, true, false, SocialBlockOutcome::blocked, true},
        {"cancelled", false, true, true, false, SocialBlockOutcome::declined, false},
        {"dismissed", std::nullopt, true, true, false, SocialBlockOutcome::declined, false},
        {"screen gone", true, false, true, false, SocialBlockOutcome::declined, false},
        {"runtime retired", true, true, false, false, SocialBlockOutcome::declined, false},
        {"write failed", true, true, true, true, SocialBlockOutcome::failed, true},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        auto port = std::make_shared<FakeBlockPort>();
        port->answer = test.answer;
        port->current = test.current;
        port->failWrite = test.failWrite;
        const bool mounted = test.mounted;
        // Runs the coroutine to its end before the expectations. The last argument is the callback
        // that tells it whether the screen is still there.
        const SocialBlockOutcome outcome = test::runTask(
            socialProfileBlock(port, SocialBlockQuestion{u"Block"_s, u"Block this person?"_s, u"Cancel"_s, u"Block"_s},
                               "peer-b", [mounted] { return mounted; }));
        EXPECT_EQ(outcome, test.outcome);
        // The question appears once in every case, even with a retired runtime, so that state does
        // not suppress the question but only the write.
        EXPECT_EQ(port->asked.size(), 1u);
        EXPECT_EQ(port->blocks.size(), test.attempted ? 1u : 0u);
        // For the failed write this expects one attempt and an empty blacklist, so the outcome
        // must not claim a block that was not stored.
        EXPECT_EQ(port->blacklist.contains("peer-b"), test.outcome == SocialBlockOutcome::blocked);
    }
}

}  // namespace
}  // namespace ulvox
