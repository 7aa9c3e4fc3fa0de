// Contact cards between whole devices of the bed, each with its real message
// service joined to its transport. A card goes only over the LAN session
// between the two devices, as one receipted committed message: B stores it
// before its receipt goes back, and A keeps its own copy only once the
// receipt came. Without a direct path a card cannot be sent at all; a
// contact that muted the sender stores nothing and sends no receipt, so the
// sender keeps no copy either.
#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "messaging_bed_fixture.h"
#include "ulvox_protocol/social/contact_card.h"
#include "ulvox_transport/session/committed_channel.h"
#include "ulvoxen_app/app/app_services.h"
#include "ulvoxen_app/service/contacts/blacklist_service.h"
#include "ulvoxen_app/service/contacts/community_policy_service.h"
#include "ulvoxen_app/service/contacts/contact_access_service.h"
#include "ulvoxen_app/service/errors/app_errors.h"
#include "ulvoxen_app/service/transport/contacts/contact_card_transport.h"

namespace ulvox::test {
namespace {

using namespace std::chrono_literals;
using transport::ContactCardReadiness;
using transport::ContactCardSender;

// The field list passed to create names every detail filled in above, so display name, phone and
// email all go into the card. A test calls this once and reuses the result, because storedCard
// finds the message by that card's uid.
ContactCard annsCard() {
    const ContactDetails details({.displayName = "Ann", .phones = {"+41 44 668 18 00"}, .emails = {"ann@example.org"}});
    return ContactCard::create(details, {ContactDetailField::displayName, ContactDetailField::phone,
                                         ContactDetailField::email});
}

// A test calls startOverLan first; sendCard needs the readiness it waits for, and the counters in
// cardsAnnounced are fed by the connections it makes.
class ContactCardsBedTest : public MessagingBedTest {
protected:
    // A and B joined over LAN only, each counting the cards its message
    // service announces.
    void startOverLan() {
        addDevices({"A", "B"});
        // Set before either device starts, so the two never have a nearby path and the LAN is what
        // joins them.
        bed.setInRange("A", "B", false);
        for (const std::string name : {"A", "B"}) {
            start(name);
            // The slot copies name, since the loop variable is gone by the time a message is
            // published.
            QObject::connect(&messaging[name].messages->incomingMessages(), &PrivateMessageStream::published,
                             [this, name](const Message& message) {
                                 if (message.messageType == MessageType::contactCard) ++cardsAnnounced[name];
                             });
        }
        // A failed ASSERT leaves only this helper, not the test that called it, so callers wrap
        // the call in ASSERT_NO_FATAL_FAILURE.
        ASSERT_TRUE(advanceUntil([&] { return directlyJoined("A", "B"); }));
        // Being joined is not taken to mean that cards can go yet, so readiness is awaited as
        // well. Only A's view is checked, as A is the sender in these tests.
        ASSERT_TRUE(advanceUntil([&] {
            return transport("A").contactCards().privateContactCardReadiness(id("B")) == ContactCardReadiness::ready;
        }));
    }

    transport::ContactCardTransport& cards(const std::string& name) { return transport(name).contactCards(); }

    // The card sent from `from` to `to`; the failure it ended with, if any.
    std::exception_ptr sendCard(const std::string& from, const std::string& to, const ContactCard& card,
                                std::chrono::milliseconds limit = 30s) {
        const std::optional<ContactCardSender> sender = cards(from).privateContactCardSender(id(to));
        EXPECT_TRUE(sender.has_value()) << from << " has no card sender for " << to;
        // Null otherwise means the send succeeded; here the EXPECT above has already failed the
        // test.
        if (!sender) return nullptr;
        // The shared result lets the bed advance while the send is pending, and keeps its outcome
        // for reading afterwards.
        auto sending = SharedResult<void>::fromTask(sender->send(card, {}, CancellationToken()));
        EXPECT_TRUE(advanceUntil([&] { return sending.isFinished(); }, limit)) << "the card send never ended";
        try {
            // Reading the value rethrows the exception the send ended with, which the catch hands
            // back to the caller. An unfinished send is not read.
            if (sending.isFinished()) sending.value();
        } catch (...) {
            return std::current_exception();
        }
        return nullptr;
    }

    std::optional<ContactCard> storedCard(const std::string& on, const std::string& owner, const ContactCard& card) {
        // The id is built from the sender's id and the card's uid, so owner is the sender on both
        // devices: ("B", "A") looks for what B received, ("A", "A") for A's own copy.
        const std::optional<Message> message = stored(on, privateContactCardId(id(owner), card.uid()));
        if (!message || message->messageType != MessageType::contactCard) return std::nullopt;
        return message->contactCard;
    }

    std::map<std::string, int> cardsAnnounced;
};

TEST_F(ContactCardsBedTest, ACardFromAOverTheLanIsStoredOnceByBAndThenKeptByA) {
    ASSERT_NO_FATAL_FAILURE(startOverLan());
    const ContactCard card = annsCard();

    ASSERT_EQ(sendCard("A", "B", card), nullptr);
    EXPECT_EQ(storedCard("B", "A", card), card);
    EXPECT_EQ(storedCard("A", "A", card), card) << "A keeps its copy once B's receipt came";
    EXPECT_EQ(cardsAnnounced["B"], 1);

    // The same card again is delivered and stored, but not a second time.
    ASSERT_EQ(sendCard("A", "B", card), nullptr);
    // Leaves time for a late second announcement; without it the count could still be 1 merely
    // because it was read too early.
    bed.advance(2s);
    EXPECT_EQ(cardsAnnounced["B"], 1);
    EXPECT_EQ(storedCard("B", "A", card), card);
}

TEST_F(ContactCardsBedTest, AContactThatMutedTheSenderStoresNothingAndTheSenderKeepsNoCopy) {
    ASSERT_NO_FATAL_FAILURE(startOverLan());
    const auto community = bed.device("B").services().read<CommunityPolicyService>();
    bed.run(awaitShared(community->mute(id("A"), true)));
    // The mute shows only in B's own answer. A still gets a sender, which sendCard checks, so the
    // refusal reaches A only as a missing receipt.
    EXPECT_FALSE(cards("B").canExchangePrivateContactCard(id("A")));
    const ContactCard card = annsCard();

    // No receipt comes back: the send ends when its receipt wait does.
    const std::exception_ptr failure = sendCard("A", "B", card, kCommittedChannelTimeout + 30s);
    // Must be fatal, since rethrowing a null exception pointer is undefined. The limit above
    // outlasts the channel timeout by 30 seconds, so the send can end by itself first.
    ASSERT_NE(failure, nullptr);
    EXPECT_THROW(std::rethrow_exception(failure), TimeoutError);
    EXPECT_FALSE(storedCard("B", "A", card).has_value());
    EXPECT_FALSE(storedCard("A", "A", card).has_value());
    EXPECT_EQ(cardsAnnounced["B"], 0);
}

// One change made to a working connection, with the two answers A must then give. They differ when
// only the path is lost: LanCut keeps canExchange true while readiness becomes nearbyRequired.
struct CardPathCase {
    const char* name;
    std::function<void(TransportTestbed&, const std::string& peer)> apply;
    bool canExchange;
    ContactCardReadiness readiness;
};

// The base fixture is already a gtest Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class ContactCardPathTest : public ContactCardsBedTest, public ::testing::WithParamInterface<CardPathCase> {};

TEST_P(ContactCardPathTest, ExchangeAndReadinessFollowThePathAndThePolicies) {
    ASSERT_NO_FATAL_FAILURE(startOverLan());
    const CardPathCase& path = GetParam();
    path.apply(bed, id("B"));
    // Polled because a change may take time to reach the readiness. For JoinedOverLan it already
    // holds, as startOverLan waited for it.
    EXPECT_TRUE(advanceUntil([&] { return cards("A").privateContactCardReadiness(id("B")) == path.readiness; }, 30s))
        << "readiness never became the expected one";
    EXPECT_EQ(cards("A").canExchangePrivateContactCard(id("B")), path.canExchange);
    // A sender needs both answers: LanCut gives nearbyRequired and true, hence none, and only
    // JoinedOverLan yields one.
    EXPECT_EQ(cards("A").privateContactCardSender(id("B")).has_value(),
              path.readiness == ContactCardReadiness::ready && path.canExchange);
}

// The last argument turns each case's name into the test's suffix, so names must be unique and
// free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(
    Cases, ContactCardPathTest,
    ::testing::Values(CardPathCase{"JoinedOverLan", [](TransportTestbed&, const std::string&) {}, true,
                                   ContactCardReadiness::ready},
                      CardPathCase{"LanCut",
                                   [](TransportTestbed& bed, const std::string&) { bed.setLanCut("A", "B", true); },
                                   true, ContactCardReadiness::nearbyRequired},
                      CardPathCase{"ContactMuted",
                                   [](TransportTestbed& bed, const std::string& peer) {
                                       // Here A, the sending side, mutes B, so A's own answer
                                       // changes; in the muting test above it is B that mutes A.
                                       const auto community =
                                           bed.device("A").services().read<CommunityPolicyService>();
                                       bed.run(awaitShared(community->mute(peer, true)));
                                   },
                                   false, ContactCardReadiness::nearbyRequired},
                      CardPathCase{"ContactsRestrictedWithoutInPersonAuthorization",
                                   [](TransportTestbed& bed, const std::string&) {
                                       // The peer argument goes unused because the restriction
                                       // covers A's contacts as a whole; B is refused as nothing
                                       // in the test authorizes it in person.
                                       const auto access = bed.device("A").services().read<ContactAccessService>();
                                       bed.run(awaitShared(access->setRestricted(true)));
                                   },
                                   false, ContactCardReadiness::nearbyRequired},
                      CardPathCase{"ContactBlocked",
                                   [](TransportTestbed& bed, const std::string& peer) {
                                       const auto blacklist = bed.device("A").services().read<BlacklistService>();
                                       bed.run(awaitShared(blacklist->add(peer)));
                                   },
                                   false, ContactCardReadiness::nearbyRequired}),
    [](const auto& tested) { return std::string(tested.param.name); });

}  // namespace
}  // namespace ulvox::test
