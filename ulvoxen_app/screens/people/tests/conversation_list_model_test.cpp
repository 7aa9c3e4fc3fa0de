// The conversation list's model and controller: a new build reaches the view
// as single-row changes (never a reset), so an expanded row stays expanded
// when the order changes, and renewal feedback that lands after the tab went
// inactive is dropped. The List/Radar choice follows the session's
// screen reader.
#include "ulvoxen_app/screens/people/conversation_list_controller.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <stdexcept>

#include <string>
#include <utility>
#include <vector>

#include <QSignalSpy>

#include <QCoroTask>

#include "test_support/async_test.h"
#include "test_support/private_session_bus.h"
#include "ulvoxen_app/screens/kit/accessible_navigation.h"
#include "ulvoxen_app/screens/kit/tests/screen_reader_bus_fake.h"
#include "ulvox_async/shared_result.h"
#include "ulvoxen_app/l10n/app_localizations.h"
#include "ulvoxen_app/screens/people/tests/conversation_list_test_sources.h"
#include "ulvox_protocol/social_profile.h"
#include "ulvoxen_app/transport_service/core/peer_connection_request.h"
#include "ulvoxen_app/transport_service/testing/memory_private_room_service.h"

namespace ulvox {
namespace {

// A screen reader the test turns on and off.
class TestScreenReader final : public AccessibleNavigation {
public:
    bool active() const override { return on; }
    bool on = false;
};

// Builds a row without going through the sources. The key is set by hand in the form "contact-"
// plus the identifier; the model matches rows by this key from one update to the next, and
// setExpanded and isExpanded take the same text.
ConversationRow row(const std::string& id, std::int64_t activity, const char* preview = "") {
    ConversationRow made;
    made.entry.device = Device{};
    made.entry.device->id = id;
    made.entry.rowKey = "contact-" + id;
    made.entry.name = QString::fromStdString(id);
    made.entry.activity = activity;
    made.preview = QString::fromUtf8(preview);
    return made;
}

std::vector<std::string> keysOf(const ConversationListModel& model) {
    std::vector<std::string> keys;
    for (std::size_t i = 0; i < model.size(); ++i) keys.push_back(model.at(i).entry.key());
    return keys;
}

TEST(ConversationListModelTest, AReorderMovesRowsAndKeepsAnExpandedRowExpanded) {
    ConversationListModel model;
    model.update({row("a", 3), row("b", 2), row("c", 1)});
    model.setExpanded(QStringLiteral("contact-c"), true);
    // A persistent index is adjusted by the model's move, insert and remove notices, as a view's
    // own indexes are. If update() reset the model, this index would become invalid and its row
    // would read -1.
    const QPersistentModelIndex followed(model.index(2));

    // The spies are created after the first update, so its inserts are not counted and each count
    // below belongs to the updates that follow.
    QSignalSpy resets(&model, &QAbstractItemModel::modelReset);
    QSignalSpy moves(&model, &QAbstractItemModel::rowsMoved);
    QSignalSpy inserts(&model, &QAbstractItemModel::rowsInserted);
    QSignalSpy removals(&model, &QAbstractItemModel::rowsRemoved);
    QSignalSpy changes(&model, &QAbstractItemModel::dataChanged);

    // A message from c: c moves to the top with a new preview.
    model.update({row("c", 9, "new"), row("a", 3), row("b", 2)});
    EXPECT_EQ(keysOf(model), (std::vector<std::string>{"contact-c", "contact-a", "contact-b"}));
    EXPECT_EQ(resets.count(), 0);
    EXPECT_EQ(moves.count(), 1);
    EXPECT_EQ(inserts.count(), 0);
    EXPECT_EQ(removals.count(), 0);
    // Both the activity and the preview of c changed, yet one notice covers them. Rows a and b
    // shifted by one place without a change of content and get none.
    EXPECT_EQ(changes.count(), 1) << "only the row whose content changed";
    EXPECT_EQ(followed.row(), 0) << "the view's delegate follows its row";
    EXPECT_TRUE(model.data(model.index(0), ConversationListModel::ExpandedRole).toBool());
    EXPECT_EQ(model.data(model.index(0), ConversationListModel::PreviewRole).toString(), QStringLiteral("new"));

    // One leaves, one arrives.
    model.update({row("d", 10), row("c", 9, "new"), row("b", 2)});
    // From c, a, b to d, c, b the update removes a and inserts d. Row c is in both lists, so its
    // expanded state carries over.
    EXPECT_EQ(keysOf(model), (std::vector<std::string>{"contact-d", "contact-c", "contact-b"}));
    EXPECT_EQ(resets.count(), 0);
    EXPECT_EQ(inserts.count(), 1);
    EXPECT_EQ(removals.count(), 1);
    EXPECT_TRUE(model.isExpanded("contact-c"));

    // A row that left forgets that it was expanded.
    model.update({row("d", 10)});
    // The update before this one dropped c together with its expanded state, so c comes back under
    // the same key as a collapsed row.
    model.update({row("d", 10), row("c", 1)});
    EXPECT_FALSE(model.isExpanded("contact-c"));
}

class ConversationListControllerTest : public test::AsyncTest {
protected:
    // The English texts are fixed here, so the string literals in the tests do not depend on the
    // locale of the machine.
    AppLocalizations texts = lookupAppLocalizations(LocaleCode::parse(u"en"));
};

TEST_F(ConversationListControllerTest, TheEmptyStateAndItsTexts) {
    ConversationDisplay display;
    display.restricted = true;
    ConversationListController list;
    // The source captures the display by reference and returns a copy at each call. Tests use this
    // pattern throughout: change the display, call rebuildNow(), then read the list, with no event
    // loop turn in between.
    list.attach([&display] { return display; }, texts);
    EXPECT_TRUE(list.emptyStateShown());
    EXPECT_EQ(list.emptyTitle(), QStringLiteral("Only contacts added in person"));
    EXPECT_TRUE(list.emptyButtonText().isEmpty()) << "the button is the people list's";

    display.restricted = false;
    display.requestCards = 1;
    list.rebuildNow();
    EXPECT_FALSE(list.emptyStateShown()) << "a request card keeps it away";

    // In people mode pending requests do not count.
    list.setPeopleMode(true);
    list.rebuildNow();
    // requestCards is still 1 here. It kept the empty state away in the conversation list, but in
    // people mode the same count has no effect.
    EXPECT_TRUE(list.emptyStateShown());
    EXPECT_EQ(list.emptyTitle(), QStringLiteral("No one nearby yet"));
    EXPECT_EQ(list.emptyButtonText(), QStringLiteral("New"));
}

TEST_F(ConversationListControllerTest, RowsCarryStatusPreviewAndUnreadCount) {
    ConversationDisplay display;
    Device ana;
    ana.id = "ana";
    ana.username = "Ana";
    display.sources.conversationDevices = {ana};
    display.statuses = {{"ana", DeviceStatus::online}};
    display.unreadCounts = {{"ana", 2}};
    display.restricted = true;
    ConversationListController list;
    const auto source = std::make_shared<test::HeldConversationSnapshot>(display);
    list.attach(source, texts);
    ASSERT_EQ(list.rows().size(), 1u);
    // The status map says online, but the display is restricted and Ana is not among the
    // authorized contacts, so that notice takes the place of her status. It gives way to "Online"
    // below once authorizedContacts names her.
    EXPECT_EQ(list.rows().at(0).statusText, QStringLiteral("Not added in person"));
    EXPECT_EQ(list.rows().at(0).unreadCount, 2);
    EXPECT_TRUE(list.rows().at(0).preview.isEmpty()) << "an empty preview leaves the status line";

    display.contactCards = {"ana"};
    display.sources.lastActivity = {{"ana", 86400000}};
    // This wording writes a time as its plain number of milliseconds, so the expected text is
    // "86400000" whatever the clock, time zone or locale of the machine.
    source->dates = std::make_shared<test::MillisecondWording>();
    list.rebuildNow();
    EXPECT_EQ(list.rows().at(0).preview, QStringLiteral("Contact details"));
    EXPECT_EQ(list.rows().at(0).timeText, QStringLiteral("86400000")) << "the verbose time of the last activity";
    EXPECT_FALSE(list.rows().at(0).verified);
    EXPECT_TRUE(list.rows().at(0).verifiedLabel.isEmpty());

    // Added in person: the status again; verified: the icon's label. The
    // row changes in place.
    QSignalSpy changes(list.model(), SIGNAL(dataChanged(QModelIndex,QModelIndex,QList<int>)));
    display.authorizedContacts = {"ana"};
    display.verified = {"ana"};
    list.rebuildNow();
    EXPECT_EQ(list.rows().at(0).statusText, QStringLiteral("Online"));
    EXPECT_TRUE(list.rows().at(0).verified);
    EXPECT_EQ(list.rows().at(0).verifiedLabel, QStringLiteral("Verified device"));
    EXPECT_EQ(changes.count(), 1);
    const QModelIndex first = list.rows().index(0);
    EXPECT_EQ(list.rows().data(first, list.rows().roleNames().key("verified")).toBool(), true);
}

// One stored text changes one row on the screen: the person's row moves to
// the head with its new preview and time, every other row stays as it was
// (no reset, insert or removal, no change notice for them), and a text for
// the person already at the head changes that row in place.
TEST_F(ConversationListControllerTest, AStoredTextMovesAndChangesItsOneRow) {
    ConversationDisplay display;
    for (const char* id : {"ana", "bo", "cy", "dee"}) {
        Device person;
        person.id = id;
        person.username = id;
        display.sources.conversationDevices.push_back(person);
        display.previews[id] = QStringLiteral("earlier");
    }
    // The activities 40, 30, 20 and 10 fix the starting order ana, bo, cy, dee. Raising cy to 50
    // later lifts it past ana, so it moves from row 2 to row 0.
    display.sources.lastActivity = {{"ana", 40}, {"bo", 30}, {"cy", 20}, {"dee", 10}};
    const auto source = std::make_shared<test::HeldConversationSnapshot>(display);
    source->dates = std::make_shared<test::MillisecondWording>();
    ConversationListController list;
    list.attach(source, texts);
    ConversationListModel& model = list.rows();
    ASSERT_EQ(keysOf(model), (std::vector<std::string>{"contact-ana", "contact-bo", "contact-cy", "contact-dee"}));

    QSignalSpy resets(&model, &QAbstractItemModel::modelReset);
    QSignalSpy moves(&model, &QAbstractItemModel::rowsMoved);
    QSignalSpy inserts(&model, &QAbstractItemModel::rowsInserted);
    QSignalSpy removals(&model, &QAbstractItemModel::rowsRemoved);
    QSignalSpy changes(&model, &QAbstractItemModel::dataChanged);

    display.sources.lastActivity["cy"] = 50;
    display.previews["cy"] = QStringLiteral("new from cy");
    list.rebuildNow();
    EXPECT_EQ(keysOf(model), (std::vector<std::string>{"contact-cy", "contact-ana", "contact-bo", "contact-dee"}));
    EXPECT_EQ(resets.count(), 0);
    EXPECT_EQ(inserts.count(), 0);
    EXPECT_EQ(removals.count(), 0);
    EXPECT_EQ(moves.count(), 1);
    ASSERT_EQ(changes.count(), 1);
    // The change is reported at row 0, the place cy has after its move. A notice for its old row 2
    // would make the view refresh bo, who stands there by then.
    EXPECT_EQ(changes.at(0).at(0).value<QModelIndex>().row(), 0);
    EXPECT_EQ(model.at(0).preview, QStringLiteral("new from cy"));
    EXPECT_EQ(model.at(0).timeText, QStringLiteral("50"));

    // At 60 cy is still the most recent, so the order stays the same. The new time and the unread
    // count must reach the view as one more change without a move.
    display.sources.lastActivity["cy"] = 60;
    display.unreadCounts["cy"] = 1;
    list.rebuildNow();
    EXPECT_EQ(moves.count(), 1) << "the head stays where it is";
    ASSERT_EQ(changes.count(), 2);
    EXPECT_EQ(changes.at(1).at(0).value<QModelIndex>().row(), 0);
    EXPECT_EQ(model.at(0).unreadCount, 1);
    EXPECT_EQ(model.at(0).timeText, QStringLiteral("60"));

    // Nothing changed: nothing reaches the view.
    list.rebuildNow();
    EXPECT_EQ(moves.count(), 1);
    EXPECT_EQ(changes.count(), 2);
}

// One identity-change card per person with a notice, in list order: the
// same card while the notice stays, a new one for a new notice, none once
// the notice goes, none in people mode; a card keeps the empty state away
// and is told when its tab is inactive.
TEST_F(ConversationListControllerTest, IdentityChangeCardsFollowTheNoticesOfTheListedPeople) {
    Device ana;
    ana.id = "ana";
    ana.username = "Ana";
    Device bo;
    bo.id = "bo";
    bo.username = "Bo";
    ConversationDisplay display;
    display.sources.conversationDevices = {ana, bo};
    display.sources.lastActivity = {{"bo", 2}, {"ana", 1}};
    // Only the addresses of these integers matter: the notice is a pointer, and the list tells one
    // notice from another by it. The values are never read.
    int anaNotice = 0;
    int boNotice = 0;
    std::map<std::string, IdentityNoticeState> notices{{"ana", {&anaNotice, "Ana", false, false}},
                                                      {"bo", {&boNotice, "Bo", true, false}}};
    // An empty result means that this person has no notice and so gets no card. The map is
    // captured by reference, so the tests can replace or erase a notice between builds.
    display.identityNotice = [&notices](const std::string& id) -> std::optional<IdentityNoticeState> {
        const auto found = notices.find(id);
        if (found == notices.end()) return std::nullopt;
        return found->second;
    };
    std::vector<std::string> made;
    ConversationListController list;
    // Each call records the person, so the list made shows when cards were really built. A build
    // that keeps its cards must not add to it.
    list.setNoticeCardFactory([this, &made](const std::string& id, const std::string& name) {
        made.push_back(id);
        return std::make_unique<ContactIdentityChangeCardController>(IdentityChangeCardPorts{}, texts, name);
    });
    list.attach([&display] { return display; }, texts);
    // Pairs each person with the card's object address. Equal results from two builds therefore
    // mean the very same card objects, not just cards with the same content.
    const auto cards = [&list] {
        std::vector<std::pair<std::string, QObject*>> shown;
        for (const QVariant& item : list.contactNotices()) {
            const QVariantMap card = item.toMap();
            shown.emplace_back(card.value(QStringLiteral("personId")).toString().toStdString(),
                               card.value(QStringLiteral("controller")).value<QObject*>());
        }
        return shown;
    };
    const auto first = cards();
    ASSERT_EQ(first.size(), 2u);
    EXPECT_EQ(first[0].first, "bo") << "the list's order: the most recent first";
    EXPECT_EQ(first[1].first, "ana");
    const auto* boCard = qobject_cast<ContactIdentityChangeCardController*>(first[0].second);
    ASSERT_NE(boCard, nullptr);
    EXPECT_EQ(boCard->text(), texts.waitingForConversationConsent(QString::fromStdString(isolatedNickname("Bo"))));
    EXPECT_TRUE(boCard->buttonEnabled());

    list.rebuildNow();
    EXPECT_EQ(cards(), first) << "the same notices keep their cards";

    int anaSecond = 0;
    // A different address means a different notice for Ana, so her card is replaced although name
    // and flags are the same. Erasing Bo's notice takes his card away without a call to the
    // factory, which leaves bo, ana, ana in made.
    notices["ana"].notice = &anaSecond;
    notices.erase("bo");
    list.rebuildNow();
    ASSERT_EQ(cards().size(), 1u);
    EXPECT_EQ(cards()[0].first, "ana");
    EXPECT_EQ(made, (std::vector<std::string>{"bo", "ana", "ana"})) << "a new notice, a new card";

    // A card alone keeps the empty state away.
    display.sources.conversationDevices = {ana};
    list.rebuildNow();
    EXPECT_FALSE(list.emptyStateShown());
    list.setActive(false);
    // The card learns of the inactive tab through this build. It stays in the list and only its
    // button is disabled.
    list.rebuildNow();
    const auto* anaCard = qobject_cast<ContactIdentityChangeCardController*>(cards()[0].second);
    ASSERT_NE(anaCard, nullptr);
    EXPECT_FALSE(anaCard->buttonEnabled()) << "an inactive tab's card does not accept";

    list.setPeopleMode(true);
    list.rebuildNow();
    EXPECT_TRUE(cards().empty()) << "the people list shows no notices";
}

// An introduction shows only when its presenter is a known contact; its
// request answers through the port with a check that holds while the card
// shows on an active tab, and an accepted answer says that the other
// person is asked next; a refusal says nothing.
TEST_F(ConversationListControllerTest, IntroductionsByAKnownContactAreCardsThatAnswerOnce) {
    ConversationDisplay display;
    // The third value is the person who presents the introduction and is looked up in
    // contactNames. "bo" is found there and supplies the name "Bo" for the card; "stranger" is
    // not, so the second request yields no card.
    display.introductionRequests = {{"Ana", std::string("from the market"), "bo", "uid-1"},
                                    {"Cy", std::nullopt, "stranger", "uid-2"}};
    display.contactNames = {{"bo", "Bo"}};
    std::vector<std::string> answers;
    int waiting = 0;
    ConversationListController list;
    ConversationListController::IntroductionPorts ports;
    // The check is called while the answer is being handled, and its result goes into the recorded
    // text. "current" there proves that the card was still shown on an active tab at that moment.
    ports.answer = [&answers](std::string uid, bool accept, std::function<bool()> current) -> QCoro::Task<void> {
        answers.push_back(uid + (accept ? " accept" : " reject") + (current() ? " current" : " stale"));
        co_return;
    };
    ports.waiting = [&waiting] { ++waiting; };
    list.setIntroductionPorts(ports);
    list.attach([&display] { return display; }, texts);
    ASSERT_EQ(list.introductions().size(), 1);
    const QVariantMap card = list.introductions().front().toMap();
    EXPECT_EQ(card.value(QStringLiteral("uid")).toString(), QStringLiteral("uid-1"));
    EXPECT_EQ(card.value(QStringLiteral("introducer")).toString(), QStringLiteral("Bo"));
    EXPECT_EQ(card.value(QStringLiteral("note")).toString(), QStringLiteral("from the market"));
    EXPECT_FALSE(list.emptyStateShown()) << "an introduction keeps the empty state away";
    auto* request = qobject_cast<PeerConnectionRequest*>(card.value(QStringLiteral("request")).value<QObject*>());
    ASSERT_NE(request, nullptr);
    // The request must outlive a rebuild as the same object, because the interface holds a pointer
    // to it and a replaced one would lose the state of an answer under way.
    list.rebuildNow();
    EXPECT_EQ(list.introductions().front().toMap().value(QStringLiteral("request")).value<QObject*>(), request)
        << "the same introduction keeps its request";

    run(request->reject());
    EXPECT_EQ(waiting, 0) << "a refusal shows nothing";
    run(request->accept());
    // The count was still 0 after the refusal, so this one call to waiting comes from the accepted
    // answer. Both answers carry the uid of the shown card, uid-1, and the hidden request uid-2 is
    // never answered.
    EXPECT_EQ(waiting, 1);
    EXPECT_EQ(answers, (std::vector<std::string>{"uid-1 reject current", "uid-1 accept current"}));

    display.introductionRequests.clear();
    list.rebuildNow();
    EXPECT_TRUE(list.introductions().isEmpty());
    EXPECT_TRUE(list.emptyStateShown());
}

TEST_F(ConversationListControllerTest, ALateRenewalChangeAfterTheTabWentInactiveIsDropped) {
    ConversationDisplay display;
    ConversationListController list;
    list.attach([&display] { return display; }, texts);
    ContactRenewalScene& scene = *list.scene();

    // Captured while shown; the cancellation lands after the tab went away.
    auto feedback = scene.captureContactRenewalFeedback("ana");
    EXPECT_TRUE(feedback.current());
    // Going inactive ends the captured feedback at once, without a turn of the loop. The
    // cancellation reported afterwards is dropped even though its own check returns true.
    list.setActive(false);
    EXPECT_FALSE(feedback.current());
    feedback.onCancelled([] { return true; });
    settle();
    EXPECT_TRUE(scene.cancelledContactRenewalPeople().empty());

    // Captured again while active, it is recorded a turn later, not at once.
    list.setActive(true);
    // Feedback belongs to the stretch of activity in which it was captured, so a new capture is
    // taken after the tab is active again. Its record is still missing right after onCancelled and
    // appears once the loop has turned.
    auto again = scene.captureContactRenewalFeedback("ana");
    again.onCancelled([] { return true; });
    EXPECT_TRUE(scene.cancelledContactRenewalPeople().empty());
    settle();
    EXPECT_EQ(scene.cancelledContactRenewalPeople(), std::vector<std::string>{"ana"});
    auto card = scene.cancelledContactRenewal("ana");
    ASSERT_TRUE(card.has_value());
    EXPECT_TRUE(card->current());
    // Dismissing removes the record itself, so the card's check turns false and the person leaves
    // the list of cancelled renewals at the same time.
    card->dismiss();
    EXPECT_FALSE(card->current());
    EXPECT_TRUE(scene.cancelledContactRenewalPeople().empty());
}

// A list that shows one person, Ana.
ConversationDisplay listingAna() {
    ConversationDisplay display;
    Device ana;
    ana.id = "ana";
    ana.username = "Ana";
    display.sources.conversationDevices = {ana};
    return display;
}

// A renewal the other person cancelled is a card under that person while
// its record holds: the same card across builds, none for a person the
// list does not show, none beside a confirmation, none in people mode.
TEST_F(ConversationListControllerTest, ACancelledRenewalIsACardUnderItsPersonWhileItsRecordHolds) {
    ConversationDisplay display = listingAna();
    ConversationListController list;
    // The spy is in place before attach so that it sees the notices of the first builds too. The
    // test later compares the count with an earlier reading, because the number of builds up to
    // that point is of no interest.
    QSignalSpy noticesChanged(&list, &ConversationListController::contactNoticesChanged);
    list.attach([&display] { return display; }, texts);
    ContactRenewalScene& scene = *list.scene();
    bool holds = true;
    // The record keeps this check and asks it again later. Because holds is captured by reference,
    // the test can end Ana's record further down without touching the scene. Bo's record has a
    // check that stays true, so his missing card is due to the list alone.
    scene.captureContactRenewalFeedback("ana").onCancelled([&holds] { return holds; });
    scene.captureContactRenewalFeedback("bo").onCancelled([] { return true; });
    settle();
    list.rebuildNow();
    ASSERT_EQ(list.renewalCancelledCards().size(), 1) << "bo is not in the list";
    const QVariantMap card = list.renewalCancelledCards().front().toMap();
    EXPECT_EQ(card.value(QStringLiteral("personId")).toString(), QStringLiteral("ana"));
    QObject* shown = card.value(QStringLiteral("controller")).value<QObject*>();
    ASSERT_NE(shown, nullptr);
    EXPECT_EQ(shown->property("text").toString(), texts.contactRenewalCancelled());
    EXPECT_FALSE(list.emptyStateShown());
    const qsizetype changes = noticesChanged.count();

    list.rebuildNow();
    ASSERT_EQ(list.renewalCancelledCards().size(), 1);
    EXPECT_EQ(list.renewalCancelledCards().front().toMap().value(QStringLiteral("controller")).value<QObject*>(), shown);
    EXPECT_EQ(noticesChanged.count(), changes) << "the same record again changed the cards";

    // The last value ties the confirmation to Ana although its first value is an alias. The
    // renewal card hides behind the confirmation while its record stays, which the card's return
    // further down proves.
    display.contactConfirmations = {{"ana-alias", "Ana", "ana"}};
    list.rebuildNow();
    EXPECT_TRUE(list.renewalCancelledCards().isEmpty()) << "a person awaiting confirmation has only that card";
    display.contactConfirmations.clear();
    list.setPeopleMode(true);
    list.rebuildNow();
    EXPECT_TRUE(list.renewalCancelledCards().isEmpty());
    list.setPeopleMode(false);
    list.rebuildNow();
    // The card is back without a new cancellation, so neither the confirmation nor people mode had
    // discarded the record. They only kept it from being shown.
    EXPECT_EQ(list.renewalCancelledCards().size(), 1);

    // The record no longer holds: the card goes.
    holds = false;
    list.rebuildNow();
    EXPECT_TRUE(list.renewalCancelledCards().isEmpty());
}

// The card's one button follows the retry the transport offers at each
// build: "Around me" (the area tab) while the person is out of reach,
// "Retry" once the person is back, on the same card; a retry that went out
// takes the card away.
TEST_F(ConversationListControllerTest, ACancelledRenewalOffersItsRetryOnceThePersonIsBackWithinReach) {
    ConversationDisplay display = listingAna();
    ConversationListController list;
    bool reachable = false;
    std::vector<std::string> retried;
    int areaShown = 0;
    // The transport offers a retry while the person is within reach.
    class Renewal final : public ConversationRenewalPort {
    public:
        Renewal(bool& reachable, std::vector<std::string>& retried, int& areaShown)
            : m_reachable(reachable), m_retried(retried), m_areaShown(areaShown) {}
        // An empty function means that no retry is possible now, and the card then offers the area
        // tab. The list asks again at each build, so a change of reachable takes effect with the
        // next rebuildNow().
        std::function<QCoro::Task<bool>()> retry(const std::string& personId) override {
            if (!m_reachable) return {};
            // The identifier is copied because the returned function is called after this call has
            // ended, when the reference parameter may no longer be valid. The vector belongs to
            // the test and outlives the card.
            return [&retried = m_retried, personId]() -> QCoro::Task<bool> {
                retried.push_back(personId);
                co_return true;
            };
        }
        void openPeople() override { ++m_areaShown; }

    private:
        // References and not copies, so the port sees the test's current value of reachable and
        // writes its calls where the test can read them.
        bool& m_reachable;
        std::vector<std::string>& m_retried;
        int& m_areaShown;
    };
    list.setRenewalPort(std::make_shared<Renewal>(reachable, retried, areaShown));
    list.attach([&display] { return display; }, texts);
    ContactRenewalScene& scene = *list.scene();
    scene.captureContactRenewalFeedback("ana").onCancelled([] { return true; });
    settle();
    list.rebuildNow();
    // Gives null unless exactly one card is shown, so comparing the result with an earlier pointer
    // checks the number of cards and the identity of the card in one step.
    const auto shownCard = [&list]() -> QObject* {
        if (list.renewalCancelledCards().size() != 1) return nullptr;
        return list.renewalCancelledCards().front().toMap().value(QStringLiteral("controller")).value<QObject*>();
    };
    QObject* shown = shownCard();
    ASSERT_NE(shown, nullptr);
    EXPECT_EQ(shown->property("buttonText").toString(), texts.areaTitle()) << "nobody to retry with yet";

    reachable = true;
    list.rebuildNow();
    ASSERT_EQ(shownCard(), shown) << "the person coming back keeps the card";
    EXPECT_EQ(shown->property("buttonText").toString(), texts.retryAction());
    reachable = false;
    list.rebuildNow();
    EXPECT_EQ(shown->property("buttonText").toString(), texts.areaTitle()) << "the person left again";
    // The slot is called by name, as the interface would do it, since the card is known here only
    // as a QObject. No retry is offered at this point, so the press opens the area tab and retried
    // stays empty.
    QMetaObject::invokeMethod(shown, "press");
    settle();
    EXPECT_EQ(areaShown, 1);
    EXPECT_TRUE(retried.empty());
    list.rebuildNow();
    EXPECT_EQ(shownCard(), nullptr) << "going to the area tab dismissed the card";

    // Pressing the button dismissed the first record, so the second half needs a new cancellation.
    // Coming within reach again would not bring the old card back.
    scene.captureContactRenewalFeedback("ana").onCancelled([] { return true; });
    settle();
    reachable = true;
    list.rebuildNow();
    shown = shownCard();
    ASSERT_NE(shown, nullptr);
    EXPECT_EQ(shown->property("buttonText").toString(), texts.retryAction());
    QMetaObject::invokeMethod(shown, "press");
    settle();
    // The port's task returned true, which counts as a retry that went out: it ran once for Ana,
    // the area tab was not opened again, and the next build shows no card.
    EXPECT_EQ(retried, std::vector<std::string>{"ana"});
    EXPECT_EQ(areaShown, 1) << "a retry that went out stays here";
    list.rebuildNow();
    EXPECT_EQ(shownCard(), nullptr) << "the retry that went out took the card away";
}

TEST_F(ConversationListControllerTest, ARecordWhoseCheckNoLongerHoldsIsDroppedAtTheNextBuild) {
    ConversationDisplay display;
    ConversationListController list;
    list.attach([&display] { return display; }, texts);
    ContactRenewalScene& scene = *list.scene();
    bool holds = true;
    scene.captureContactRenewalFeedback("bo").onCancelled([&holds] { return holds; });
    settle();
    holds = false;
    // No build runs between the change of holds and this line. The lookup asks the record's check
    // itself, so a record that no longer holds cannot be handed out even before the list is
    // rebuilt.
    EXPECT_FALSE(scene.cancelledContactRenewal("bo").has_value());
    EXPECT_TRUE(scene.cancelledContactRenewalPeople().empty());
}

TEST_F(ConversationListControllerTest, ATapOnAPersonRunsOnceThroughTheOpeningPorts) {
    ConversationDisplay display = listingAna();
    ConversationListController list;
    list.attach([&display] { return display; }, texts);
    SharedResult<bool> history;
    std::vector<std::string> seen;
    PersonOpeningPorts ports;
    // The answer is held back until the test completes it, which keeps the first opening pending
    // while the second tap arrives. The result is copied into the coroutine before the wait.
    ports.hasConversationHistory = [&history](std::string) -> QCoro::Task<bool> {
        const SharedResult<bool> waiting = history;
        co_return co_await waiting;
    };
    ports.openConversation = [&seen](const Device&) { seen.push_back("chat"); };
    ports.requestConnection = [&seen](const Device&) { seen.push_back("request"); };
    ports.reportUnreachable = [&seen](const Device& device) { seen.push_back("unreachable " + device.id); };
    list.setOpeningPorts(ports);
    // The second tap falls into the wait of the first and is ignored. "nobody" is not a listed
    // person and starts nothing. Once the history answers false, Ana, who has no status in this
    // display, is reported as unreachable, and neither the chat nor a request is opened.
    list.openPerson(QStringLiteral("ana"));
    list.openPerson(QStringLiteral("ana"));
    list.openPerson(QStringLiteral("nobody"));
    history.complete(false);
    settle();
    EXPECT_EQ(seen, std::vector<std::string>{"unreachable ana"}) << "offline without history, once";
}

TEST_F(ConversationListControllerTest, RoomRowsKeepTheEmptyStateAwayFollowTheServiceAndOpenOnlyListedRooms) {
    ConversationDisplay display;
    ConversationListController list;
    auto rooms = std::make_shared<test::MemoryPrivateRoomService>("account");
    rooms->addRoom("room-b", "Birches", true);
    rooms->addRoom("room-a", "Alder camp", false);
    // The port returns this pointer and not rooms itself. Setting it to null later makes the
    // service disappear for the list, while the object stays alive in rooms.
    std::shared_ptr<PrivateRoomService> current = rooms;
    std::vector<std::string> opened;
    ConversationListController::RoomPorts ports;
    ports.service = [&current] { return current; };
    ports.open = [&opened](std::string key) { opened.push_back(std::move(key)); };
    list.setRoomPorts(ports);
    list.attach([&display] { return display; }, texts);
    // The turn lets work started by attach finish, so the build that follows already finds the
    // rooms.
    settle();
    list.rebuildNow();
    ASSERT_NE(list.roomList(), nullptr);
    ASSERT_EQ(list.roomList()->shown().size(), 2u);
    EXPECT_EQ(list.roomList()->shown().front().key, "room-a") << "in key order";
    EXPECT_FALSE(list.emptyStateShown()) << "rooms stand in for the empty state";
    EXPECT_TRUE(list.roomsShown());

    // The search filters the rooms by name; with none left, the empty state.
    list.setSearch(QStringLiteral("birch"));
    // The lower case "birch" matches "Birches", and the rows follow setSearch without a rebuild.
    // "pine" matches neither room, so nothing is left to stand in for the empty state.
    ASSERT_EQ(list.roomList()->shown().size(), 1u);
    list.setSearch(QStringLiteral("pine"));
    EXPECT_TRUE(list.emptyStateShown());
    // The search has to be cleared before the taps below, since with "pine" still set no room
    // would be listed and room-b could not open.
    list.setSearch(QString());

    list.openRoom(QStringLiteral("room-b"));
    list.openRoom(QStringLiteral("room-unknown"));
    EXPECT_EQ(opened, std::vector<std::string>{"room-b"}) << "only a listed room opens";

    // A change on the service's stream reaches the rows.
    rooms->addRoom("room-c", "Cedar", true);
    rooms->announce("room-c");
    settle();
    EXPECT_EQ(list.roomList()->shown().size(), 3u);

    // People mode shows no rooms; nor does the list once the service is gone.
    list.setPeopleMode(true);
    list.rebuildNow();
    EXPECT_EQ(list.roomList(), nullptr);
    list.setPeopleMode(false);
    current = nullptr;
    list.rebuildNow();
    EXPECT_EQ(list.roomList(), nullptr);
    EXPECT_TRUE(list.emptyStateShown());
    settle();
}

TEST_F(ConversationListControllerTest, LeavingThePeopleSectionResetsTheRadarChoice) {
    ConversationDisplay display;
    display.supportsRadar = true;
    ConversationListController list;
    list.setPeopleMode(true);
    list.attach([&display] { return display; }, texts);
    EXPECT_TRUE(list.radarOffered());
    list.setRadarChosen(true);
    EXPECT_TRUE(list.radarShown());
    // Going inactive drops the choice and coming back does not restore it. The display supports
    // the radar throughout, so what changed is the choice and not the offer.
    list.setActive(false);
    list.setActive(true);
    settle();
    EXPECT_FALSE(list.radarShown()) << "coming back shows the list";

    TestScreenReader reader;
    reader.on = true;
    // An active screen reader withdraws the offer itself, not just the choice, although people
    // mode, the active list and the transport's support are all still given.
    list.setAccessibleNavigation(&reader);
    list.rebuildNow();
    EXPECT_FALSE(list.radarOffered()) << "not offered to a screen reader";
}

// The List/Radar choice against the session's accessibility status on a
// bus of the test's own: offered in people mode, while the list is active
// and the transport supports the radar, unless a screen reader drives the
// interface; a launcher without the property, or none, is no screen reader.
TEST_F(ConversationListControllerTest, TheRadarChoiceIsOfferedUnlessAScreenReaderDrivesTheInterface) {
    enum class Reader { on, off, absent };
    for (const Reader reader : {Reader::on, Reader::off, Reader::absent}) {
        SCOPED_TRACE(reader == Reader::on ? "screen reader on" : reader == Reader::off ? "screen reader off"
                                                                                       : "no accessibility status");
        // Each state gets its own bus, so a launcher published in one round cannot answer in the
        // next and the tests do not depend on the accessibility settings of the machine.
        test::PrivateBusDaemon daemon;
        ASSERT_FALSE(daemon.address().isEmpty()) << "dbus-daemon did not start";
        test::ScreenReaderBusFake launcher(daemon.address());
        launcher.value = QVariant(reader == Reader::on);
        // In the absent case the fake stays unpublished and nobody on the bus provides the status.
        // The wait below must still end, so a failed query counts as an answer and is then read as
        // no screen reader.
        if (reader != Reader::absent) ASSERT_TRUE(launcher.publish());
        ScreenReaderStatus status(daemon.connect(QStringLiteral("ulvox-list-a11y")));
        ASSERT_TRUE(test::spinBusUntil([&] { return status.answers() >= 1; }));
        for (const bool peopleMode : {false, true}) {
            for (const bool active : {false, true}) {
                for (const bool supports : {false, true}) {
                    SCOPED_TRACE(testing::Message() << "peopleMode " << peopleMode << ", active " << active
                                                    << ", supportsPeopleRadar " << supports);
                    ConversationDisplay display;
                    display.supportsRadar = supports;
                    ConversationListController list;
                    list.setPeopleMode(peopleMode);
                    list.setActive(active);
                    // The status is set before attach, so the very first build can already take it
                    // into account and no later rebuild is needed for the checks.
                    list.setAccessibleNavigation(&status);
                    list.attach([&display] { return display; }, texts);
                    // The loops give 24 combinations, and in two of them the radar is offered: all
                    // three flags true with the reader off, and the same flags with no status at
                    // all.
                    const bool offered = peopleMode && active && supports && reader != Reader::on;
                    EXPECT_EQ(list.radarOffered(), offered);
                    // The choice is made even where the radar is not offered. It must have no
                    // effect there, which is why radarShown() is compared with the same value as
                    // the offer.
                    list.setRadarChosen(true);
                    EXPECT_EQ(list.radarShown(), offered);
                }
            }
        }
    }
}

TEST_F(ConversationListControllerTest, AScreenReaderStartingHidesTheRadarAndStoppingOffersTheListAgain) {
    test::PrivateBusDaemon daemon;
    ASSERT_FALSE(daemon.address().isEmpty()) << "dbus-daemon did not start";
    test::ScreenReaderBusFake launcher(daemon.address());
    ASSERT_TRUE(launcher.publish());
    ScreenReaderStatus status(daemon.connect(QStringLiteral("ulvox-list-a11y")));
    ASSERT_TRUE(test::spinBusUntil([&] { return status.answers() >= 1; }));
    ConversationDisplay display;
    display.supportsRadar = true;
    ConversationListController list;
    list.setPeopleMode(true);
    list.setAccessibleNavigation(&status);
    list.attach([&display] { return display; }, texts);
    list.setRadarChosen(true);
    ASSERT_TRUE(list.radarShown());

    // Nothing else changes: the status alone builds the list again.
    launcher.announce(true);
    // The change travels over the bus and arrives later, so the test turns the loop until it
    // shows. No rebuildNow() is called, because the list has to react to the status on its own.
    ASSERT_TRUE(test::spinBusUntil([&] { return !list.radarOffered(); })) << "Orca starting";
    EXPECT_FALSE(list.radarChosen()) << "the choice is reset";
    launcher.announce(false);
    ASSERT_TRUE(test::spinBusUntil([&] { return list.radarOffered(); })) << "Orca stopping";
    // The offer is back but the choice was reset when the reader started. Someone who stops the
    // reader therefore sees the list and has to choose the radar again.
    EXPECT_FALSE(list.radarShown()) << "the list, until the radar is chosen again";
}

namespace {

// Keeps the order of the menu, so a comparison with the expected list checks the position of each
// entry as well as its presence.
QStringList menuValues(const ConversationRow& row) {
    QStringList values;
    for (const QVariant& item : row.menu) values << item.toMap().value(QStringLiteral("value")).toString();
    return values;
}

}  // namespace

class PersonMenuTest : public ConversationListControllerTest {
protected:
    // The two people differ in what the menus depend on. Ana is online and trusted, with an age
    // and a gender; Bo is merely nearby and has none of these. Both are among the displayed and
    // the discovered for people mode, and among the conversation devices for the switch back to
    // the conversation list.
    PersonMenuTest() {
        Device ana;
        ana.id = "ana";
        ana.username = "Ana";
        ana.age = 31;
        ana.gender = Gender::female;
        Device bo;
        bo.id = "bo";
        bo.username = "Bo";
        display.sources.displayed = {ana, bo};
        display.sources.discovered = {ana, bo};
        display.sources.conversationDevices = {ana, bo};
        display.statuses = {{"ana", DeviceStatus::online}, {"bo", DeviceStatus::nearby}};
        display.trusted = {"ana"};
        list.setPeopleMode(true);
    }

    // The ports that the tests share. Profile, report and contact reset are left unset, and a test
    // that needs one adds it to its copy. The closures read the fixture's members when they are
    // called, so a test can replace answer or gate after the ports were handed over.
    PersonMenuPorts ports() {
        PersonMenuPorts made;
        // Title, message and button label are joined with "|" into one text, so a single
        // comparison covers the whole question. The strings are taken by value because the
        // coroutine suspends and must own them until it resumes.
        made.confirm = [this](QString title, QString message, QString confirm) -> QCoro::Task<bool> {
            asked.push_back((title + u'|' + message + u'|' + confirm).toStdString());
            const SharedResult<bool> waiting = answer;
            co_return co_await waiting;
        };
        // The call is recorded first and then waits for the gate. This keeps the action running
        // long enough for a second choice to meet it.
        made.disconnect = [this](std::string id) -> QCoro::Task<void> {
            done.push_back("disconnect " + id);
            const SharedResult<void> waiting = gate;
            co_await waiting;
        };
        made.clearHistory = [this](std::string id) -> QCoro::Task<void> {
            // Recorded before the throw, so a failed attempt leaves "clear ana" in the list,
            // followed by the failure report.
            done.push_back("clear " + id);
            if (failing) throw std::runtime_error("disk gone");
            co_return;
        };
        made.block = [this](std::string id) -> QCoro::Task<void> {
            done.push_back("block " + id);
            co_return;
        };
        // This selects the wording of the block question. Ana has a known identity and gets the
        // short form; for Bo the question adds that the anonymous profile may appear again.
        made.hasKnownIdentity = [](const std::string& id) { return id == "ana"; };
        made.reportFailure = [this](const QString& title) { done.push_back("failed " + title.toStdString()); };
        return made;
    }

    ConversationDisplay display;
    ConversationListController list;
    SharedResult<bool> answer;
    SharedResult<void> gate;
    std::vector<std::string> asked;
    std::vector<std::string> done;
    bool failing = false;
};

TEST_F(PersonMenuTest, PeopleRowsCarryGenderAgeAndTheEntriesThatCanAct) {
    list.setMenuPorts(ports());
    PersonOpeningPorts opening;
    // These bodies are empty because no entry is chosen in this test. The ports are set so that
    // chat and connect have something to act through.
    opening.openConversation = [](const Device&) {};
    opening.requestConnection = [](const Device&) {};
    list.setOpeningPorts(opening);
    list.attach([this] { return display; }, texts);
    ASSERT_EQ(list.rows().size(), 2u);
    const ConversationRow& ana = list.rows().at(0);
    EXPECT_EQ(ana.gender, QStringLiteral("female"));
    EXPECT_EQ(ana.ageText, QStringLiteral("31 years old"));
    // Ana is trusted in this display too, but the untrust entry is missing here because no
    // resetContact port is set. An entry needs both a fitting state and a port that carries it
    // out.
    EXPECT_EQ(menuValues(ana), (QStringList{QStringLiteral("disconnect"), QStringLiteral("chat"),
                                            QStringLiteral("remove_messages"), QStringLiteral("block")}))
        << "online: disconnect and chat, never connect";
    EXPECT_EQ(ana.menu.at(1).toMap().value(QStringLiteral("label")).toString(), QStringLiteral("Chat"));
    const ConversationRow& bo = list.rows().at(1);
    EXPECT_TRUE(bo.gender.isEmpty()) << "unspecified shows no icon";
    EXPECT_TRUE(bo.ageText.isEmpty()) << "no age when it is 0";
    EXPECT_EQ(menuValues(bo),
              (QStringList{QStringLiteral("connect"), QStringLiteral("remove_messages"), QStringLiteral("block")}));

    // In the conversation list the rows carry no menu.
    list.setPeopleMode(false);
    list.rebuildNow();
    EXPECT_TRUE(list.rows().at(0).menu.isEmpty());
    EXPECT_TRUE(list.rows().at(0).ageText.isEmpty());
}

TEST_F(PersonMenuTest, ResetPairingWithConsentAndUntrustForATrustedPeerRunTheContactReset) {
    display.consented = {"ana"};
    PersonMenuPorts withReset = ports();
    // One port serves both entries, and the flag tells them apart: false for resetting the
    // pairing, true for taking back the trust. The recorded word shows which of them was passed.
    withReset.resetContact = [this](std::string id, bool untrust) -> QCoro::Task<void> {
        done.push_back((untrust ? "untrust " : "reset ") + id);
        co_return;
    };
    list.setMenuPorts(withReset);
    PersonOpeningPorts opening;
    opening.openConversation = [](const Device&) {};
    opening.requestConnection = [](const Device&) {};
    list.setOpeningPorts(opening);
    list.attach([this] { return display; }, texts);
    const ConversationRow& ana = list.rows().at(0);
    EXPECT_EQ(menuValues(ana), (QStringList{QStringLiteral("reset_pairing"), QStringLiteral("disconnect"),
                                            QStringLiteral("chat"), QStringLiteral("remove_messages"),
                                            QStringLiteral("untrust"), QStringLiteral("block")}));
    EXPECT_EQ(ana.menu.at(0).toMap().value(QStringLiteral("label")).toString(), QStringLiteral("Reset pairing"));
    EXPECT_EQ(ana.menu.at(4).toMap().value(QStringLiteral("label")).toString(), QStringLiteral("Untrust"));
    // Bo: neither consent nor trust, so neither entry.
    EXPECT_EQ(menuValues(list.rows().at(1)),
              (QStringList{QStringLiteral("connect"), QStringLiteral("remove_messages"), QStringLiteral("block")}));

    for (const char* value : {"reset_pairing", "untrust"}) {
        // Each choice is settled before the next one, because a choice made while another is still
        // running is ignored and the second entry would then go unrecorded.
        list.choosePersonAction(QStringLiteral("ana"), QString::fromLatin1(value));
        settle();
    }
    // Not offered to Bo: a stale choice does nothing.
    list.choosePersonAction(QStringLiteral("bo"), QStringLiteral("untrust"));
    settle();
    EXPECT_EQ(done, (std::vector<std::string>{"reset ana", "untrust ana"}));
    EXPECT_TRUE(asked.empty()) << "the contact reset asks in its own dialog";
    EXPECT_FALSE(list.personActionBusy());
}

TEST_F(PersonMenuTest, ViewProfileLeadsTheMenuWhileTheProfileMayBeOpened) {
    PersonMenuPorts withProfile = ports();
    withProfile.profileAvailable = [](const std::string& id) { return id == "ana"; };
    withProfile.openProfile = [this](const Device& person) { done.push_back("profile " + person.id); };
    list.setMenuPorts(withProfile);
    PersonOpeningPorts opening;
    opening.openConversation = [](const Device&) {};
    opening.requestConnection = [](const Device&) {};
    list.setOpeningPorts(opening);
    list.attach([this] { return display; }, texts);
    const ConversationRow& ana = list.rows().at(0);
    EXPECT_EQ(menuValues(ana), (QStringList{QStringLiteral("profile"), QStringLiteral("disconnect"),
                                            QStringLiteral("chat"), QStringLiteral("remove_messages"),
                                            QStringLiteral("block")}));
    EXPECT_EQ(ana.menu.at(0).toMap().value(QStringLiteral("label")).toString(), QStringLiteral("View profile"));
    // Bo's profile may not be opened: no entry, and a stale choice does nothing.
    EXPECT_FALSE(menuValues(list.rows().at(1)).contains(QStringLiteral("profile")));
    // Bo's choice comes first and no turn separates it from Ana's. An entry that is not offered
    // must therefore not leave the controller busy, or Ana's choice would be dropped.
    list.choosePersonAction(QStringLiteral("bo"), QStringLiteral("profile"));
    list.choosePersonAction(QStringLiteral("ana"), QStringLiteral("profile"));
    settle();
    EXPECT_EQ(done, (std::vector<std::string>{"profile ana"}));
}

TEST_F(PersonMenuTest, ReportFollowsViewProfileWhileTheGraphCanReport) {
    PersonMenuPorts withReport = ports();
    withReport.report = [this](const Device& person) -> QCoro::Task<void> {
        done.push_back("report " + person.id);
        co_return;
    };
    list.setMenuPorts(withReport);
    list.attach([this] { return display; }, texts);
    const ConversationRow& ana = list.rows().at(0);
    const QStringList values = menuValues(ana);
    ASSERT_TRUE(values.contains(QStringLiteral("report")));
    // The label is looked up at the position found for the value, so this test does not fix where
    // the entry stands in the menu.
    EXPECT_EQ(ana.menu.at(values.indexOf(QStringLiteral("report"))).toMap().value(QStringLiteral("label")).toString(),
              QStringLiteral("Report"));
    list.choosePersonAction(QStringLiteral("ana"), QStringLiteral("report"));
    settle();
    EXPECT_EQ(done, (std::vector<std::string>{"report ana"}));
    EXPECT_FALSE(list.personActionBusy());
}

TEST_F(PersonMenuTest, EachEntryActsOnceAndErasingOrBlockingAsksFirst) {
    struct Case {
        const char* person;
        const char* value;
        // Left empty where no question is expected. The answer then stays pending, so an action
        // that asked after all would hang instead of running and would show up in both lists.
        std::optional<bool> confirmed;
        bool fails;
        std::vector<std::string> asked;
        std::vector<std::string> done;
    };
    // Disconnecting runs without a question. Blocking and clearing ask, and a refusal leaves done
    // empty. The failing clear is recorded and then reported under its title, "Clear". The last
    // row picks disconnect for Bo, who is nearby and not online, so the entry is not in his menu
    // and the choice does nothing.
    const Case cases[] = {
        {"ana", "disconnect", std::nullopt, false, {}, {"disconnect ana"}},
        {"ana", "block", true, false, {"Block|Block this person?|Block"}, {"block ana"}},
        {"bo", "block", true, false,
         {"Block|This blocks the current anonymous profile. It may appear again after its identifier changes.|Block"},
         {"block bo"}},
        {"ana", "block", false, false, {"Block|Block this person?|Block"}, {}},
        {"ana", "remove_messages", true, false,
         {"Clear|Delete all messages in this conversation? This cannot be undone.|Clear"}, {"clear ana"}},
        {"ana", "remove_messages", false, false,
         {"Clear|Delete all messages in this conversation? This cannot be undone.|Clear"}, {}},
        {"ana", "remove_messages", true, true,
         {"Clear|Delete all messages in this conversation? This cannot be undone.|Clear"},
         {"clear ana", "failed Clear"}},
        {"bo", "disconnect", std::nullopt, false, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.person) + " " + c.value);
        asked.clear();
        done.clear();
        failing = c.fails;
        // A completed result stays completed, so each case needs new ones. With the old ones the
        // next action would pass its wait at once and the second choice would no longer find it
        // running.
        answer = SharedResult<bool>();
        gate = SharedResult<void>();
        ConversationListController menu;
        menu.setPeopleMode(true);
        menu.setMenuPorts(ports());
        menu.attach([this] { return display; }, texts);
        // Both choices are made before the loop turns, so the second one meets an action that is
        // waiting for its question or for the gate.
        menu.choosePersonAction(QString::fromLatin1(c.person), QString::fromLatin1(c.value));
        menu.choosePersonAction(QString::fromLatin1(c.person), QString::fromLatin1(c.value));
        settle();
        // The first settle brings the action to its question, and the answer is given after that.
        // The gate is completed in each case, though disconnect is the one port that waits for it.
        // The second settle then lets the action finish.
        if (c.confirmed) answer.complete(*c.confirmed);
        gate.complete();
        settle();
        EXPECT_EQ(asked, c.asked) << "asked once, a second choice while one runs does nothing";
        EXPECT_EQ(done, c.done);
        // The controller must be free again after each outcome, including a refusal, an exception
        // from the port and an entry that was not offered. Otherwise no further choice would be
        // accepted.
        EXPECT_FALSE(menu.personActionBusy());
    }
}

}  // namespace
}  // namespace ulvox
