// The agreements between two devices wired session to session: the whole
// exchange, the table of refused requests, a conflicting proposal, early
// and foreign confirmations, a relay outside the defaults held for review,
// switching off in the middle, and withdrawals in both directions.
#include <gtest/gtest.h>

#include <deque>

#include "test_support/expect_error.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"
#include "ulvoxen_app/private_internet/private_internet_agreements.h"
#include "ulvoxen_app/private_internet/tests/private_internet_fixture.h"

namespace ulvox::private_internet::test {
namespace {

using ulvox::test::expectTaskError;

struct Device {
    std::string id;
    std::string contact;
    MemoryKeyVault vault;
    std::optional<std::string> configured;
    std::shared_ptr<PrivateInternetRouteCatalog> catalog;
    std::shared_ptr<PrivateInternetAgreements> agreements;
    bool enabled = true;
    bool approved = true;
    int changes = 0;
    std::vector<std::string> warnings;
    // While set, signals wait here before they leave.
    std::optional<SharedResult<void>> hold;
    Device* peer = nullptr;
    std::vector<Bytes> sent;
};

class AgreementsTest : public PrivateInternetTest {
public:
    void SetUp() override {
        PrivateInternetTest::SetUp();
        for (Device* device : {&alice, &bob}) {
            auto setup = catalogSetup(device->id, device->vault);
            setup.configuredRelay = [device] { return device->configured; };
            device->catalog = std::make_shared<PrivateInternetRouteCatalog>(std::move(setup));
            PrivateInternetAgreements::Setup own;
            own.defaultRelays = {kRelayA, kRelayB};
            own.catalog = device->catalog;
            own.changed = [device] { ++device->changes; };
            own.enabled = [device] { return device->enabled; };
            own.warn = [device](const std::string& text) { device->warnings.push_back(text); };
            own.negotiated = [](const transport::PrivateInternetNoiseBinding&) { return true; };
            device->agreements = std::make_shared<PrivateInternetAgreements>(std::move(own));
        }
        alice.peer = &bob;
        bob.peer = &alice;
    }
    void TearDown() override {
        for (Device* device : {&alice, &bob}) {
            try {
                run(device->agreements->close());
            } catch (const FeatureAdmissionCancelled&) {
                // A step that was still waiting when the test ended.
            }
        }
        PrivateInternetTest::TearDown();
    }

    transport::PrivateInternetNoiseBinding binding(Device& device) {
        transport::PrivateInternetNoiseBinding out;
        out.contactKey = device.contact;
        out.current = [] { return true; };
        out.send = [this, &device](Bytes bytes, transport::PrivateInternetCheck check,
                                   SharedResult<void> cancel) -> QCoro::Task<void> {
            if (device.hold) {
                const SharedResult<void> gate = *device.hold;
                co_await gate;
            }
            if (!check() || cancel.isFinished()) throw FeatureAdmissionCancelled();
            device.sent.push_back(bytes);
            Device& other = *device.peer;
            try {
                auto receiving = other.agreements->receive(binding(other), std::move(bytes));
                co_await receiving;
            } catch (const Error&) {
            }
        };
        return out;
    }
    QCoro::Task<void> request(Device& device, std::optional<std::string> reviewed = std::nullopt) {
        return device.agreements->request(binding(device), [&device] { return device.approved; },
                                          std::move(reviewed));
    }

    std::vector<QCoro::Task<void>> kept;
    Device alice{.id = "alice", .contact = Pair::kBob};
    Device bob{.id = "bob", .contact = Pair::kAlice};
};

TEST_F(AgreementsTest, BothAgreeAndEachEndsWithTheOthersProposalAsRemote) {
    run(request(alice));
    drain();
    EXPECT_TRUE(alice.agreements->waitingForPeer(Pair::kBob));
    EXPECT_TRUE(bob.agreements->requestedByPeer(Pair::kAlice));
    EXPECT_FALSE(bob.agreements->relayProposalToReview(Pair::kAlice).has_value());
    EXPECT_EQ(bob.catalog->activeRoute(Pair::kAlice), nullptr);
    run(request(bob));
    drain();
    const RouteRef a = alice.catalog->activeRoute(Pair::kBob);
    const RouteRef b = bob.catalog->activeRoute(Pair::kAlice);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(a->remote()->id(), b->local().id());
    EXPECT_EQ(b->remote()->id(), a->local().id());
    EXPECT_EQ(alice.catalog->pendingRoute(Pair::kBob), nullptr);
    EXPECT_FALSE(alice.agreements->waitingForPeer(Pair::kBob));
    EXPECT_TRUE(alice.warnings.empty());
    EXPECT_TRUE(bob.warnings.empty());
    // A repeat of the proposal the route stands on is ignored.
    run(alice.agreements->receive(binding(alice), b->local().bytes()));
    EXPECT_FALSE(alice.agreements->requestedByPeer(Pair::kBob));
}

TEST_F(AgreementsTest, RequestsThatAreNotAdmittedAreRefused) {
    struct Case {
        const char* name;
        std::function<QCoro::Task<void>(AgreementsTest&)> act;
    };
    const std::vector<Case> cases{
        {"no approval",
         [](AgreementsTest& t) {
             t.alice.approved = false;
             return t.request(t.alice);
         }},
        {"switched off",
         [](AgreementsTest& t) {
             t.alice.enabled = false;
             return t.request(t.alice);
         }},
        {"a reviewed id without a proposal under review",
         [](AgreementsTest& t) { return t.request(t.alice, std::string(64, 'f')); }},
        {"a second request without review", [](AgreementsTest& t) { return t.request(t.alice); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (std::string(c.name) == "a second request without review") {
            alice.hold = SharedResult<void>();
            kept.push_back(request(alice));
        }
        expectTaskError<FeatureAdmissionCancelled>(c.act(*this), FeatureAdmissionCancelled().what());
        alice.approved = true;
        alice.enabled = true;
    }
    alice.hold->complete();
    drain();
}

TEST_F(AgreementsTest, AProposalNamingAnotherRelayWaitsForTheUsersReviewOfThatProposal) {
    bob.configured = kRelayOwn;
    run(request(bob));
    drain();
    const std::optional<PrivateInternetProposal> shown = alice.agreements->proposalToReview(Pair::kBob);
    ASSERT_TRUE(shown.has_value());
    EXPECT_EQ(shown->relays().back(), kRelayOwn);
    // The wrong id, and none at all, are refused.
    expectTaskError<FeatureAdmissionCancelled>(request(alice, std::string(64, 'e')), FeatureAdmissionCancelled().what());
    expectTaskError<FeatureAdmissionCancelled>(request(alice), FeatureAdmissionCancelled().what());
    run(request(alice, shown->id()));
    drain();
    ASSERT_NE(alice.catalog->activeRoute(Pair::kBob), nullptr);
    EXPECT_EQ(alice.catalog->activeRoute(Pair::kBob)->remote()->relays().back(), kRelayOwn);
    EXPECT_NE(bob.catalog->activeRoute(Pair::kAlice), nullptr);
}

TEST_F(AgreementsTest, ASecondDifferentProposalInOneAttemptConflicts) {
    bob.hold = SharedResult<void>();
    const RouteRef one = run(bob.catalog->reserve(Pair::kAlice, [] { return true; }, std::nullopt));
    run(bob.catalog->discard(one));
    const RouteRef two = run(bob.catalog->reserve(Pair::kAlice, [] { return true; }, std::nullopt));
    run(alice.agreements->receive(binding(alice), one->local().bytes()));
    expectTaskError<FormatError>(alice.agreements->receive(binding(alice), two->local().bytes()),
                                 kConflictingProposal);
    EXPECT_TRUE(alice.agreements->requestedByPeer(Pair::kBob));
    bob.hold->complete();
}

TEST_F(AgreementsTest, EarlyAndForeignConfirmationsAreIgnored) {
    const PrivateInternetConfirmation early(std::string(64, '1'), std::string(64, '2'));
    run(alice.agreements->receive(binding(alice), early.bytes()));
    bob.hold = SharedResult<void>();
    run(request(alice));
    drain();
    const RouteRef pending = alice.catalog->pendingRoute(Pair::kBob);
    ASSERT_NE(pending, nullptr);
    const PrivateInternetConfirmation foreign(std::string(64, '1'), std::string(64, '3'));
    run(alice.agreements->receive(binding(alice), foreign.bytes()));
    drain();
    EXPECT_EQ(alice.catalog->pendingRoute(Pair::kBob), pending);
    EXPECT_EQ(alice.catalog->activeRoute(Pair::kBob), nullptr);
    bob.hold->complete();
}

TEST_F(AgreementsTest, SwitchingOffMidAgreementDiscardsThePendingRoute) {
    alice.hold = SharedResult<void>();
    kept.push_back(request(alice));
    drain();
    ASSERT_NE(alice.catalog->pendingRoute(Pair::kBob), nullptr);
    alice.enabled = false;
    alice.hold->complete();
    drain();
    EXPECT_EQ(alice.catalog->pendingRoute(Pair::kBob), nullptr);
    EXPECT_TRUE(rows(alice.catalog->nameSpace()).empty());
    EXPECT_TRUE(alice.vault.slots.empty());
    EXPECT_FALSE(alice.agreements->waitingForPeer(Pair::kBob));
}

TEST_F(AgreementsTest, WithdrawalsAreDeliveredOnceAndRetireTheContactsRoute) {
    run(request(alice));
    run(request(bob));
    drain();
    ASSERT_NE(bob.catalog->activeRoute(Pair::kAlice), nullptr);
    // Switched off on Bob's side, a withdrawal is still taken.
    bob.enabled = false;
    run(alice.agreements->withdraw(Pair::kBob));
    EXPECT_EQ(alice.catalog->activeRoute(Pair::kBob), nullptr);
    run(alice.agreements->sendWithdrawals(binding(alice)));
    drain();
    EXPECT_EQ(bob.catalog->activeRoute(Pair::kAlice), nullptr);
    EXPECT_TRUE(run(alice.catalog->withdrawals(Pair::kBob)).empty());
    const std::size_t sent = alice.sent.size();
    run(alice.agreements->sendWithdrawals(binding(alice)));
    EXPECT_EQ(alice.sent.size(), sent);
}

}  // namespace
}  // namespace ulvox::private_internet::test
