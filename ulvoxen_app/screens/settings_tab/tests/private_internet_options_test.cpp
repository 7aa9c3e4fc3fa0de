// The private internet sheet on a fake of the transport's members: the
// relay address the field accepts as a table, the peer form's states, the
// operators isolated in a right-to-left layout, and the apply steps (one
// operation at a time, a failure shown, nothing acted on once the caller
// went away).
#include "ulvoxen_app/screens/settings_tab/private_internet_options.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "test_support/async_test.h"
#include "test_support/expect_error.h"
#include "ulvox_protocol/errors.h"

namespace ulvox {
namespace {

// Drives the sheet's controller and its address check against an in-memory port whose answers are
// plain fields. A test sets the fields, builds the controller with sheet(), acts on it and
// compares the recorded calls. The four operations append to calls and then wait on a shared gate,
// so a test can hold one open, let it finish or make it fail. What an operation changes in the
// fake is written after the gate, so a failed one leaves the state as it was.
class FakeInternet final : public PrivateInternetOptionsPort {
public:
    bool available() const override { return isAvailable; }
    bool enabled() const override { return isEnabled; }
    std::string operatorNames(const std::optional<std::string>&) const override { return operators; }
    std::string defaultRelays() const override { return "relay.damus.io, nos.lol"; }
    std::optional<std::string> configuredRelay() const override { return relay; }
    std::optional<Proposal> proposal(const std::string&) const override { return waitingProposal; }
    std::optional<ProtocolTime> expiresAt(const std::string&) const override { return expiry; }
    bool waiting(const std::string&) const override { return isWaiting; }
    bool canAgree(const std::string&) const override { return sessionUp; }
    bool requestedByPeer(const std::string&) const override { return peerAsked; }
    QCoro::Task<void> setEnabled(bool on) override {
        calls.push_back(on ? "enable" : "disable");
        co_await gate;
        isEnabled = on;
    }
    QCoro::Task<void> setRelay(std::optional<std::string> address) override {
        calls.push_back("relay " + address.value_or("none"));
        co_await gate;
        relay = address;
    }
    QCoro::Task<void> agree(std::string peer, std::function<bool()> approval, std::optional<std::string> id) override {
        calls.push_back("agree " + peer + " " + id.value_or("none"));
        approvals.push_back(std::move(approval));
        co_await gate;
    }
    QCoro::Task<void> withdraw(std::string peer) override {
        calls.push_back("withdraw " + peer);
        co_await gate;
    }

    bool isAvailable = true;
    bool isEnabled = false;
    std::string operators = "relay.damus.io";
    std::optional<std::string> relay;
    std::optional<Proposal> waitingProposal;
    std::optional<ProtocolTime> expiry;
    bool isWaiting = false;
    bool sessionUp = false;
    std::vector<std::function<bool()>> approvals;
    bool peerAsked = false;
    // Starts completed, so an operation runs through without waiting. A test that needs one in
    // progress assigns a fresh, unfinished result before it starts the operation.
    SharedResult<void> gate = SharedResult<void>::completed();
    std::vector<std::string> calls;
};

TEST(PrivateInternetRelayAddressTest, TheFieldTakesOnlyAPublicSecureRelayAsItWillBeStored) {
    const std::string longest = "wss://relay.example.org/" + std::string(512 - 24, 'a');
    ASSERT_EQ(longest.size(), 512u);
    struct Case {
        std::string typed;
        const char* refusal;  // null: accepted
    };
    // Two refusals are told apart. An address of the wrong form (capitals, user name, query, port
    // 0, another scheme, empty, too long) gets the first text; a well-formed one whose host is an
    // IP address, a local name or ends in a dot gets the one about a public DNS name. Capitals are
    // refused, not lowered, even in the scheme.
    const Case cases[] = {
        {"wss://relay.example.org", nullptr},
        {"wss://relay.example.org:7447/nostr", nullptr},
        {"wss://relay.example.org/", nullptr},
        {"wss://Relay.Example.org", "Invalid secure relay address"},
        {"WSS://relay.example.org", "Invalid secure relay address"},
        {"wss://relay.example.org.", "Relay needs a public DNS name"},
        {"wss://192.0.2.7", "Relay needs a public DNS name"},
        {"wss://user@relay.example.org", "Invalid secure relay address"},
        {"wss://relay.example.org/?x=1", "Invalid secure relay address"},
        {"wss://relay.example.org:0", "Invalid secure relay address"},
        {"wss://printer.local", "Relay needs a public DNS name"},
        {"wss://home.arpa", "Relay needs a public DNS name"},
        {"wss://nas.home.arpa", "Relay needs a public DNS name"},
        {"ws://relay.example.org", "Invalid secure relay address"},
        {"", "Invalid secure relay address"},
        {longest, nullptr},
        {longest + "a", "Invalid secure relay address"},
    };
    for (const Case& c : cases) {
        // Cut to 60 characters so the two addresses of 512 characters and more don't flood a
        // failure message.
        SCOPED_TRACE(c.typed.substr(0, 60));
        if (c.refusal == nullptr) {
            EXPECT_NO_THROW(checkedRelayAddress(QString::fromStdString(c.typed)));
        } else {
            test::expectError<FormatError>([&] { checkedRelayAddress(QString::fromStdString(c.typed)); }, c.refusal);
        }
    }
}

class PrivateInternetOptionsTest : public test::AsyncTest {
protected:
    // Builds a controller on the shared fake. Without a peer it stays on the general settings
    // form; with one, setPeer switches it to that conversation's form, after attach has supplied
    // the port and the texts.
    std::unique_ptr<PrivateInternetOptionsController> sheet(const char* peer = nullptr, bool rightToLeft = false) {
        auto controller = std::make_unique<PrivateInternetOptionsController>();
        // The caller check reads callerCurrent through the fixture each time it runs, so a test
        // can flip the flag after the sheet was built. The date formatter ignores its argument and
        // returns fixed text, which keeps the results independent of time zone and locale.
        controller->attach(fake, lookupAppLocalizations(LocaleCode::parse(u"en")), [this] { return callerCurrent; },
                           rightToLeft, [](ProtocolTime) { return QStringLiteral("1 July 2026"); });
        if (peer) controller->setPeer(QString::fromLatin1(peer));
        return controller;
    }

    std::shared_ptr<FakeInternet> fake = std::make_shared<FakeInternet>();
    bool callerCurrent = true;
};

TEST_F(PrivateInternetOptionsTest, UnavailableShowsOnlyTheTitleAndTheOpenExplanation) {
    fake->isAvailable = false;
    auto options = sheet();
    EXPECT_TRUE(options->onlyWhileOpenText().isEmpty());
    EXPECT_TRUE(options->disclosureText().isEmpty());
    EXPECT_FALSE(options->relayControlsShown());
    EXPECT_EQ(options->learnMoreParagraphs(),
              QStringList{u"Private messages over the Internet are unavailable on this device."_qs});
}

TEST_F(PrivateInternetOptionsTest, ThePeerFormByAgreementState) {
    struct Case {
        const char* name;
        bool enabled;
        bool waiting;
        bool sessionUp;
        bool peerAsked;
        bool expiry;
        const char* status;
        const char* allow;
        bool stop;
    };
    // The rows fix which state wins. Switched off beats the rest: session, request and expiry are
    // all set there, yet no status or button appears. Waiting hides the allow button even with the
    // session up. A route turns "Allow for this conversation" into "Extend", and stopping is
    // offered while enabled with either a waiting request or a route.
    const Case cases[] = {
        {"switched off", false, false, true, true, true, "", "", false},
        {"waiting for the contact", true, true, true, false, false, "Waiting for the other person to agree.", "", true},
        {"session up, nothing agreed", true, false, true, false, false, "", "Allow for this conversation", false},
        {"session up, contact asked", true, false, true, true, false,
         "The other person chose private messages over the Internet.", "Allow for this conversation", false},
        {"session up with a route", true, false, true, false, true, "", "Extend", true},
        {"no session with a route", true, false, false, false, true,
         "Meet again to allow or extend sending over the Internet.", "", true},
        {"no session, nothing agreed", true, false, false, false, false,
         "Meet again to allow or extend sending over the Internet.", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fake->isEnabled = c.enabled;
        fake->isWaiting = c.waiting;
        fake->sessionUp = c.sessionUp;
        fake->peerAsked = c.peerAsked;
        // Whether a time is present is what counts here, so a default one will do.
        fake->expiry = c.expiry ? std::optional<ProtocolTime>(ProtocolTime{}) : std::nullopt;
        auto options = sheet("peer-a");
        EXPECT_EQ(options->statusText().toStdString(), c.status);
        EXPECT_EQ(options->allowText().toStdString(), c.allow);
        EXPECT_EQ(options->stopShown(), c.stop);
        // Works out to an empty text exactly when the row has no expiry. The switched-off row has
        // one, so a text is expected there too.
        EXPECT_EQ(options->expiryText().isEmpty(), !(c.enabled && c.expiry) && !c.expiry);
        EXPECT_FALSE(options->relayControlsShown());
    }
}

TEST_F(PrivateInternetOptionsTest, AProposalIsDisclosedAndAgreedByItsIdentifier) {
    fake->isEnabled = true;
    fake->sessionUp = true;
    // The identifier has to come back in the agree call, which ties the consent to the relays
    // shown in this proposal and not just to the peer.
    fake->waitingProposal = PrivateInternetOptionsPort::Proposal{"p-7", {"wss://relay.example.org"}};
    auto options = sheet("peer-a");
    EXPECT_EQ(options->proposalRelays(), QStringList{u"wss://relay.example.org"_qs});
    EXPECT_TRUE(options->disclosureText().contains(u"relay.damus.io"_qs));
    options->allow();
    settle();
    EXPECT_EQ(fake->calls, std::vector<std::string>{"agree peer-a p-7"});
    EXPECT_EQ(options->feedbacks(), 1);
    // The contact may answer after the sheet closed: the approval stands.
    options.reset();
    // Stops the test when no approval was recorded, because front() on an empty vector is
    // undefined.
    ASSERT_EQ(fake->approvals.size(), 1u);
    // Called after the controller was destroyed, so the approval has to work without it.
    EXPECT_TRUE(fake->approvals.front()());
}

TEST_F(PrivateInternetOptionsTest, OperatorsAndDefaultRelaysAreIsolatedRightToLeft) {
    for (const bool rightToLeft : {false, true}) {
        SCOPED_TRACE(rightToLeft);
        auto options = sheet(nullptr, rightToLeft);
        // U+2066 and U+2069 open and close a left-to-right isolate, which keeps dots and commas in
        // place inside right-to-left text. The texts stay English in both passes; the flag alone
        // decides whether the marks appear.
        const QString operators = rightToLeft ? u"\u2066relay.damus.io\u2069"_qs : u"relay.damus.io"_qs;
        // The parentheses belong to the sentence and stay outside the isolate.
        EXPECT_TRUE(options->disclosureText().contains(QStringLiteral("(") + operators + QStringLiteral(")"))) << options->disclosureText().toStdString();
        // The whole list is wrapped once, so the comma between the two names keeps its
        // left-to-right order as well.
        const QString relays = rightToLeft ? u"\u2066relay.damus.io, nos.lol\u2069"_qs : u"relay.damus.io, nos.lol"_qs;
        EXPECT_EQ(options->learnMoreParagraphs().first(),
                  u"By default, Ulvoxen uses "_qs + relays + u". If no relay is available, messages wait for a nearby connection."_qs);
    }
}

TEST_F(PrivateInternetOptionsTest, ARefusedAddressStoresNothingUntilItChanges) {
    auto options = sheet();
    // An empty field, a host with capitals and a local name fail the address check with different
    // exceptions, yet the user reads the same sentence for each.
    for (const char* typed : {"", "wss://Relay.example.org", "wss://printer.local"}) {
        SCOPED_TRACE(typed);
        options->setRelayText(QString::fromLatin1(typed));
        options->saveRelay();
        EXPECT_TRUE(options->relayInvalid());
        EXPECT_EQ(options->relayError().toStdString(), "Enter an address starting with wss:// and using a domain name.");
    }
    EXPECT_TRUE(fake->calls.empty());
    // The surrounding spaces are dropped before the address is checked and stored: the recorded
    // call below has none. Changing the text already clears the error, before another save.
    options->setRelayText(u" wss://relay.example.org "_qs);
    EXPECT_FALSE(options->relayInvalid());
    options->saveRelay();
    settle();
    EXPECT_EQ(fake->calls, std::vector<std::string>{"relay wss://relay.example.org"});
    EXPECT_TRUE(options->removeShown());
    options->removeRelay();
    settle();
    // Removing goes through the same setRelay call with no address, which the fake records as
    // "none".
    EXPECT_EQ(fake->calls.back(), "relay none");
    EXPECT_TRUE(options->relayText().isEmpty());
    // The field cuts what is typed at 512 characters, the longest address that the check accepts.
    options->setRelayText(QString(600, u'a'));
    EXPECT_EQ(options->relayText().size(), 512);
}

TEST_F(PrivateInternetOptionsTest, OneOperationAtATimeAFailureShownAndNothingOnceTheCallerLeft) {
    fake->gate = SharedResult<void>();
    auto options = sheet();
    options->setEnabledChoice(true);
    // Ignored, not queued: the first choice still waits at the gate, so "enable" remains the one
    // recorded call.
    options->setEnabledChoice(false);
    EXPECT_TRUE(options->busy());
    EXPECT_EQ(fake->calls, std::vector<std::string>{"enable"});
    // Ends the waiting operation with an exception. Its own text isn't shown; the user gets the
    // general sentence checked below.
    fake->gate.fail(std::make_exception_ptr(StateError("Relay write refused")));
    settle();
    EXPECT_FALSE(options->busy());
    EXPECT_TRUE(options->failed());
    EXPECT_EQ(options->errorText().toStdString(), "Something went wrong. Please try again.");
    EXPECT_EQ(options->feedbacks(), 0);

    // A success clears the failure and gives the feedback while current.
    fake->gate = SharedResult<void>::completed();
    options->setEnabledChoice(true);
    settle();
    EXPECT_FALSE(options->failed());
    EXPECT_EQ(options->feedbacks(), 1);

    // Once the caller is no longer current, nothing starts.
    callerCurrent = false;
    options->setEnabledChoice(false);
    settle();
    // Both recorded calls are "enable": the one that failed, which was noted before its gate, and
    // the one that succeeded. A "disable" would have made three.
    EXPECT_EQ(fake->calls.size(), 2u);
}

}  // namespace
}  // namespace ulvox
