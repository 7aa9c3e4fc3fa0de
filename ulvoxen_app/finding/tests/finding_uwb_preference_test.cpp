// The UWB preference over the real feature store: what a stored record
// configures, broken records, the gesture and the permission prompt, the
// native side refusing, a disable overtaking an enable, the retries, and a
// record write cut short leaving the old record whole.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "test_support/expect_error.h"
#include "ulvox_async/shared_result.h"
#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/finding/search/finding_uwb_preference.h"
#include "ulvoxen_app/finding/tests/finding_store_fixture.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"

namespace ulvox::finding::preference_cases {
namespace {

using namespace ulvox::finding::store_test;
using ulvox::test::awaitResult;
using ulvox::test::expectError;

// Answers a request at once with `grant`, unless `hold` is set. The request then stays open until
// the test completes the held result, which leaves room to act while the user is being asked.
class Prompt final : public FindingUwbPermissionPrompt {
public:
    SharedResult<bool> request() override {
        ++requests;
        if (hold) return *hold;
        return SharedResult<bool>::completed(grant);
    }
    void retire() override { retired = true; }
    QCoro::Task<bool> close() override {
        ++closes;
        co_return confirm;
    }
    bool grant = true;
    bool confirm = true;
    bool retired = false;
    int requests = 0;
    int closes = 0;
    std::optional<SharedResult<bool>> hold;
};

// The platform side as the preference sees it. `configured` lists every configure call in order,
// so tests can check the path (on, then back off) and not just the end state.
class Ports final : public FindingUwbPreferencePorts {
public:
    bool profileCurrent() override { return profile; }
    bool canAsk() override { return hardware; }
    bool canUwb() override { return uwb; }
    QCoro::Task<bool> configure(bool enabled) override {
        configured.push_back(enabled);
        // `accept` decides about enabling alone. Switching off succeeds always, so the preference
        // can fall back to off after a refused enable.
        co_return enabled ? accept : true;
    }
    std::shared_ptr<FindingUwbPermissionPrompt> reservePermission(std::function<bool()> valid) override {
        // A gesture that is already over gets no prompt, and since nothing is appended, an empty
        // `prompts` shows that the user was not asked.
        if (!valid()) return nullptr;
        prompts.push_back(std::make_shared<Prompt>());
        // The answers are copied into the prompt here; to change one that is already open, a test
        // must go through `prompts`.
        prompts.back()->grant = grant;
        prompts.back()->confirm = confirm;
        // A result made without a value is still open, so the enable waits for the test.
        if (holdPrompt) prompts.back()->hold = SharedResult<bool>();
        return prompts.back();
    }
    bool profile = true;
    bool hardware = true;
    bool uwb = true;
    bool accept = true;
    bool grant = true;
    bool confirm = true;
    bool holdPrompt = false;
    std::vector<bool> configured;
    std::vector<std::shared_ptr<Prompt>> prompts;
};

class FindingUwbPreferenceTest : public FindingStoreTest {
protected:
    void TearDown() override {
        for (const auto& prompt : ports.prompts) {
            // An enable still waiting for its prompt is answered with no and settled before the
            // base class closes the database under the preference.
            if (prompt->hold) prompt->hold->complete(false);
        }
        settle();
        FindingStoreTest::TearDown();
    }
    std::optional<std::string> stored() { return row(preference.nameSpace(), FindingUwbPreference::kRecordKey); }
    // Writes to the feature store directly, past the preference, so that broken records can be
    // planted. The method's name hides the fixture's `store` member, which is why that one is
    // named with its class.
    void store(const std::string& text) {
        run(this->FindingStoreTest::store.put(preference.nameSpace(), FindingUwbPreference::kRecordKey, text));
    }
    // The callback says whether the user's gesture still holds. Enabling is tied to one, while
    // tests disable without any.
    bool enable(bool live = true) {
        return run(awaitResult(preference.setEnabled(true, std::make_shared<std::function<bool()>>([live] { return live; }))));
    }

    Ports ports;
    // Declared after `ports` and refers to it and to the base class's store, so it is destroyed
    // before either.
    FindingUwbPreference preference{ports, FindingStoreTest::store, kOwner};
};

TEST_F(FindingUwbPreferenceTest, NoRecordConfiguresOff) {
    run(awaitResult(preference.ready()));
    // The native side is told "off" explicitly even though nothing is stored, so it does not
    // depend on whatever state it was in.
    EXPECT_EQ(ports.configured, std::vector<bool>{false});
    EXPECT_TRUE(preference.available());
    EXPECT_FALSE(preference.enabled());
    expectError<ArgumentError>([&] { FindingUwbPreference(ports, FindingStoreTest::store, "owner"); },
                               kInvalidUwbPreferenceAccount);
}

TEST_F(FindingUwbPreferenceTest, BrokenRecordsFailTheLoadAndLeaveTheNativeSideOff) {
    // The first three records differ from a valid one in a single field: the version, the owner,
    // and `enabled` as a string instead of a boolean. The last two are JSON of the wrong shape and
    // no JSON at all.
    const std::vector<std::string> broken{
        R"({"version":2,"owner":")" + kOwner + R"(","enabled":true})",
        R"({"version":1,"owner":")" + std::string(64, 'b') + R"(","enabled":true})",
        R"({"version":1,"owner":")" + kOwner + R"(","enabled":"true"})",
        R"([1])",
        "not json",
    };
    for (const auto& text : broken) {
        SCOPED_TRACE(text);
        store(text);
        // Cleared for each record, so the check below sees the calls of this load alone.
        ports.configured.clear();
        expectError<FormatError>([&] { run(awaitResult(preference.retry())); }, kInvalidUwbPreferenceRecord);
        EXPECT_EQ(ports.configured, std::vector<bool>{false});
        EXPECT_FALSE(preference.available());
    }
    // A failed load is not final: once the record is valid, a retry takes it up.
    store(FindingUwbPreference::encode(kOwner, true));
    run(awaitResult(preference.retry()));
    EXPECT_TRUE(preference.enabled());
}

TEST_F(FindingUwbPreferenceTest, AStoredEnableThatTheNativeSideRefusesStaysOff) {
    store(FindingUwbPreference::encode(kOwner, true));
    ports.accept = false;
    run(awaitResult(preference.ready()));
    // The stored choice is tried first and then withdrawn, so the native side is not left in a
    // half-accepted state.
    EXPECT_EQ(ports.configured, (std::vector<bool>{true, false}));
    EXPECT_FALSE(preference.enabled());
}

TEST_F(FindingUwbPreferenceTest, EnablingAsksThePermissionStoresAndConfigures) {
    run(awaitResult(preference.ready()));
    EXPECT_TRUE(enable());
    EXPECT_TRUE(preference.enabled());
    ASSERT_EQ(ports.prompts.size(), 1u);
    // The prompt is needed just for the question: it has been closed once and is no longer held
    // when the enable completes.
    EXPECT_EQ(ports.prompts[0]->closes, 1);
    EXPECT_FALSE(preference.holdsPermission());
    EXPECT_EQ(stored(), FindingUwbPreference::encode(kOwner, true));
    EXPECT_EQ(ports.configured.back(), true);
    // The result is the state reached and not a sign of success, so a disable that worked
    // completes with false.
    EXPECT_FALSE(run(awaitResult(preference.setEnabled(false))));
    EXPECT_FALSE(preference.enabled());
    EXPECT_EQ(stored(), FindingUwbPreference::encode(kOwner, false));
}

TEST_F(FindingUwbPreferenceTest, WhatAnEnableCompletesWithFalseFor) {
    run(awaitResult(preference.ready()));
    // A gesture that is already over asks nothing.
    EXPECT_FALSE(enable(false));
    EXPECT_TRUE(ports.prompts.empty());
    // The platform refuses: nothing is written and the prompt is released.
    ports.grant = false;
    EXPECT_FALSE(enable());
    ASSERT_EQ(ports.prompts.size(), 1u);
    EXPECT_EQ(ports.prompts[0]->closes, 1);
    // No record existed before, so an empty row proves that the refusal was not written.
    EXPECT_FALSE(stored());
    // The native side refuses the configuration.
    ports.grant = true;
    ports.accept = false;
    EXPECT_FALSE(enable());
    // After the refused "on", the last call sets the native side to off again.
    EXPECT_EQ(ports.configured.back(), false);
    EXPECT_FALSE(preference.enabled());
    // Without UWB hardware the preference cannot ask.
    ports.hardware = false;
    expectError<StateError>([&] { enable(); }, kUwbPreferenceUnavailable);
}

TEST_F(FindingUwbPreferenceTest, ADisableDuringThePromptWins) {
    run(awaitResult(preference.ready()));
    ports.holdPrompt = true;
    auto enabling = preference.setEnabled(true, std::make_shared<std::function<bool()>>([] { return true; }));
    settle();
    ASSERT_EQ(ports.prompts.size(), 1u);
    // A reload is refused while the enable still holds its prompt, so the two cannot overlap.
    expectError<StateError>([&] { run(awaitResult(preference.retry())); }, kUwbPreferenceStillOwned);
    // The disable is asked for while the prompt is open. The user's later yes comes too late: the
    // enable completes with false, and the stored record says off.
    auto disabling = preference.setEnabled(false);
    ports.prompts[0]->hold->complete(true);
    EXPECT_FALSE(run(awaitResult(enabling)));
    EXPECT_FALSE(run(awaitResult(disabling)));
    EXPECT_EQ(stored(), FindingUwbPreference::encode(kOwner, false));
    EXPECT_FALSE(preference.enabled());
    EXPECT_TRUE(ports.prompts[0]->retired);
}

TEST_F(FindingUwbPreferenceTest, AnUnconfirmedPermissionReleaseIsHeldUntilRetried) {
    run(awaitResult(preference.ready()));
    ports.confirm = false;
    // The user granted the permission, but the enable fails because the prompt's release is not
    // confirmed.
    expectError<StateError>([&] { enable(); }, kUwbPermissionReleaseUnconfirmed);
    EXPECT_TRUE(preference.holdsPermission());
    expectError<StateError>([&] { run(awaitResult(preference.retry())); }, kUwbPreferenceStillOwned);
    ports.prompts[0]->confirm = true;
    // The order matters: the prompt has to be released first, since retry() is refused as long as
    // it is held.
    run(awaitResult(preference.retryRelease()));
    EXPECT_FALSE(preference.holdsPermission());
    run(awaitResult(preference.retry()));
    EXPECT_TRUE(preference.available());
}

TEST_F(FindingUwbPreferenceTest, AWriteCutShortLeavesTheOldRecordWhole) {
    store(FindingUwbPreference::encode(kOwner, false));
    run(awaitResult(preference.ready()));
    ports.holdPrompt = true;
    // The gesture holds through the prompt and the check before the write,
    // and ends while the record is being written.
    auto answers = std::make_shared<int>(-1);
    auto enabling = preference.setEnabled(true, std::make_shared<std::function<bool()>>([answers] {
        // A negative count says yes without counting. Once it is set to 2, the next two calls say
        // yes (2 to 1, 1 to 0) and the third says no, leaving -1, from where calls say yes again.
        if (*answers < 0) return true;
        return (*answers)-- > 0;
    }));
    // The enable must be waiting at the prompt before the count is set, or earlier checks of the
    // gesture would use it up.
    settle();
    *answers = 2;
    ports.prompts[0]->hold->complete(true);
    // The gesture's end cancels the write from within, which reaches the caller as an exception
    // and not as false. The old record stays in place, not a partial or missing one.
    EXPECT_THROW(run(awaitResult(enabling)), FeatureAdmissionCancelled);
    EXPECT_EQ(stored(), FindingUwbPreference::encode(kOwner, false));
    EXPECT_FALSE(preference.enabled());
}

TEST_F(FindingUwbPreferenceTest, AGoneProfileRefusesEverything) {
    run(awaitResult(preference.ready()));
    ports.profile = false;
    // This check notices that the profile is gone and makes it permanent, so setting the flag back
    // below does not revive the preference.
    EXPECT_FALSE(preference.available());
    EXPECT_THROW(run(awaitResult(preference.ready())), FeatureAdmissionCancelled);
    // Even a disable is refused, so a preference whose profile is gone writes no more records.
    EXPECT_THROW(run(awaitResult(preference.setEnabled(false))), FeatureAdmissionCancelled);
    ports.profile = true;
    // Latched for good.
    EXPECT_FALSE(preference.available());
}

}  // namespace
}  // namespace ulvox::finding::preference_cases
