// The request cards of the conversation list: which pending connection
// requests show and in what order, as a table; and the list's cards keep
// the empty state away in conversation mode only.
#include "ulvoxen_app/screens/people/conversation_requests.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <QCoroTask>
#include <QSignalSpy>

#include "test_support/async_test.h"
#include "ulvoxen_app/l10n/app_localizations.h"
#include "ulvoxen_app/screens/people/conversation_list_controller.h"
#include "ulvoxen_app/transport_service/core/peer_connection_request.h"

namespace ulvox {
namespace {

std::shared_ptr<PeerConnectionRequest> request(const std::string& name, bool outgoing, bool wave = false,
                                               std::optional<std::string> deviceId = std::nullopt) {
    PeerConnectionRequest::Fields fields;
    fields.name = name;
    fields.code = "042137";
    fields.outgoing = outgoing;
    fields.wave = wave;
    fields.deviceId = std::move(deviceId);
    auto nothing = []() -> QCoro::Task<void> { co_return; };
    return std::make_shared<PeerConnectionRequest>(fields, PeerConnectionRequest::Actions{nothing, nothing, {}, {}, {}});
}

std::vector<std::string> namesOf(const std::vector<std::shared_ptr<PeerConnectionRequest>>& requests) {
    std::vector<std::string> names;
    for (const auto& shown : requests) names.push_back(shown->fields().name);
    return names;
}

TEST(ConversationRequestsTest, WhichRequestsAreCardsAndInWhatOrder) {
    const std::vector<std::shared_ptr<PeerConnectionRequest>> pending = {
        request("mine", true, false, "alias-1"), request("Ana", false), request("own wave", true, true),
        request("Bo", false), request("their wave", false, true), request("confirming", true, false, "alias-2")};
    struct Case {
        const char* name;
        RequestCardInputs inputs;
        std::vector<std::string> shown;
    };
    RequestCardInputs confirming;
    confirming.confirmationAliases = {"alias-2"};
    RequestCardInputs people;
    people.peopleMode = true;
    RequestCardInputs sociable;
    sociable.sociable = true;
    RequestCardInputs answering = sociable;
    answering.incomingWaveAvailable = [](const PeerConnectionRequest&) { return true; };
    const Case cases[] = {
        {"incoming first, then the user's own, waves left out", {}, {"Ana", "Bo", "mine", "confirming"}},
        {"an outgoing request under a confirmation", confirming, {"Ana", "Bo", "mine"}},
        {"people mode shows no requests", people, {}},
        {"sociable: the own wave stays, the incoming one waits for an answer", sociable,
         {"Ana", "Bo", "mine", "own wave", "confirming"}},
        {"sociable and able to answer", answering, {"Ana", "Bo", "their wave", "mine", "own wave", "confirming"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(namesOf(keptConnectionRequests(pending, c.inputs)), c.shown);
    }
}

class ConversationRequestCardsTest : public test::AsyncTest {
protected:
    AppLocalizations texts = lookupAppLocalizations(LocaleCode::parse(u"en"));
};

TEST_F(ConversationRequestCardsTest, ARequestIsACardThatKeepsTheEmptyStateAwayInConversationModeOnly) {
    ConversationDisplay display;
    ConversationListController list;
    QSignalSpy cardsChanged(&list, &ConversationListController::requestsChanged);
    list.attach([&display] { return display; }, texts);
    EXPECT_TRUE(list.emptyStateShown());
    EXPECT_TRUE(list.requests().isEmpty());

    const auto ana = request("Ana", false);
    display.connectionRequests = {ana};
    list.rebuildNow();
    EXPECT_FALSE(list.emptyStateShown());
    ASSERT_EQ(list.requests().size(), 1);
    const QVariantMap card = list.requests().front().toMap();
    EXPECT_EQ(card.value(QStringLiteral("request")).value<QObject*>(), ana.get());
    EXPECT_FALSE(card.value(QStringLiteral("verificationOnly")).toBool());
    EXPECT_EQ(cardsChanged.count(), 1);

    // The same requests again: the cards stay as they are.
    list.rebuildNow();
    EXPECT_EQ(cardsChanged.count(), 1);

    list.setPeopleMode(true);
    list.rebuildNow();
    EXPECT_TRUE(list.requests().isEmpty());
    EXPECT_TRUE(list.emptyStateShown());
    EXPECT_EQ(cardsChanged.count(), 2);
}


// A hello is a card of its own: "Hello sent" that does nothing, "Hello
// received" that opens the hello's page.
TEST_F(ConversationRequestCardsTest, AHelloCardTellsItsDirectionAndOnlyTheIncomingOneOpens) {
    ConversationDisplay display;
    display.requestInputs.sociable = true;
    display.requestInputs.incomingWaveAvailable = [](const PeerConnectionRequest&) { return true; };
    const auto sent = request("Cy", true, true, "cy-device");
    const auto received = request("Di", false, true, "di-device");
    display.connectionRequests = {sent, received};
    ConversationListController list;
    std::vector<PeerConnectionRequest*> opened;
    list.setWaveOpener([&opened](std::shared_ptr<PeerConnectionRequest> chosen) { opened.push_back(chosen.get()); });
    list.attach([&display] { return display; }, texts);
    list.rebuildNow();
    ASSERT_EQ(list.requests().size(), 2);
    const QVariantMap first = list.requests().at(0).toMap();
    const QVariantMap second = list.requests().at(1).toMap();
    EXPECT_EQ(first.value(QStringLiteral("request")).value<QObject*>(), received.get());
    EXPECT_TRUE(first.value(QStringLiteral("wave")).toBool());
    EXPECT_FALSE(first.value(QStringLiteral("outgoing")).toBool());
    EXPECT_EQ(first.value(QStringLiteral("waveText")).toString(), texts.sociableWaveReceived());
    EXPECT_EQ(first.value(QStringLiteral("name")).toString(), QStringLiteral("Di"));
    EXPECT_TRUE(second.value(QStringLiteral("outgoing")).toBool());
    EXPECT_EQ(second.value(QStringLiteral("waveText")).toString(), texts.sociableWaveSent());
    // A hello among the cards: the "Requests" heading above them.
    EXPECT_EQ(list.requestsHeading(), texts.sociableRequestsTitle());

    list.openWave(sent.get());
    EXPECT_TRUE(opened.empty());
    list.openWave(received.get());
    EXPECT_EQ(opened, std::vector<PeerConnectionRequest*>{received.get()});
    // A request the list no longer shows opens nothing.
    display.connectionRequests = {sent};
    list.rebuildNow();
    list.openWave(received.get());
    EXPECT_EQ(opened.size(), 1u);
    // Only requests that are not hellos: no heading.
    display.connectionRequests = {request("Ed", false)};
    list.rebuildNow();
    EXPECT_TRUE(list.requestsHeading().isEmpty());
}

// A new contact still to confirm is a card of its own above the rest, in
// conversation mode only: "Waiting for {name} to confirm" with the name
// isolated; it stands for the outgoing request it came from, keeps the
// empty state away and goes with the confirmation.
TEST_F(ConversationRequestCardsTest, AConfirmationIsACardThatStandsForItsOutgoingRequest) {
    ConversationDisplay display;
    ConversationListController list;
    QSignalSpy confirmationsChanged(&list, &ConversationListController::confirmationsChanged);
    list.attach([&display] { return display; }, texts);
    EXPECT_TRUE(list.confirmations().isEmpty());
    EXPECT_TRUE(list.emptyStateShown());

    const auto outgoing = request("Eve", true, false, "eve-alias");
    const auto other = request("Fay", true, false, "fay-alias");
    display.connectionRequests = {outgoing, other};
    display.contactConfirmations = {{"eve-alias", "Eve", "eve-contact"}};
    list.rebuildNow();
    ASSERT_EQ(list.confirmations().size(), 1);
    const QVariantMap card = list.confirmations().front().toMap();
    EXPECT_EQ(card.value(QStringLiteral("person")).toString(), QStringLiteral("eve-contact"));
    EXPECT_EQ(card.value(QStringLiteral("text")).toString(),
              texts.waitingForContactConfirmation(QStringLiteral("\u2068Eve\u2069")));
    EXPECT_EQ(confirmationsChanged.count(), 1);
    // The confirmation's own request is left to its card.
    ASSERT_EQ(list.requests().size(), 1);
    EXPECT_EQ(list.requests().front().toMap().value(QStringLiteral("request")).value<QObject*>(), other.get());

    // Alone, it keeps the empty state away.
    display.connectionRequests.clear();
    list.rebuildNow();
    EXPECT_FALSE(list.emptyStateShown());
    EXPECT_EQ(confirmationsChanged.count(), 1) << "the same confirmation again changed the cards";

    list.setPeopleMode(true);
    list.rebuildNow();
    EXPECT_TRUE(list.confirmations().isEmpty());
    EXPECT_TRUE(list.emptyStateShown());
    list.setPeopleMode(false);
    list.rebuildNow();
    EXPECT_EQ(list.confirmations().size(), 1);

    // Confirmed (or expired): the card goes.
    display.contactConfirmations.clear();
    list.rebuildNow();
    EXPECT_TRUE(list.confirmations().isEmpty());
    EXPECT_TRUE(list.emptyStateShown());
}

}  // namespace
}  // namespace ulvox
