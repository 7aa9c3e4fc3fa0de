// Recording a contact during an in-person pairing: the order of its steps
// and what a failing step leaves, the check every step is given, the
// pending confirmation shown for an outgoing request, and the introduction
// status shown beside a contact.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "test_support/async_test.h"
#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/contact_book/book/contact_book_ports.h"
#include "ulvoxen_app/transport_service/contacts/contact_recordings.h"
#include "ulvoxen_app/contact_book/book/contact_state.h"

namespace ulvox::test {
namespace {

using transport::ContactRecordingHooks;
using transport::ContactRecordingRequest;
using transport::ContactRecordings;
using transport::RecordingPairingRequest;

// The contact id and the device id differ on purpose here: the confirmation test blocks the device
// id, the currency test blocks the contact id, and a mix-up of the two would show in either.
const std::string kContact = "contact-1";
const std::string kDevice = "device-1";

// Writes each step it is asked for; fails the step named in `failAt`.
class RecordedSession final : public transport::RecordingSession {
public:
    std::string contactId() const override { return kContact; }
    std::string connectionId() const override { return "transcript"; }
    // The declined hook is asked with this pointer, so a test declines the session by inserting
    // its address into the declined set.
    const void* key() const override { return this; }
    bool inPersonCodeApproved() const override { return codeApproved; }

    // The check is kept rather than called, so a test can ask it again after the admission has
    // finished and the fixture has changed. The label shows whether a temporary contact was
    // allowed.
    QCoro::Task<void> stage(bool allowTemporary, std::function<bool()> current) override {
        staged = current;
        return step(allowTemporary ? "stage temporary" : "stage");
    }
    // The check handed to this step is dropped, as it is in bind and replace. Only the one given
    // to stage is examined by the tests.
    QCoro::Task<void> confirm(std::function<bool()>) override { return step("confirm"); }
    // The label joins both inputs: in person without a gesture gives "bind in person", a gesture
    // without in person gives "bind gesture". Only the presence of the gesture time is recorded,
    // not its value.
    QCoro::Task<void> bind(bool inPerson, std::optional<ProtocolTime> gestureAt, std::function<bool()>) override {
        return step(std::string("bind") + (inPerson ? " in person" : "") + (gestureAt ? " gesture" : ""));
    }
    QCoro::Task<void> replace(std::shared_ptr<ContactIdentityChange>, bool verified, std::optional<ProtocolTime>,
                              std::function<bool()>) override {
        return step(verified ? "replace verified" : "replace");
    }
    QCoro::Task<void> retire() override { return step("retire"); }

    // The name is taken by value so that the coroutine owns it, since callers pass temporaries. It
    // is recorded before the failure is thrown, which is why a failing step still appears in the
    // expected lists.
    QCoro::Task<void> step(std::string name) {
        steps.push_back(name);
        // The match is by prefix, so "bind" also fails "bind in person". An empty string is a
        // prefix of any name, hence the second condition: without it a blank failAt would fail the
        // first step.
        if (name.starts_with(failAt) && !failAt.empty()) throw StateError(name + " failed");
        co_return;
    }

    std::string failAt;
    bool codeApproved = true;
    std::vector<std::string> steps;
    std::function<bool()> staged;
};

// The arguments of one confirmation. The visibility check is stored unevaluated, so a test can ask
// it before and after blocking the device.
struct Shown {
    std::string contactId;
    std::string deviceId;
    std::string connectionId;
    std::string name;
    std::function<bool()> visible;
};

class ContactRecordingAdmissionTest : public AsyncTest {
public:
    // The hooks read the fixture members when they are called, so a change made after an admission
    // is seen by a check captured during it. The recordings object was constructed with the hooks
    // before this runs, so the tests depend on it seeing these later assignments.
    void SetUp() override {
        hooks.blocked = [this](const std::string& id) { return blocked.contains(id); };
        hooks.declined = [this](const void* key) { return declined.contains(key); };
        hooks.contactsRestricted = [this] { return restricted; };
        hooks.contactPermitted = [this](const std::string& id) { return permitted.contains(id); };
        // Only the key that request() uses finds the pending request; any other key is answered as
        // if there were none.
        hooks.pairingRequest = [this](const std::string& key) {
            return key == "alias" ? pending : std::optional<RecordingPairingRequest>();
        };
        hooks.showContactConfirmation = [this](const std::string& contactId, const std::string& deviceId,
                                               const std::string& connectionId, const std::string& name,
                                               std::function<bool()> visible) {
            shown.push_back(Shown{contactId, deviceId, connectionId, name, std::move(visible)});
        };
        hooks.hasConversationConsent = [this](const std::string& id) { return consented.contains(id); };
        // The count of readings is what matters here; the revision itself stays the same.
        hooks.introductionRevision = [this] {
            ++revisionReads;
            return std::int64_t{7};
        };
        hooks.introductionsCurrent = [this] { return introductionsCurrent; };
        // The answer is the same for any contact, so an empty result in a test comes from the
        // currency or consent condition and not from this hook.
        hooks.introductionPresentation = [](const std::string&) {
            return std::optional<IntroductionStatus>(IntroductionStatus::waiting);
        };
        // These two generations equal the ones request() carries, so an unmodified request starts
        // out current.
        state.contactGenerations[kContact] = 3;
        state.verificationGenerations[kContact] = 5;
    }

    // Builds a request that passes the checks: in person, presentable, admitted and with matching
    // generations. Tests then alter one aspect of it. Both callbacks read the fixture later, not
    // at the time of building.
    ContactRecordingRequest request() {
        ContactRecordingRequest request;
        request.inPerson = true;
        request.presentation = [this] { return presentable; };
        request.requestKey = "alias";
        request.contactGeneration = 3;
        request.verificationGeneration = 5;
        request.admission = [this] { return admitted; };
        return request;
    }

    // Runs the admission to its end and turns a thrown error into a value, so that success and
    // failure can be compared with the same equality.
    Outcome admit(ContactRecordingRequest given) {
        return run(captureOutcome(recordings.admitContactRecording(session, std::move(given))));
    }

    // The state and the hooks are declared before the recordings object because members are
    // initialised in declaration order and it is built from both.
    ContactState state;
    ContactRecordingHooks hooks;
    ContactRecordings recordings{state, hooks};
    RecordedSession session;
    std::set<std::string> blocked;
    std::set<const void*> declined;
    std::set<std::string> permitted;
    std::set<std::string> consented{kContact};
    std::optional<RecordingPairingRequest> pending;
    std::vector<Shown> shown;
    bool restricted = false;
    bool presentable = true;
    bool admitted = true;
    bool introductionsCurrent = true;
    int revisionReads = 0;
};

// An identity change selects replace instead of bind and plain instead of temporary staging.
// Replacement counts as verified only when it is in person and the code was approved. Retiring
// ends the list in all nine cases, even when staging itself failed.
TEST_F(ContactRecordingAdmissionTest, StepsRunInOrderAndTheStagedRecordingIsAlwaysRetired) {
    struct Case {
        std::string name;
        bool change;
        bool inPerson;
        bool codeApproved;
        // A prefix of the step to fail, or blank for none. "replace" thus stops a case whose
        // recorded step is "replace verified", and the expected error carries the full recorded
        // name.
        std::string failAt;
        std::vector<std::string> steps;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"bound in person", false, true, true, "", {"stage temporary", "confirm", "bind in person", "retire"}, ""},
        {"bound with a gesture", false, false, true, "", {"stage temporary", "confirm", "bind gesture", "retire"}, ""},
        {"replaced, code approved", true, true, true, "", {"stage", "confirm", "replace verified", "retire"}, ""},
        {"replaced, code not approved", true, true, false, "", {"stage", "confirm", "replace", "retire"}, ""},
        {"replaced, not in person", true, false, true, "", {"stage", "confirm", "replace", "retire"}, ""},
        {"staging fails", false, true, true, "stage", {"stage temporary", "retire"}, "stage temporary failed"},
        {"the exchange fails", false, true, true, "confirm", {"stage temporary", "confirm", "retire"},
         "confirm failed"},
        {"binding fails", false, true, true, "bind", {"stage temporary", "confirm", "bind in person", "retire"},
         "bind in person failed"},
        {"replacing fails", true, true, true, "replace", {"stage", "confirm", "replace verified", "retire"},
         "replace verified failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // One session serves all cases, so its record has to be emptied or the steps of the
        // previous case would be compared too.
        session.steps.clear();
        session.failAt = c.failAt;
        session.codeApproved = c.codeApproved;
        auto given = request();
        given.inPerson = c.inPerson;
        // A default time is enough, because the fake session looks only at whether a gesture was
        // given.
        if (!c.inPerson) given.consentGestureAt = ProtocolTime{};
        if (c.change) {
            auto change = std::make_shared<ContactIdentityChange>();
            change->contactGeneration = 3;
            change->verificationGeneration = 5;
            given.identityChange = change;
        }
        const Outcome outcome = admit(std::move(given));
        EXPECT_EQ(session.steps, c.steps);
        // A blank error stands for a normal finish. Otherwise both the type and the message must
        // match, so an error from the retiring step could not pass for the original one.
        EXPECT_EQ(outcome, c.error.empty() ? Outcome{} : errorOutcome<StateError>(c.error));
    }
}

// The staged check is asked twice, before and after a single change. A contact restriction stops a
// recording that is not in person, unless the contact is permitted; an in-person one goes on.
TEST_F(ContactRecordingAdmissionTest, TheRecordingStaysCurrentOnlyWhileEveryCapturedValueHolds) {
    struct Case {
        std::string name;
        std::function<void(ContactRecordingAdmissionTest&)> change;
        bool inPerson;
        bool current;
    };
    const std::vector<Case> cases = {
        {"as captured", [](auto&) {}, true, true},
        {"no longer presentable", [](auto& t) { t.presentable = false; }, true, false},
        {"contact blocked", [](auto& t) { t.blocked.insert(kContact); }, true, false},
        {"session declined", [](auto& t) { t.declined.insert(&t.session); }, true, false},
        {"contact generation moved", [](auto& t) { t.state.contactGenerations[kContact] = 4; }, true, false},
        {"verification generation moved", [](auto& t) { t.state.verificationGenerations[kContact] = 6; }, true,
         false},
        {"admission gone", [](auto& t) { t.admitted = false; }, true, false},
        {"restricted, in person", [](auto& t) { t.restricted = true; }, true, true},
        {"restricted, not in person", [](auto& t) { t.restricted = true; }, false, false},
        {"restricted, permitted", [](auto& t) {
             t.restricted = true;
             t.permitted.insert(kContact);
         },
         false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto given = request();
        given.inPerson = c.inPerson;
        ASSERT_EQ(admit(std::move(given)), Outcome{});
        ASSERT_TRUE(session.staged);
        // Establishes the starting point: a false answer after the change can then only be due to
        // the change.
        EXPECT_TRUE(session.staged());
        c.change(*this);
        EXPECT_EQ(session.staged(), c.current);
        // Back to the captured values for the next case.
        presentable = admitted = true;
        restricted = false;
        blocked.clear();
        declined.clear();
        permitted.clear();
        // The generations must return to 3 and 5 because the next case captures those numbers
        // again. Left at 4, the contact generation would make its first check fail.
        state.contactGenerations[kContact] = 3;
        state.verificationGenerations[kContact] = 5;
    }
}

TEST_F(ContactRecordingAdmissionTest, AnAcceptedChangeComparesItsOwnGenerations) {
    // The contact moved on since the pairing started, to the generations
    // the accepted change holds.
    state.contactGenerations[kContact] = 9;
    // The state now holds 9 and 11 while request() still carries 3 and 5. The check can therefore
    // be true only if it compares the generations in the change.
    state.verificationGenerations[kContact] = 11;
    auto change = std::make_shared<ContactIdentityChange>();
    change->contactGeneration = 9;
    change->verificationGeneration = 11;
    auto given = request();
    given.identityChange = change;
    ASSERT_EQ(admit(std::move(given)), Outcome{});
    EXPECT_TRUE(session.staged());

    // The same state without the change compares 3 with 9 and is out of date. The admission still
    // finishes normally, because the fake session does not act on the check it is given; only the
    // check shows the difference.
    ASSERT_EQ(admit(request()), Outcome{});
    EXPECT_FALSE(session.staged()) << "without the change the captured generations hold";
}

// A confirmation needs four things at once: a pending request, that it is outgoing and not a wave,
// a device id, and a presentable pairing. The cases after the first take away one of them at a
// time.
TEST_F(ContactRecordingAdmissionTest, OnlyAnOutgoingRequestWithADeviceIdShowsAConfirmation) {
    struct Case {
        std::string name;
        std::optional<RecordingPairingRequest> pending;
        bool presentable;
        bool shown;
    };
    const std::vector<Case> cases = {
        {"outgoing", RecordingPairingRequest{kDevice, "Bob", true, false}, true, true},
        {"incoming", RecordingPairingRequest{kDevice, "Bob", false, false}, true, false},
        {"a wave", RecordingPairingRequest{kDevice, "Bob", true, true}, true, false},
        {"no device id", RecordingPairingRequest{std::nullopt, "Bob", true, false}, true, false},
        {"no request", std::nullopt, true, false},
        {"not presentable", RecordingPairingRequest{kDevice, "Bob", true, false}, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        shown.clear();
        pending = c.pending;
        presentable = c.presentable;
        (void)admit(request());
        // This has to stop the test on a mismatch, since the lines after it index the first entry.
        ASSERT_EQ(shown.size(), c.shown ? 1u : 0u);
        if (!c.shown) continue;
        EXPECT_EQ(shown[0].contactId, kContact);
        EXPECT_EQ(shown[0].deviceId, kDevice);
        EXPECT_EQ(shown[0].connectionId, "transcript");
        EXPECT_EQ(shown[0].name, "Bob");
        EXPECT_TRUE(shown[0].visible());
        // Blocking the device id alone is enough to hide the confirmation, although the contact id
        // stays unblocked. The set is emptied afterwards so that the next case starts unblocked.
        blocked.insert(kDevice);
        EXPECT_FALSE(shown[0].visible()) << "a blocked device id hides it";
        blocked.clear();
    }
}

TEST_F(ContactRecordingAdmissionTest, TheIntroductionStatusNeedsCurrentIntroductionsAndConsent) {
    EXPECT_EQ(recordings.presentationFor(kContact), IntroductionStatus::waiting);
    EXPECT_EQ(recordings.presentationFor("stranger"), std::nullopt) << "no conversation consent";
    // Consent is still in place at this point, so the missing status is due to the introductions
    // alone.
    introductionsCurrent = false;
    EXPECT_EQ(recordings.presentationFor(kContact), std::nullopt);
    // There were three readings and two of them gave no status. A count of three therefore shows
    // that the revision is read before either condition can end the call early.
    EXPECT_EQ(revisionReads, 3) << "every reading subscribes to the introductions";
}

}  // namespace
}  // namespace ulvox::test
