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

}  // namespace
}  // namespace ulvox
