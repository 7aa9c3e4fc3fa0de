/*
 * Tests sociable mode: who may turn it on, how the choice is stored, and what follows when the
 * age, the policy or the account changes. Eligibility comes from the age gate and the policies as
 * an age band. A change of the mode stores a choice with a new token and reads as off until the
 * commit has succeeded. Waves, the transport's endpoint and the audience checks for moments depend
 * on that state. The runtime stands on a started profile runtime and must share its services and
 * its database. The choice's text format is tested apart, without a graph.
 */
#include "ulvoxen_app/social/profile/sociable_runtime.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ulvox_protocol/tokens.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"
#include "ulvoxen_app/social/profile/testing/social_graph_fixture.h"

namespace ulvox {
namespace {

using test::awaitResult;
using test::expectError;
using test::expectTaskError;
using test::runTask;

// Must equal the namespace the runtime writes to, as storedChoice() looks there directly.
const std::string kChoiceNamespace = std::string("sociable_mode_v1:") + test::kSocialOwner;

class SociableRuntimeTest : public test::SocialGraphTest {
protected:
    // Kept apart from start() so that a test can have a ready profile and still build the sociable
    // runtime itself, with wrong arguments.
    void startProfile(std::optional<std::string> birthDate) {
        buildGraph(std::move(birthDate));
        profile = services.registerService(std::make_shared<SocialProfileRuntime>(
            access, login, [this](const std::string& text) { errors.push_back(text); }, nullptr, services, store,
            transport));
        runTask(awaitResult(profile->ready()));
    }
    std::shared_ptr<SociableRuntime> start(std::optional<std::string> birthDate) {
        startProfile(std::move(birthDate));
        sociable = services.registerService(std::make_shared<SociableRuntime>(
            access, login, [this](const std::string& text) { errors.push_back(text); }, profile, services, store));
        runTask(awaitResult(sociable->ready()));
        return sociable;
    }
    std::shared_ptr<SociableRuntime> start(int years) { return start(test::birthDateAged(years)); }
    // Returns the state the mode ends in, not whether the call worked: a successful
    // setEnabled(false) gives false. A refused or failed change throws instead.
    bool setEnabled(bool on) { return runTask(awaitResult(sociable->mode()->setEnabled(on, action()))); }
    std::optional<SociableChoice> storedChoice() const {
        const auto text = store->stored(kChoiceNamespace, "local");
        if (!text) return std::nullopt;
        return SociableChoice::read(*text, test::kSocialOwner);
    }

    std::shared_ptr<SocialProfileRuntime> profile;
    std::shared_ptr<SociableRuntime> sociable;
};

// The band covers 16 and 17 as teenagers and 18 as adults; 15 has none. The last two cases are 18
// as well, so it is the changed policy that takes the band away.
TEST_F(SociableRuntimeTest, TheBandFollowsTheAgeGateAndThePolicy) {
    struct Case {
        const char* name;
        int years;
        std::function<void(SociableRuntimeTest&)> change;
        std::optional<WaveAgeBand> band;
    };
    const auto none = [](SociableRuntimeTest&) {};
    const Case cases[] = {
        {"15", 15, none, std::nullopt},
        {"16", 16, none, WaveAgeBand::teenagers},
        {"17", 17, none, WaveAgeBand::teenagers},
        {"18", 18, none, WaveAgeBand::adults},
        {"restricted", 18, [](SociableRuntimeTest& t) { t.access->restrictionChosen = true; }, std::nullopt},
        {"no communication", 18, [](SociableRuntimeTest& t) { t.community->termsAccepted = false; }, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        start(c.years);
        c.change(*this);
        EXPECT_EQ(sociable->eligibleBand(), c.band);
        EXPECT_EQ(sociable->mode()->eligible(), c.band.has_value());
        runTask(awaitResult(services.reset()));
        sociable.reset();
        profile.reset();
        // The store is not emptied here, because no case turns the mode on and so no choice is
        // left behind.
        transport = std::make_shared<test::FakeSocialTransport>(virtualTimers);
    }
}

TEST_F(SociableRuntimeTest, ABirthdayBeforeTheGateRefreshesGivesNoBand) {
    // Eighteen tomorrow.
    start(test::birthDateAged(18, -1));
    EXPECT_EQ(sociable->eligibleBand(), WaveAgeBand::teenagers);
    // The gate still holds the age it worked out yesterday while its clock already says the
    // birthday has come. Neither band is given until refresh() brings the two together.
    today = today.addDays(1);
    EXPECT_EQ(sociable->eligibleBand(), std::nullopt);
    gate->refresh();
    EXPECT_EQ(sociable->eligibleBand(), WaveAgeBand::adults);
}

TEST_F(SociableRuntimeTest, TurningOnNeedsABandAndStoresNothingWithout) {
    start(15);
    expectTaskError<FeatureAdmissionCancelled>(awaitResult(sociable->mode()->setEnabled(true, action())),
                                               "FeatureAdmissionCancelled");
    EXPECT_FALSE(storedChoice());
    // Counts from the start of the test, so it also shows that starting the runtimes commits
    // nothing.
    EXPECT_EQ(store->commits, 0);
}

TEST_F(SociableRuntimeTest, EveryChangeMakesANewTokenAndReadsAsOffWhileStored) {
    start(18);
    // Not awaited yet: the store waits for a turn of the event loop, so the checks below see the
    // moment when the choice is made but not committed.
    auto turningOn = sociable->mode()->setEnabled(true, action());
    EXPECT_FALSE(sociable->mode()->enabled());
    EXPECT_FALSE(sociable->mode()->committedChoiceToken());
    EXPECT_FALSE(sociable->band());
    EXPECT_TRUE(runTask(awaitResult(turningOn)));
    const auto first = sociable->mode()->committedChoiceToken();
    ASSERT_TRUE(first);
    EXPECT_EQ(storedChoice()->token, *first);
    EXPECT_EQ(sociable->band(), WaveAgeBand::adults);
    EXPECT_FALSE(setEnabled(false));
    EXPECT_FALSE(sociable->band());
    EXPECT_FALSE(storedChoice()->enabled);
    // Turning off stores a token of its own, so the last choice must differ from both earlier
    // ones.
    const auto offToken = storedChoice()->token;
    EXPECT_TRUE(setEnabled(true));
    const auto second = sociable->mode()->committedChoiceToken();
    ASSERT_TRUE(second);
    EXPECT_NE(*second, *first);
    EXPECT_NE(*second, offToken);
}

TEST_F(SociableRuntimeTest, AStoreWhoseCommitRaisedButLandedCountsAsDone) {
    start(18);
    // The commit throws after writing, the read-back finds the intended text, and the change
    // counts as done.
    store->nextFailure = test::MemoryRecordStore::Failure::afterWrite;
    EXPECT_TRUE(setEnabled(true));
    EXPECT_TRUE(sociable->mode()->enabled());
    // This time nothing was written, so the read-back finds the old, enabled choice and the
    // failure stands.
    store->nextFailure = test::MemoryRecordStore::Failure::beforeWrite;
    expectTaskError<StateError>(awaitResult(sociable->mode()->setEnabled(false, action())), "Disk full");
    // The store still holds the enabled choice, but the mode stays off after a failed change.
    // retryRead() below is refused, so that older choice does not come back that way.
    EXPECT_FALSE(sociable->mode()->enabled());
    EXPECT_TRUE(sociable->mode()->lastError());
    expectTaskError<StateError>(awaitResult(sociable->mode()->retryRead()), kSociableChoiceOwned);
}

TEST_F(SociableRuntimeTest, APolicyChangeDuringAStoreRefusesIt) {
    start(18);
    // Runs after setEnabled has passed its own checks and before the store asks its guard, so the
    // guard is what stops the write.
    store->duringCommit = [this] { access->restrictionChosen = true; };
    expectTaskError<FeatureAdmissionCancelled>(awaitResult(sociable->mode()->setEnabled(true, action())),
                                               "FeatureAdmissionCancelled");
    EXPECT_FALSE(storedChoice());
}

TEST_F(SociableRuntimeTest, AChoiceSurvivesARestartOfTheRuntimes) {
    start(18);
    EXPECT_TRUE(setEnabled(true));
    const auto token = sociable->mode()->committedChoiceToken();
    // Closes the runtimes but leaves `store` alone; the second start reads the choice from it and
    // keeps its token, because a restart is not a change.
    runTask(awaitResult(services.reset()));
    transport = std::make_shared<test::FakeSocialTransport>(virtualTimers);
    start(18);
    EXPECT_TRUE(sociable->mode()->enabled());
    EXPECT_EQ(sociable->mode()->committedChoiceToken(), token);
}

TEST(SociableChoiceTest, TheReaderRefusesWhatItDidNotWrite) {
    const std::string owner(64, 'c');
    const std::string token = newToken();
    const auto written = SociableChoice::make(true, token).write(owner);
    EXPECT_EQ(written, R"({"version":1,"owner":")" + owner + R"(","token":")" + token + R"(","enabled":true})");
    EXPECT_EQ(SociableChoice::read(written, owner), SociableChoice::make(true, token));
    struct Case {
        std::string text;
        std::string error;
    };
    const std::string other(64, 'd');
    // Fills an unknown field so that the whole text has exactly `size` bytes; the 2 leaves room
    // for the closing quote and brace. `size` must be at least the fixed part plus 2, or the
    // unsigned subtraction wraps round.
    const auto padded = [&](std::size_t size) {
        std::string text = R"({"version":1,"owner":")" + owner + R"(","token":")" + token + R"(","enabled":true,"x":")";
        text.append(size - text.size() - 2, 'p');
        return text + "\"}";
    };
    const Case cases[] = {
        {padded(65537), "Oversized local sociable choice"},
        {SociableChoice::make(true, token).write(other), "Unavailable local sociable choice"},
        {R"({"version":2,"owner":")" + owner + R"(","token":")" + token + R"(","enabled":true})",
         "Unavailable local sociable choice"},
        {R"({"version":1,"owner":")" + owner + R"(","token":")" + token + R"(","enabled":"yes"})",
         "Unavailable local sociable choice"},
        {R"({"version":1,"owner":")" + owner + R"(","enabled":true})", "Unavailable local sociable choice"},
        {R"({"version":1,"owner":")" + owner + R"(","token":"short","enabled":true})", "Invalid inventory ID"},
        {"[1]", "Unavailable local sociable choice"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        expectError<FormatError>([&] { SociableChoice::read(c.text, owner); }, c.error);
    }
    // Just inside the bound it reads.
    EXPECT_EQ(SociableChoice::read(padded(65536), owner).token, token);
    // The text does not parse at all; only the error's type is checked, not its message.
    EXPECT_THROW(SociableChoice::read("{not json", owner), FormatError);
}

TEST_F(SociableRuntimeTest, RefusesAForeignGraph) {
    startProfile(test::birthDateAged(18));
    AppServices foreign;
    expectError<ArgumentError>([&] { SociableRuntime(access, login, nullptr, profile, foreign, store); },
                               kSociableForeignGraph);
    // The container is right this time, but a second store has another database address than the
    // one the profile uses, so the runtime refuses it as well.
    auto otherStore = std::make_shared<test::MemoryRecordStore>();
    expectError<ArgumentError>([&] { SociableRuntime(access, login, nullptr, profile, services, otherStore); },
                               kSociableForeignGraph);
}

TEST_F(SociableRuntimeTest, ADeviceIdChangeClosesTheRuntimeAndItsOwnersInOrder) {
    start(18);
    std::vector<std::string> closed;
    // Both callbacks write to locals of this test, which is fine as settle() runs the closing
    // before they end.
    sociable->attachMomentOwner([&]() -> QCoro::Task<void> {
        closed.push_back("moments");
        co_return;
    });
    sociable->attachPublicPhotoOwner([&]() -> QCoro::Task<void> {
        closed.push_back("public photos");
        // Also noted in the transport's list, where its place relative to the two detach steps can
        // be seen.
        transport->events.push_back("public photos closed");
        co_return;
    });
    // The slot is already filled, so the second attach is refused and the first callback stays, as
    // the closing order below shows.
    expectError<StateError>([&] { sociable->attachMomentOwner(nullptr); }, kMomentOwnerTaken);
    ASSERT_TRUE(transport->sociableEndpoint);
    login->userId = QStringLiteral("device-2");
    settle();
    EXPECT_TRUE(sociable->isClosed());
    EXPECT_TRUE(profile->isClosed());
    EXPECT_EQ(closed, (std::vector<std::string>{"moments", "public photos"}));
    // What stands on the sociable runtime closes first, then its own endpoint is detached, and the
    // profile goes last.
    EXPECT_EQ(transport->events,
              (std::vector<std::string>{"public photos closed", "sociable detached", "profile detached"}));
    EXPECT_FALSE(sociable->mode()->account());
    EXPECT_TRUE(sociable->endpoint()->closed);
}

TEST_F(SociableRuntimeTest, AWaveNeedsTheGestureAndTheTransport) {
    start(18);
    EXPECT_TRUE(setEnabled(true));
    transport->wavable.insert("peer-1");
    EXPECT_TRUE(sociable->canSendWave("peer-1"));
    EXPECT_FALSE(sociable->canSendWave("peer-2"));
    const auto gesture = action();
    EXPECT_TRUE(runTask(awaitResult(sociable->sendWave("peer-1", gesture))));
    // The gesture admitted one wave only.
    EXPECT_FALSE(runTask(awaitResult(sociable->sendWave("peer-1", gesture))));
    // The fake notes each request it gets, even a refused one. A single entry therefore means the
    // second try was stopped before it reached the transport.
    EXPECT_EQ(transport->waves, std::vector<std::string>{"peer-1"});
}

TEST_F(SociableRuntimeTest, TheEndpointCapturesTheBandAndEveryChangeRefreshesTheRequests) {
    start(18);
    ASSERT_TRUE(transport->sociableEndpoint);
    EXPECT_FALSE(transport->sociableEndpoint->canSend());
    // Taken after the start, so refreshes made while starting do not count as an effect of turning
    // the mode on.
    const int before = transport->sociableRefreshes;
    EXPECT_TRUE(setEnabled(true));
    EXPECT_GT(transport->sociableRefreshes, before);
    EXPECT_TRUE(transport->sociableEndpoint->canSend());
    const auto token = transport->sociableEndpoint->policyToken();
    // The check is bound to the policy of this moment, as is the token above. After the
    // restriction the token has changed and the captured check answers false.
    const auto audience = sociable->captureMomentAudiencePolicy();
    EXPECT_TRUE(audience());
    access->restrictionChosen = true;
    EXPECT_NE(transport->sociableEndpoint->policyToken(), token);
    EXPECT_FALSE(transport->sociableEndpoint->canSend());
    EXPECT_FALSE(audience());
}

}  // namespace
}  // namespace ulvox
