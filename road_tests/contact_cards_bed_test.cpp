// Contact cards between whole devices of the bed, each with its real message
// service joined to its transport. A card goes only over a direct path
// between the two devices (their LAN session, or their private mesh session
// over a direct radio link), as one receipted committed message: B stores it
// before its receipt goes back, and A keeps its own copy only once the
// receipt came. Without a direct path a card cannot be sent at all; a
// contact that muted the sender stores nothing and sends no receipt, so the
// sender keeps no copy either. Over the radio, a card port is kept for the
// session and link and reused, until the link or the discovery key changes.
#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ulvox_async/async_log.h"
#include "ulvoxen_app/messaging/testing/bed/messaging_bed_fixture.h"
#include "test_support/expect_error.h"
#include "ulvox_async/shared_result.h"
#include "ulvox_protocol/discovery_keyring.h"
#include "ulvox_protocol/social/contact_card.h"
#include "ulvox_transport/discovery/discovery_identity.h"
#include "ulvox_transport/mesh/mesh_router.h"
#include "ulvox_transport/mesh/mesh_routes.h"
#include "ulvox_transport/session/committed_channel.h"
#include "ulvox_transport/session/secure_session.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/device_state/connections/connection_service.h"
#include "ulvoxen_app/contact_book/contacts/blacklist_service.h"
#include "ulvoxen_app/contact_book/contacts/community_policy_service.h"
#include "ulvoxen_app/contact_book/contacts/contact_access_service.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"
#include "ulvoxen_app/messaging/private_ack_service.h"
#include "ulvoxen_app/messaging/service/private_message_service.h"
#include "ulvoxen_app/storage/history/message_rows.h"
#include "ulvoxen_app/transport_service/contacts/contact_card_transport.h"
#include "ulvoxen_app/transport_service/contacts/mesh_pairing_exchange.h"
#include "ulvoxen_app/transport_service/contacts/pairing_requests.h"
#include "ulvoxen_app/transport_service/core/peer_connection_request.h"
#include "ulvoxen_app/transport_service/transport_pairing.h"
#include "ulvoxen_app/transport_service/core/transport_mesh_privacy.h"
#include "ulvoxen_app/transport_service/core/transport_mesh_private_channel.h"
#include "ulvoxen_app/transport_service/testing/bed/testbed_screen.h"
#include "ulvoxen_app/transport_service/transport_service.h"

namespace ulvox::test {
namespace {

using namespace std::chrono_literals;
using transport::ContactCardReadiness;
using transport::ContactCardSender;

ContactCard annsCard() {
    const ContactDetails details({.displayName = "Ann", .phones = {"+41 44 668 18 00"}, .emails = {"ann@example.org"}});
    return ContactCard::create(details, {ContactDetailField::displayName, ContactDetailField::phone,
                                         ContactDetailField::email});
}

class ContactCardsBedTest : public MessagingBedTest {
protected:
    // Starts A and B, each counting the cards its message service announces.
    void startBoth() {
        for (const std::string name : {"A", "B"}) {
            start(name);
            QObject::connect(&messaging[name].messages->incomingMessages(), &PrivateMessageStream::published,
                             [this, name](const Message& message) {
                                 if (message.messageType == MessageType::contactCard) ++cardsAnnounced[name];
                             });
        }
    }

    // A and B joined over LAN only.
    void startOverLan() {
        addDevices({"A", "B"});
        bed.setInRange("A", "B", false);
        startBoth();
        ASSERT_TRUE(advanceUntil([&] { return directlyJoined("A", "B"); }));
        ASSERT_TRUE(advanceUntil([&] {
            return transport("A").contactCards().privateContactCardReadiness(id("B")) == ContactCardReadiness::ready;
        }));
    }

    // A and B joined over their radio only: the LAN between them is cut, and
    // A asks B over the mesh, which leaves a private mesh session between
    // them. `beforeStart` runs once the devices are built.
    void startOverRadio(const std::function<void()>& beforeStart = {}) {
        addDevices({"A", "B"});
        bed.setLanCut("A", "B", true);
        if (beforeStart) beforeStart();
        startBoth();
        ASSERT_TRUE(advanceUntil([&] { return transport("A").canRequestPeer(id("B")); }, 5min))
            << "A never could ask B";
        auto asking = SharedResult<void>::fromTask(transport("A").requestPeer(id("B")));
        ASSERT_TRUE(advanceUntil([&] { return asking.isFinished() && promoted("A", "B") && promoted("B", "A"); }))
            << "A and B hold no private mesh session";
        EXPECT_FALSE(endpoint("A", "B").starts_with("lan:"));
    }

    transport::ContactCardTransport& cards(const std::string& name) { return transport(name).contactCards(); }
    bool ready(const std::string& from, const std::string& to) {
        return cards(from).privateContactCardReadiness(id(to)) == ContactCardReadiness::ready;
    }
    // A card frame is direct-only: the receiver takes it only over a link on
    // which it has itself heard the sender's presence. Each side learns the
    // link from the other's presence, so A can see a path to B before B has
    // heard A on it (A's first presence went out before B had attached the
    // link); a card sent then is refused by B and A's send times out. The
    // sends below wait until the link is known both ways.
    bool readyBothWays() { return ready("A", "B") && ready("B", "A"); }

    // The card sent from `from` to `to`; the failure it ended with, if any.
    std::exception_ptr sendCard(const std::string& from, const std::string& to, const ContactCard& card,
                                std::chrono::milliseconds limit = 30s) {
        const std::optional<ContactCardSender> sender = cards(from).privateContactCardSender(id(to));
        EXPECT_TRUE(sender.has_value()) << from << " has no card sender for " << to;
        if (!sender) return nullptr;
        auto sending = SharedResult<void>::fromTask(sender->send(card, {}, CancellationToken()));
        EXPECT_TRUE(advanceUntil([&] { return sending.isFinished(); }, limit)) << "the card send never ended";
        try {
            if (sending.isFinished()) sending.value();
        } catch (...) {
            return std::current_exception();
        }
        return nullptr;
    }

    // What a send's failure says, empty for none: an assertion then shows why a send failed.
    static std::string failureText(const std::exception_ptr& failure) {
        return failure ? describeException(failure) : std::string();
    }

    std::optional<ContactCard> storedCard(const std::string& on, const std::string& owner, const ContactCard& card) {
        const std::optional<Message> message = stored(on, privateContactCardId(id(owner), card.uid()));
        if (!message || message->messageType != MessageType::contactCard) return std::nullopt;
        return message->contactCard;
    }

    std::map<std::string, int> cardsAnnounced;
};

TEST_F(ContactCardsBedTest, ACardFromAOverTheLanIsStoredOnceByBAndThenKeptByA) {
    ASSERT_NO_FATAL_FAILURE(startOverLan());
    const ContactCard card = annsCard();

    ASSERT_EQ(failureText(sendCard("A", "B", card)), "");
    EXPECT_EQ(storedCard("B", "A", card), card);
    EXPECT_EQ(storedCard("A", "A", card), card) << "A keeps its copy once B's receipt came";
    EXPECT_EQ(cardsAnnounced["B"], 1);

    // The same card again is delivered and stored, but not a second time.
    ASSERT_EQ(failureText(sendCard("A", "B", card)), "");
    bed.advance(2s);
    EXPECT_EQ(cardsAnnounced["B"], 1);
    EXPECT_EQ(storedCard("B", "A", card), card);
}

TEST_F(ContactCardsBedTest, AContactThatMutedTheSenderStoresNothingAndTheSenderKeepsNoCopy) {
    ASSERT_NO_FATAL_FAILURE(startOverLan());
    const auto community = bed.device("B").services().read<CommunityPolicyService>();
    bed.run(awaitShared(community->mute(id("A"), true)));
    EXPECT_FALSE(cards("B").canExchangePrivateContactCard(id("A")));
    const ContactCard card = annsCard();

    // No receipt comes back: the send ends when its receipt wait does.
    const std::exception_ptr failure = sendCard("A", "B", card, kCommittedChannelTimeout + 30s);
    ASSERT_NE(failure, nullptr);
    EXPECT_THROW(std::rethrow_exception(failure), TimeoutError);
    EXPECT_FALSE(storedCard("B", "A", card).has_value());
    EXPECT_FALSE(storedCard("A", "A", card).has_value());
    EXPECT_EQ(cardsAnnounced["B"], 0);
}

struct CardPathCase {
    const char* name;
    std::function<void(TransportTestbed&, const std::string& peer)> apply;
    bool canExchange;
    ContactCardReadiness readiness;
};

class ContactCardPathTest : public ContactCardsBedTest, public ::testing::WithParamInterface<CardPathCase> {};

TEST_P(ContactCardPathTest, ExchangeAndReadinessFollowThePathAndThePolicies) {
    ASSERT_NO_FATAL_FAILURE(startOverLan());
    const CardPathCase& path = GetParam();
    path.apply(bed, id("B"));
    EXPECT_TRUE(advanceUntil([&] { return cards("A").privateContactCardReadiness(id("B")) == path.readiness; }, 30s))
        << "readiness never became the expected one";
    EXPECT_EQ(cards("A").canExchangePrivateContactCard(id("B")), path.canExchange);
    EXPECT_EQ(cards("A").privateContactCardSender(id("B")).has_value(),
              path.readiness == ContactCardReadiness::ready && path.canExchange);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ContactCardPathTest,
    ::testing::Values(CardPathCase{"JoinedOverLan", [](TransportTestbed&, const std::string&) {}, true,
                                   ContactCardReadiness::ready},
                      CardPathCase{"LanCut",
                                   [](TransportTestbed& bed, const std::string&) { bed.setLanCut("A", "B", true); },
                                   true, ContactCardReadiness::nearbyRequired},
                      CardPathCase{"ContactMuted",
                                   [](TransportTestbed& bed, const std::string& peer) {
                                       const auto community =
                                           bed.device("A").services().read<CommunityPolicyService>();
                                       bed.run(awaitShared(community->mute(peer, true)));
                                   },
                                   false, ContactCardReadiness::nearbyRequired},
                      CardPathCase{"ContactsRestrictedWithoutInPersonAuthorization",
                                   [](TransportTestbed& bed, const std::string&) {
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

// A and B meet in person over their radio (strangers, each with a screen):
// the in-person pairing offers A a card sender for B while the window is
// open; the window's end takes it back, and a sender captured before stops
// being current and sends nothing.
TEST_F(ContactCardsBedTest, InPersonSendersEndWithTheWindow) {
    std::map<std::string, std::shared_ptr<TestbedScreen>> screens;
    bed.seedsContacts = false;
    bed.extendDevice = [&screens](TestbedDevice& device, transport::TransportDependencies& dependencies) {
        auto& screen = screens[device.name()];
        if (!screen) screen = std::make_shared<TestbedScreen>();
        screen->install(dependencies);
    };
    addDevices({"A", "B"});
    bed.setLanCut("A", "B", true);
    startBoth();
    const std::string alias = transport("B").publicDiscoveryId();
    const std::string aAlias = transport("A").publicDiscoveryId();
    ASSERT_TRUE(advanceUntil([&] {
        return transport("A").meshPairing().hasDirectAdditionRoute(alias) &&
               transport("B").meshPairing().hasDirectAdditionRoute(aAlias);
    })) << "A and B have no direct link to each other";
    transport("A").beginInPersonAddition();
    transport("B").beginInPersonAddition();
    auto asking = SharedResult<bool>::fromTask(transport("A").requestInPersonPeer(alias));
    const auto shown = [&](const std::string& name) {
        return transport(name).pairing().requests().connectionRequests.value();
    };
    ASSERT_TRUE(advanceUntil([&] { return !shown("A").empty() && !shown("B").empty(); }))
        << "the in-person request never showed on both";
    auto verifyingA = SharedResult<void>::fromTask(shown("A").front()->verify());
    auto verifyingB = SharedResult<void>::fromTask(shown("B").front()->verify());
    ASSERT_TRUE(advanceUntil([&] { return promoted("A", "B") && promoted("B", "A"); }))
        << "the in-person pairing was not promoted on both";
    ASSERT_TRUE(advanceUntil(
        [&] { return asking.isFinished() && verifyingA.isFinished() && verifyingB.isFinished(); }));

    std::optional<ContactCardSender> sender;
    ASSERT_TRUE(advanceUntil([&] {
        sender = cards("A").inPersonContactCardSender(id("B"));
        return sender.has_value();
    })) << "A was offered no card sender for B";
    const ContactCard card = annsCard();
    auto sending = SharedResult<void>::fromTask(sender->send(card, {}, CancellationToken()));
    ASSERT_TRUE(advanceUntil([&] { return sending.isFinished(); }));
    sending.value();
    EXPECT_EQ(storedCard("B", "A", card), card);

    transport("A").endInPersonAddition();
    EXPECT_EQ(cards("A").inPersonSenderCount(), 0u);
    EXPECT_FALSE(cards("A").inPersonContactCardSender(id("B")).has_value());
    EXPECT_FALSE(sender->current()) << "a sender captured in the window outlived it";
    const ContactCard later = ContactCard::create(ContactDetails({.displayName = "Ann Later"}),
                                                  {ContactDetailField::displayName});
    auto refused = SharedResult<void>::fromTask(sender->send(later, {}, CancellationToken()));
    ASSERT_TRUE(advanceUntil([&] { return refused.isFinished(); }));
    expectError<MessageAdmissionCancelled>([&] { refused.value(); }, "MessageAdmissionCancelled");
    bed.advance(2s);
    EXPECT_FALSE(storedCard("B", "A", later).has_value());
    EXPECT_FALSE(storedCard("A", "A", later).has_value());
}


// --- over a direct radio link ------------------------------------------------------

bool sameChannel(const std::weak_ptr<CommittedChannel>& a, const std::weak_ptr<CommittedChannel>& b) {
    return !a.owner_before(b) && !b.owner_before(a);
}

TEST_F(ContactCardsBedTest, ACardFromAOverADirectRadioLinkIsStoredOnceByBAndThenKeptByA) {
    ASSERT_NO_FATAL_FAILURE(startOverRadio());
    ASSERT_TRUE(advanceUntil([&] { return readyBothWays(); })) << "A and B see no radio path for cards to each other";
    const ContactCard card = annsCard();

    ASSERT_EQ(failureText(sendCard("A", "B", card)), "");
    EXPECT_EQ(storedCard("B", "A", card), card);
    EXPECT_EQ(storedCard("A", "A", card), card) << "A keeps its copy once B's receipt came";
    EXPECT_EQ(cardsAnnounced["B"], 1);
    const std::vector<std::weak_ptr<CommittedChannel>> first = cards("A").bleCardChannels(id("B"));
    ASSERT_EQ(first.size(), 1u);

    // A second card over the same link takes the same port; the same card
    // is not stored a second time.
    ASSERT_EQ(failureText(sendCard("A", "B", card)), "");
    bed.advance(2s);
    const std::vector<std::weak_ptr<CommittedChannel>> second = cards("A").bleCardChannels(id("B"));
    ASSERT_EQ(second.size(), 1u);
    EXPECT_TRUE(sameChannel(first.front(), second.front())) << "the port was not reused";
    EXPECT_FALSE(second.front().expired());
    EXPECT_EQ(cardsAnnounced["B"], 1);
    EXPECT_EQ(storedCard("B", "A", card), card);

    // The session's ports go with it when it closes.
    bed.run(transport("A").meshPrivate().closeMeshPrivate(id("B"), "closed by the test"));
    EXPECT_TRUE(second.front().expired()) << "the closed session's card channel was kept";
}

class ContactCardRadioPortTest;

struct RadioPortChange {
    const char* name;
    std::function<void(ContactCardRadioPortTest& test)> apply;
};

class ContactCardRadioPortTest : public ContactCardsBedTest, public ::testing::WithParamInterface<RadioPortChange> {
public:
    using ContactCardsBedTest::advanceUntil;
    using ContactCardsBedTest::bed;
    using ContactCardsBedTest::cards;
    using ContactCardsBedTest::id;
    using ContactCardsBedTest::transport;
};

TEST_P(ContactCardRadioPortTest, ANewPortWithANewChannelIsMadeOnceTheLinkOrTheKeyChanged) {
    ASSERT_NO_FATAL_FAILURE(startOverRadio());
    // A promoted session is not yet a card path; the readiness says when it
    // is, as the direct-link test above waits for it.
    ASSERT_TRUE(advanceUntil([&] { return readyBothWays(); })) << "A and B see no radio path for cards to each other";
    const ContactCard card = annsCard();
    ASSERT_EQ(failureText(sendCard("A", "B", card)), "");
    const std::vector<std::weak_ptr<CommittedChannel>> before = cards("A").bleCardChannels(id("B"));
    ASSERT_EQ(before.size(), 1u);

    ASSERT_NO_FATAL_FAILURE(GetParam().apply(*this));
    ASSERT_TRUE(promoted("A", "B")) << "the private mesh session closed";
    ASSERT_TRUE(advanceUntil([&] { return cards("A").privateContactCardSender(id("B")).has_value(); }, 5min))
        << "A finds no card port to B again";
    EXPECT_TRUE(before.front().expired()) << "the stale port's channel was kept";
    const std::vector<std::weak_ptr<CommittedChannel>> after = cards("A").bleCardChannels(id("B"));
    ASSERT_EQ(after.size(), 1u);
    EXPECT_FALSE(sameChannel(before.front(), after.front()));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ContactCardRadioPortTest,
    ::testing::Values(
        RadioPortChange{"LinkLostAndFoundAgain",
                        [](ContactCardRadioPortTest& test) {
                            test.bed.setInRange("A", "B", false);
                            ASSERT_TRUE(test.advanceUntil(
                                [&] { return !test.cards("A").privateContactCardSender(test.id("B")).has_value(); },
                                5min))
                                << "A kept a radio port to B out of range";
                            test.bed.setInRange("A", "B", true);
                        }},
        RadioPortChange{"DiscoveryKeyRotated",
                        [](ContactCardRadioPortTest& test) {
                            // Only A's key changes: the session, the link and
                            // B's alias stay as they were.
                            DiscoveryIdentity& discovery = test.transport("A").discoveryIdentity();
                            const auto key = discovery.keyring().current();
                            ASSERT_TRUE(test.bed.run(awaitShared(discovery.rotate(true))));
                            ASSERT_NE(discovery.keyring().current(), key);
                        }}),
    [](const auto& tested) { return std::string(tested.param.name); });

// What B's receive refuses of frames said to come from A over the radio: no
// session or link, a link to someone else, data that is no committed frame,
// and committed data that is no card. Nothing is stored.
struct RadioReceiveCase {
    const char* name;
    bool withSession;
    bool withIngress;
    // The ingress names B itself instead of A's alias.
    bool foreignIngress;
    std::function<Bytes()> frame;
    std::function<void(const std::function<void()>& receive)> expect;
};

class ContactCardRadioReceiveTest : public ContactCardsBedTest,
                                    public ::testing::WithParamInterface<RadioReceiveCase> {};

TEST_P(ContactCardRadioReceiveTest, RefusedFramesStoreNothing) {
    const RadioReceiveCase& tested = GetParam();
    ASSERT_NO_FATAL_FAILURE(startOverRadio());
    transport::TransportService& b = transport("B");
    ASSERT_TRUE(advanceUntil([&] { return ready("B", "A"); }));
    const auto* record = b.meshPrivacy().meshNoise(id("A"));
    ASSERT_NE(record, nullptr);
    const PeerProfile sender = *record->session->peerProfile();
    const std::optional<PeerProfile> aliasOfA = b.discoveryIdentity().currentPublicProfile(id("A"));
    ASSERT_TRUE(aliasOfA.has_value());
    std::shared_ptr<const MeshDirectIngress> ingress;
    if (tested.withIngress) {
        const std::set<std::string> links = b.mesh().directLinkIds(aliasOfA->id);
        ASSERT_FALSE(links.empty());
        std::optional<MeshDirectIngress> egress = b.mesh().directEgress(aliasOfA->id, *links.begin(), true);
        ASSERT_TRUE(egress.has_value());
        if (tested.foreignIngress) egress->peer = b.publicDiscoveryId();
        ingress = std::make_shared<const MeshDirectIngress>(*egress);
    }
    QPointer<SecureSession> session(tested.withSession ? record->session.get() : nullptr);

    tested.expect([&] { bed.run(cards("B").receiveBleContactCard(sender, tested.frame(), session, ingress)); });
    bed.advance(2s);
    EXPECT_EQ(cardsAnnounced["B"], 0);
}

Bytes committedCard() { return CommittedChannel::encodeCommitted("cardcardcardcardcardcard", annsCard().encode()); }
Bytes bareCard() { return annsCard().encode(); }
Bytes committedNoCard() { return CommittedChannel::encodeCommitted("cardcardcardcardcardcard", Bytes{1, 2, 3}); }

void admissionCancelled(const std::function<void()>& receive) {
    expectError<MessageAdmissionCancelled>(receive, "MessageAdmissionCancelled");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ContactCardRadioReceiveTest,
    ::testing::Values(
        RadioReceiveCase{"WithoutSession", false, true, false, committedCard, admissionCancelled},
        RadioReceiveCase{"WithoutLink", true, false, false, committedCard, admissionCancelled},
        RadioReceiveCase{"LinkToAnotherPeer", true, true, true, committedCard,
                         admissionCancelled},
        RadioReceiveCase{"NoCommittedFrame", true, true, false, bareCard,
                         [](const std::function<void()>& receive) {
                             expectError<FormatError>(receive, kExpectedCommittedPacket);
                         }},
        RadioReceiveCase{"CommittedDataThatIsNoCard", true, true, false, committedNoCard,
                         [](const std::function<void()>& receive) {
                             expectError<FormatError>(receive,
                                                      transport::ContactCardTransport::kInvalidPrivateContactCard);
                         }}),
    [](const auto& tested) { return std::string(tested.param.name); });


struct RadioReadinessCase {
    const char* name;
    // Whether B's application offers contact cards in its sessions.
    bool bOffersCards;
    bool inRange;
    ContactCardReadiness readiness;
};

class ContactCardRadioReadinessTest : public ContactCardsBedTest,
                                      public ::testing::WithParamInterface<RadioReadinessCase> {};

TEST_P(ContactCardRadioReadinessTest, ReadinessTellsAnUpdateFromAMissingPath) {
    const RadioReadinessCase& path = GetParam();
    ASSERT_NO_FATAL_FAILURE(startOverRadio([&] {
        if (path.bOffersCards) return;
        // An application from before contact cards: its sessions never offer them.
        auto& waves = transport("B").meshPairing().waves;
        waves.configure = [original = waves.configure](const std::shared_ptr<void>& wave,
                                                       SecureSessionOptions& options, std::function<bool()> allowed) {
            if (original) original(wave, options, std::move(allowed));
            options.supportsContactCards = false;
        };
    }));
    bed.setInRange("A", "B", path.inRange);
    EXPECT_TRUE(advanceUntil([&] { return cards("A").privateContactCardReadiness(id("B")) == path.readiness; }, 5min))
        << "readiness never became the expected one";
    EXPECT_TRUE(cards("A").canExchangePrivateContactCard(id("B")));
    EXPECT_EQ(cards("A").privateContactCardSender(id("B")).has_value(), path.readiness == ContactCardReadiness::ready);
}

INSTANTIATE_TEST_SUITE_P(Cases, ContactCardRadioReadinessTest,
                         ::testing::Values(RadioReadinessCase{"BothOfferCards", true, true,
                                                              ContactCardReadiness::ready},
                                           RadioReadinessCase{"ContactWithoutCards", false, true,
                                                              ContactCardReadiness::updateRequired},
                                           RadioReadinessCase{"OutOfRange", true, false,
                                                              ContactCardReadiness::nearbyRequired},
                                           RadioReadinessCase{"ContactWithoutCardsOutOfRange", false, false,
                                                              ContactCardReadiness::nearbyRequired}),
                         [](const auto& tested) { return std::string(tested.param.name); });

}  // namespace
}  // namespace ulvox::test
