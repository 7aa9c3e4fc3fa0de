// The notification controller on a fake notification service and a fake
// native side of the action channel: generic texts and preview markers
// while the lock asks for them, the native path before the local one,
// initialisation that times out and is tried again, the write chains,
// retiring enriched previews, and taps that wait for the user interface.
#include "ulvoxen_app/screens/notifications/tests/notification_test_fixture.h"

namespace ulvox::notification_test {
namespace {

using std::chrono::seconds;

// An alert of the public area; `ended` links a resolving update.
AreaPost controllerAreaPost(const std::string& id, bool sos, bool ended = false, bool alert = true) {
    AreaPost post;
    post.id = id;
    post.author.id = "author-" + id;
    post.author.name = "Flo";
    post.alert = alert;
    post.sos = sos;
    // A running alert is returned as it is, without any update attached.
    if (!ended) return post;
    AreaPost update;
    update.id = id + "-update";
    update.update = AuthorUpdate{id, AuthorUpdateStatus::resolved};
    return post.withUpdates({update});
}

TEST_F(NotificationControllerTest, GenericTextsAndMarkersWhileTheLockAsksForThem) {
    struct Case {
        const char* name;
        bool locked;
        const char* channel;
        const char* title;
        const char* body;
        const char* payloadTail;
    };
    // Left without its closing brace on purpose: each row's tail adds the markers, if any, and
    // then closes the object. The comparison is on text, so the order of the keys counts too.
    const std::string chatPayload = R"({"owner":"own-public-id","action":"OPEN_CHAT_ACTIVITY","appUser":"Me",)"
                                    R"("deviceId":"ann")";
    // The lock changes both text and payload, with an SOS keeping a wording of its own. The SOS
    // marker is there unlocked as well. The arrival reminder keeps its text and gets no marker
    // even while locked.
    const Case cases[] = {
        {"message, unlocked", false, notification_channel::kChat, "Ann", "see you at six", "}"},
        {"message, locked", true, notification_channel::kChat, "Ulvoxen", "Open Ulvoxen to read the notification.",
         R"(,"ulvoxGenericPreview":true})"},
        {"SOS, unlocked", false, notification_channel::kSos, "Ann", "see you at six", R"(,"ulvoxPreviewSos":true})"},
        {"SOS, locked", true, notification_channel::kSos, "Nearby emergency alert", "View SOS",
         R"(,"ulvoxGenericPreview":true,"ulvoxPreviewSos":true})"},
        {"arrival reminder, locked", true, notification_channel::kArrival, "Ann", "see you at six", "}"},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        m_locked = testCase.locked;
        m_notifications.shown.clear();
        // The first flag says that the native side took the notification, the second that it was
        // shown at all. Here the shell has not taken it and the local service has shown it.
        EXPECT_EQ(show(message(testCase.channel)), (NotificationShown{false, true}));
        ASSERT_EQ(m_notifications.shown.size(), 1U);
        EXPECT_EQ(m_notifications.shown[0].title, testCase.title);
        EXPECT_EQ(m_notifications.shown[0].body, testCase.body);
        EXPECT_EQ(m_notifications.shown[0].payload, chatPayload + testCase.payloadTail);
    }
}

TEST_F(NotificationControllerTest, ATaggedNotificationIsOfferedToTheNativeSideFirst) {
    auto tagged = message();
    tagged.tag = "chat:ann";
    // The time ends in half a second: 1'699'999'999'500 ms is posted as 1'699'999'999, cut off and
    // not rounded up.
    tagged.context = NotificationActionContext(NotificationScope::contact, kControllerOwner, "ann", "m-1",
                                               ProtocolTime(milliseconds(1'699'999'999'500)));
    // The fake shell now accepts what it is offered, so the local service must not show the same
    // notification a second time.
    m_nativePosts = true;
    EXPECT_EQ(show(tagged), (NotificationShown{true, true}));
    EXPECT_TRUE(m_notifications.shown.empty());
    ASSERT_EQ(nativeMethods(), std::vector<std::string>{"post"});
    const auto& posted = m_native[0].second;
    EXPECT_EQ(posted["now"], Value(std::int64_t{1'699'999'999})) << "the context's time in whole seconds";
    EXPECT_EQ(posted["context"], tagged.context->toJson());
    EXPECT_EQ(posted["sender"], Value("Ann"));
    EXPECT_EQ(posted["previewPrivacy"], Value("enriched"));
    EXPECT_EQ(posted["labels"]["reply"], Value("Reply"));

    // Locked: generic texts, no context, no sender; the shell declines, so
    // the local path shows it.
    m_locked = true;
    m_nativePosts = false;
    EXPECT_EQ(show(tagged), (NotificationShown{false, true}));
    // m_native was not cleared, so the locked offer is the second entry.
    const auto& generic = m_native[1].second;
    EXPECT_EQ(generic["title"], Value("Ulvoxen"));
    EXPECT_EQ(generic["context"], Value());
    EXPECT_EQ(generic["sender"], Value());
    EXPECT_EQ(generic["previewPrivacy"], Value("generic"));
    // The fake clock reads 1'700'000'001'999 ms, which again loses its fraction and becomes
    // 1'700'000'001.
    EXPECT_EQ(generic["now"], Value(std::int64_t{1'700'000'001})) << "without a context, the clock's time";
    ASSERT_EQ(m_notifications.shown.size(), 1U);
    EXPECT_EQ(m_notifications.shown[0].title, "Ulvoxen");
}

// Three separate obstacles, each met with the other two out of the way: communication not allowed,
// a message no longer current, and a service that fails to show. All of them end in the same
// answer, both flags false.
TEST_F(NotificationControllerTest, NothingIsShownWhenItMayNotBe) {
    m_canCommunicate = false;
    EXPECT_EQ(show(message()), (NotificationShown{false, false}));
    m_canCommunicate = true;
    auto stale = message();
    // Evaluated by the controller when it is about to show, so a message can lapse between its
    // creation and its display.
    stale.current = [] { return false; };
    EXPECT_EQ(show(stale), (NotificationShown{false, false}));
    m_notifications.failShow = true;
    EXPECT_EQ(show(message()), (NotificationShown{false, false})) << "a platform failure is logged, not thrown";
    EXPECT_TRUE(m_notifications.shown.empty());
}

TEST_F(NotificationControllerTest, ATimedOutInitialisationIsTriedAgain) {
    m_notifications.hang = true;
    // Started without runTask, which would wait for an answer that the hanging service does not
    // give. The test moves the time itself.
    auto first = controller().show(message());
    // Nine seconds and one more make the ten after which the attempt is given up. Up to then the
    // first attempt is still the only one.
    m_timers.advance(seconds(9));
    EXPECT_EQ(m_notifications.initializations, 1);
    m_timers.advance(seconds(1));
    EXPECT_EQ(test::runTask(std::move(first)), (NotificationShown{false, false}));
    EXPECT_FALSE(controller().available());
    EXPECT_EQ(m_notifications.initializations, 1);

    // The service answers again. The failed attempt was not kept as a verdict, so this message
    // starts a second initialisation.
    m_notifications.hang = false;
    EXPECT_EQ(show(message()), (NotificationShown{false, true}));
    EXPECT_EQ(m_notifications.initializations, 2);
    EXPECT_TRUE(controller().available());
    show(message());
    EXPECT_EQ(m_notifications.initializations, 2) << "a working service is initialised once";
    // Lets the first attempt's answer arrive now, after the second has succeeded. It must not
    // overwrite the newer state.
    m_notifications.releaseInitialization();
    VirtualTimerFactory::settle();
    EXPECT_TRUE(controller().available()) << "the late answer of the timed-out attempt changes nothing";
}

TEST_F(NotificationControllerTest, AFailingInitialisationLeavesNotificationsUnavailable) {
    struct Case {
        const char* name;
        bool answers;
        bool fail;
    };
    // A declining service with no permission answer on this system, and a
    // service that fails outright.
    for (const Case testCase : {Case{"declines", false, false}, Case{"fails", true, true}}) {
        SCOPED_TRACE(testCase.name);
        // Whether the service is ready is remembered in the controller, so each row needs a new
        // one. controller() builds it on the next call.
        m_controller.reset();
        m_notifications.answers = testCase.answers;
        m_notifications.fail = testCase.fail;
        m_notifications.initializations = 0;
        EXPECT_EQ(show(message()), (NotificationShown{false, false}));
        EXPECT_EQ(show(message()), (NotificationShown{false, false}));
        // Two messages, two attempts: a failure is not remembered, and every later message gives
        // the service another chance.
        EXPECT_EQ(m_notifications.initializations, 2);
    }
    // Asked of the last row's controller. Without a permission dialog the request returns no
    // answer, which is not the same as a refusal.
    EXPECT_FALSE(controller().canRequestPermission());
    EXPECT_EQ(test::runTask(controller().requestPermission()), std::nullopt);
}

TEST_F(NotificationControllerTest, AFailingJobDoesNotStallItsChain) {
    std::vector<std::string> ran;
    // Pointers to the three methods that append a job to a chain, so the same expectation runs on
    // the private, the area and the monitor chain.
    for (auto run : {&NotificationController::runPrivate, &NotificationController::runArea,
                     &NotificationController::runMonitor}) {
        ran.clear();
        auto failing = (controller().*run)([&]() -> QCoro::Task<void> {
            ran.push_back("failing");
            throw StateError("broken job");
            // Not reached, but it is what makes the lambda a coroutine. The error therefore ends
            // up in the job's task and is not thrown at whoever calls the lambda.
            co_return;
        });
        auto next = (controller().*run)([&]() -> QCoro::Task<void> {
            ran.push_back("next");
            co_return;
        });
        // Waiting for the second job is enough: a chain runs its jobs in order, so the first has
        // finished by then.
        test::runTask(test::awaitResult(next));
        // The chain absorbs the error. Whoever queued the failing job sees it end normally.
        EXPECT_FALSE(failing.isFailed());
        EXPECT_EQ(ran, (std::vector<std::string>{"failing", "next"}));
    }
}

TEST_F(NotificationControllerTest, RetiringWaitsForEnrichedSubmissionsInFlight) {
    // Only SOS posts that no update ended are named to the shell.
    m_area.posts = {controllerAreaPost("sos-post", true), controllerAreaPost("ended-sos", true, true),
                    controllerAreaPost("alert", false)};
    EXPECT_FALSE(test::runTask(controller().retireEnrichedPreviews())) << "nothing to retire while unlocked";
    // Holds the service's show call open, so that an enriched notification is in flight at the
    // moment the lock begins.
    m_notifications.holdShow = true;
    auto showing = controller().show(message());
    VirtualTimerFactory::settle();
    // The lock comes after the showing has begun, so that notification still carries the enriched
    // text and has to be caught by the retiring.
    m_locked = true;
    auto retiring = controller().retireEnrichedPreviews();
    VirtualTimerFactory::settle();
    EXPECT_TRUE(m_native.empty()) << "the enriched notification is still on its way";
    // Once the held call returns, the retiring can go on. Had it run earlier, the notification
    // could have reached the screen after the clean-up and stayed there readable.
    m_notifications.releaseShows();
    EXPECT_EQ(test::runTask(std::move(showing)), (NotificationShown{false, true}));
    EXPECT_TRUE(test::runTask(std::move(retiring)));
    // The shell is configured before it is told to retire; the reverse order fails here.
    ASSERT_EQ(nativeMethods(), (std::vector<std::string>{"configure", "retireEnrichedPreviews"}));
    // Compared as JSON text, so a change in the order of the keys fails as well. The texts sent
    // are the generic ones that replace the enriched previews.
    EXPECT_EQ(toJsonText(m_native[1].second),
              R"({"owner":"own-public-id","sosTitle":"Nearby emergency alert","sosBody":"View SOS",)"
              R"("publicSos":["sos-post"],"genericBody":"Open Ulvoxen to read the notification."})");
}

// ---- Kinds ----

TEST_F(NotificationControllerTest, AMessageNoticeNeverReplacesAContactsSos) {
    // The last argument marks the message as an SOS. The body then is the fixed "View SOS" and not
    // the text "help".
    test::runTask(test::awaitResult(
        controller().showChatReceivedNotification("Ann", "help", "Me", "ann", std::nullopt, "m-sos", true)));
    // The 7 selects a ready-made quick message, whose wording appears in the body in place of the
    // text "later".
    test::runTask(test::awaitResult(
        controller().showChatReceivedNotification("Ann", "later", "Me", "ann", 7, "m-2", false)));
    // Two showings under two identifiers. Under a shared one, the later message would have taken
    // the SOS off the screen.
    ASSERT_EQ(m_notifications.shown.size(), 2U);
    EXPECT_EQ(m_notifications.shown[0].id, notification_id::kContactSos);
    EXPECT_EQ(m_notifications.shown[0].title, "SOS from \u2068Ann\u2069");
    EXPECT_EQ(m_notifications.shown[0].body, "View SOS");
    EXPECT_EQ(m_notifications.shown[0].channel, notification_channel::kSos);
    EXPECT_EQ(m_notifications.shown[1].id, notification_id::kPrivateMessage);
    EXPECT_NE(m_notifications.shown[1].id, m_notifications.shown[0].id);
    EXPECT_EQ(m_notifications.shown[1].title, "Message from \u2068Ann\u2069");
    EXPECT_EQ(m_notifications.shown[1].body, "Quick message · I'm on my way");
}

TEST_F(NotificationControllerTest, AMessageCapturedBeforeAnErasureOrActionIsNotShown) {
    // The action service's generation is a counter. A message notes it when captured and is
    // dropped if it has moved by the time it would be shown. The rows move it at the two points
    // where the controller waits: the initialisation and the offer to the shell.
    struct Case {
        const char* name;
        const char* moves;  // when the action service's generation moves
        bool hasActions;
        bool shown;
    };
    const Case cases[] = {
        {"untouched", "", true, true},
        {"erased while it waited for the service", "initialize", true, false},
        {"acted on after the shell declined it", "post", true, false},
        {"no action service", "initialize", false, true},
    };
    const auto group = parseJson(R"({"author":"bo","id":"g-1","authorName":"Bo","text":"hi"})");
    // Private and group messages take different entry points, so all four rows run for both, eight
    // runs in all.
    for (const bool inGroup : {false, true}) {
        for (const auto& testCase : cases) {
            SCOPED_TRACE(std::string(testCase.name) + (inGroup ? ", group" : ", private"));
            // The initialisation hook fires when a service is first started. A controller that had
            // already done so would skip it, and the "initialize" rows would test nothing.
            m_controller.reset();
            m_notifications.shown.clear();
            m_hasActions = testCase.hasActions;
            // Copied into a string so that the comparisons below are by content and not by
            // pointer.
            const std::string moves = testCase.moves;
            const auto bump = [this] { ++m_actions.generation; };
            m_notifications.onInitialize = moves == "initialize" ? std::function<void()>(bump) : nullptr;
            m_onPost = moves == "post" ? std::function<void()>(bump) : nullptr;
            if (inGroup) {
                test::runTask(test::awaitResult(controller().showGroupReceivedNotification(
                    NotificationGroup{"hikers", "Hikers", 1, false, true, {}, {}}, *group.map())));
            } else {
                test::runTask(test::awaitResult(controller().showChatReceivedNotification(
                    "Ann", "hi", "Me", "ann", std::nullopt, "m-1", false)));
            }
            EXPECT_EQ(m_notifications.shown.size(), testCase.shown ? 1U : 0U);
        }
    }
}

// A private SOS from Ann to this device, as the history stores it.
Message controllerSos(const std::string& uniqueId, std::optional<AuthorUpdateStatus> finalStatus,
                      const std::string& from = "ann", bool sent = false) {
    Message message;
    message.uniqueId = uniqueId;
    message.fromDeviceId = from;
    message.toDeviceId = "my-device";
    message.sent = sent;
    message.sos = true;
    message.sosFinalStatus = finalStatus;
    return message;
}

// The shell also receives offers and other calls. Filtering by name keeps the order of the purges
// and leaves the rest out of the comparison.
std::vector<Value> controllerPurges(const std::vector<std::pair<std::string, Value>>& native) {
    std::vector<Value> purges;
    for (const auto& [method, arguments] : native) {
        if (method == "purge") purges.push_back(arguments);
    }
    return purges;
}

// The complete arguments of a purge. Equality covers all three keys, so a wrong scope or target
// fails as surely as a wrong reference.
Value controllerPurge(const char* scope, const std::string& target, const std::string& reference) {
    return Value(ValueMap{{"scope", scope}, {"target", Value(target)}, {"reference", Value(reference)}});
}

TEST_F(NotificationControllerTest, AnEndedPrivateSosWithdrawsTheNotificationThatAnnouncedIt) {
    // `stored` and `message` are separate because the history decides. The message handed over
    // prompts the look-up, but its own status withdraws nothing.
    struct Case {
        const char* name;
        Message stored;   // the history's record of "sos-1"
        Message message;  // what the messages controller hands over
        bool withdrawn;
    };
    const auto resolved = controllerSos("sos-1", AuthorUpdateStatus::resolved);
    // An update is a message of its own: it is not marked as an SOS and points to "sos-1" by
    // reference. The id to look up comes from that reference and not from "upd-1".
    auto update = controllerSos("upd-1", std::nullopt);
    update.sos = false;
    update.sosUpdate = AuthorUpdate{"sos-1", AuthorUpdateStatus::falseAlarm};
    // In the last four rows the message handed over says "resolved", yet nothing may happen: the
    // stored SOS is unfinished, has an update that does not end it, has another sender, or was
    // sent from here.
    const Case cases[] = {
        {"resolved", resolved, resolved, true},
        {"through the author's update", controllerSos("sos-1", AuthorUpdateStatus::falseAlarm), update, true},
        {"still running", controllerSos("sos-1", std::nullopt), resolved, false},
        {"only an information", controllerSos("sos-1", AuthorUpdateStatus::info), resolved, false},
        {"from someone else", controllerSos("sos-1", AuthorUpdateStatus::resolved, "cleo"), resolved, false},
        {"sent by this device", controllerSos("sos-1", AuthorUpdateStatus::resolved, "ann", true), resolved, false},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        m_controller.reset();
        // Cleared so that the SOS can be announced first. A leftover record of a finished "sos-1"
        // would suppress it.
        m_stored.clear();
        m_native.clear();
        m_notifications.cancelled.clear();
        test::runTask(test::awaitResult(
            controller().showChatReceivedNotification("Ann", "help", "Me", "ann", std::nullopt, "sos-1", true)));
        test::runTask(test::awaitResult(
            controller().showChatReceivedNotification("Ann", "hello", "Me", "ann", std::nullopt, "m-2", false)));
        // The stored record appears between the announcement and the synchronising, as when the
        // end arrives while the notification is on screen.
        m_stored["sos-1"] = testCase.stored;
        test::runTask(test::awaitResult(controller().syncPrivateSos(testCase.message)));
        if (!testCase.withdrawn) {
            EXPECT_TRUE(controllerPurges(m_native).empty());
            EXPECT_TRUE(m_notifications.cancelled.empty());
            continue;
        }
        // Two places are cleared: the shell is told by sender and message id, and the local
        // notification is cancelled by its identifier.
        EXPECT_EQ(controllerPurges(m_native), std::vector<Value>{controllerPurge("endedContact", "ann", "sos-1")});
        EXPECT_EQ(m_notifications.cancelled, std::vector<std::int32_t>{notification_id::kContactSos})
            << "the ordinary message notice stays";
    }
}

TEST_F(NotificationControllerTest, AStoredSosUpdateOrEndedSosIsNotAnnounced) {
    auto update = controllerSos("upd-1", std::nullopt);
    // The update refers to "sos-0" and is itself stored as "upd-1". The caller passes false for
    // the SOS flag, so it is the stored record that shows this to be an SOS update.
    update.sosUpdate = AuthorUpdate{"sos-0", AuthorUpdateStatus::info};
    m_stored["upd-1"] = update;
    m_stored["sos-1"] = controllerSos("sos-1", AuthorUpdateStatus::resolved);
    test::runTask(test::awaitResult(
        controller().showChatReceivedNotification("Ann", "update", "Me", "ann", std::nullopt, "upd-1", false)));
    test::runTask(test::awaitResult(
        controller().showChatReceivedNotification("Ann", "help", "Me", "ann", std::nullopt, "sos-1", true)));
    // Neither call shows anything, but they differ towards the shell: the finished SOS causes a
    // purge, the plain update none.
    EXPECT_TRUE(m_notifications.shown.empty());
    EXPECT_EQ(controllerPurges(m_native), std::vector<Value>{controllerPurge("endedContact", "ann", "sos-1")})
        << "the ended SOS is withdrawn instead";
}

TEST_F(NotificationControllerTest, SosThatEndedWhileClosedArePurgedAtStart) {
    m_endedSos = {controllerSos("sos-1", AuthorUpdateStatus::resolved),
                  controllerSos("sos-2", AuthorUpdateStatus::falseAlarm, "bo")};
    // The start takes the list of finished ones, and each is also stored under its id so that a
    // look-up by id confirms the end.
    for (const auto& message : m_endedSos) m_stored[message.uniqueId] = message;
    // No notification was raised by this controller. The purges concern what an earlier run may
    // have left with the shell.
    controller().onInit();
    VirtualTimerFactory::settle();
    EXPECT_EQ(controllerPurges(m_native), (std::vector<Value>{controllerPurge("endedContact", "ann", "sos-1"),
                                                              controllerPurge("endedContact", "bo", "sos-2")}));
}

// The first row fulfils every condition and each other row breaks one, so each condition is shown
// to be needed by itself.
TEST_F(NotificationControllerTest, AContactCardIsAnnouncedOnlyWhileItMayBeExchanged) {
    struct Case {
        const char* name;
        const char* from;
        bool sent;
        bool withCard;
        bool exchangeable;
        bool shown;
    };
    const Case cases[] = {
        {"from the contact", "ann", false, true, true, true},
        {"exchange not allowed", "ann", false, true, false, false},
        {"from another device", "cleo", false, true, true, false},
        {"sent by this device", "ann", true, true, true, false},
        {"without its card", "ann", false, false, true, false},
    };
    int serial = 0;
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        m_notifications.shown.clear();
        // A new id for each row, so that no row meets the record or the handling of an earlier
        // one.
        const auto uniqueId = "card-" + std::to_string(++serial);
        Message stored;
        stored.uniqueId = uniqueId;
        stored.messageType = MessageType::contactCard;
        stored.fromDeviceId = testCase.from;
        stored.sent = testCase.sent;
        if (testCase.withCard) {
            stored.contactCard = ContactCard::select(ContactDetails({.displayName = "Ann"}),
                                                     {ContactDetailField::displayName}, "AAAAAAAAAAAAAAAAAAAAAAAA");
        }
        m_stored[uniqueId] = stored;
        // The set names the devices with which cards may be exchanged. An empty one forbids it for
        // "ann".
        m_cardsWith = testCase.exchangeable ? std::set<std::string>{"ann"} : std::set<std::string>{};
        test::runTask(test::awaitResult(
            controller().showChatReceivedNotification("Ann", "", "Me", "ann", std::nullopt, uniqueId, false)));
        if (!testCase.shown) {
            EXPECT_TRUE(m_notifications.shown.empty());
            continue;
        }
        ASSERT_EQ(m_notifications.shown.size(), 1U);
        EXPECT_EQ(m_notifications.shown[0].title, "\u2068Ann\u2069 sent you their contact details.");
        EXPECT_EQ(m_notifications.shown[0].body, "");
        // The card is offered to the shell like other messages, but with an empty context, which
        // is what the actions would be built from.
        ASSERT_FALSE(m_native.empty());
        EXPECT_EQ(m_native.back().second["context"], Value()) << "a card offers no actions";
    }
    // The exchange stops being allowed while the shell considers the card.
    m_cardsWith = {"ann"};
    m_notifications.shown.clear();
    // Permission is withdrawn inside the offer. The shell declines, and the controller must ask
    // again before it falls back on the local service. A check made just once, before the offer,
    // would let the card through.
    m_onPost = [this] { m_cardsWith.clear(); };
    test::runTask(test::awaitResult(
        controller().showChatReceivedNotification("Ann", "", "Me", "ann", std::nullopt, "card-1", false)));
    EXPECT_TRUE(m_notifications.shown.empty());
}

// Messages are remembered by id, but only if their sound could be played. The second "m-1" is
// silent, while "m-2", refused the first time, plays later. That makes three: "m-1", "sos-1" and
// "m-2".
TEST_F(NotificationControllerTest, ForegroundAttentionPlaysOncePerMessage) {
    test::runTask(controller().foregroundMessage("m-1", false));
    test::runTask(controller().foregroundMessage("m-1", false));
    test::runTask(controller().foregroundMessage("sos-1", true));
    m_canCommunicate = false;
    test::runTask(controller().foregroundMessage("m-2", false));
    m_canCommunicate = true;
    test::runTask(controller().foregroundMessage("m-2", false));
    ASSERT_EQ(m_attentionPlayed.size(), 3U) << "a message that could not be announced may be later";
    EXPECT_EQ(m_attentionPlayed[0]["kind"], Value("message"));
    EXPECT_EQ(m_attentionPlayed[0]["channelId"], Value("chat_received_channel_id"));
    EXPECT_EQ(m_attentionPlayed[1]["kind"], Value("sos"));
    EXPECT_EQ(m_attentionPlayed[1]["channelId"], Value("sos_received_channel_id"));
    // In the foreground a sound is all there is; no notification is raised beside it.
    EXPECT_TRUE(m_notifications.shown.empty());
}

TEST_F(NotificationControllerTest, PrivateInternetRemindersAreScheduledWhileWanted) {
    // The clock reads 1'700'000'001'999 ms.
    const ProtocolTime due(milliseconds(1'700'000'061'999));
    struct Case {
        const char* name;
        int wantedAnswers;  // answers true this many times, then false
        bool keptPending;
        bool expected;
    };
    // The question is asked twice, before and after the service starts. Two true answers let the
    // reminder be scheduled. In the last row it is scheduled but then missing among the pending
    // ones, so the result is still false.
    const Case cases[] = {
        {"wanted", 2, true, true},
        {"no longer wanted after the service started", 1, true, false},
        {"not wanted", 0, true, false},
        {"not held as pending", 2, false, false},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        m_notifications.scheduled.clear();
        m_notifications.keepsScheduled = testCase.keptPending;
        int answers = testCase.wantedAnswers;
        // The counter is lowered at each question. Starting from 1 it answers true and then false,
        // which is a wish withdrawn during the start of the service.
        EXPECT_EQ(test::runTask(controller().schedulePrivateInternetReminder(
                      7001, due, [&answers] { return answers-- > 0; })),
                  testCase.expected);
        if (testCase.wantedAnswers < 2) {
            EXPECT_TRUE(m_notifications.scheduled.empty());
            continue;
        }
        ASSERT_EQ(m_notifications.scheduled.size(), 1U);
        const auto& [reminder, delay] = m_notifications.scheduled[0];
        EXPECT_EQ(reminder, (LocalNotification{7001, "Private messages over the Internet",
                                                "Meet again to allow or extend sending over the Internet.",
                                                "private_internet_reminder_v1", std::nullopt}));
        EXPECT_EQ(delay, seconds(60));
    }
    test::runTask(controller().cancelPrivateInternetReminder(7001));
    // `cancelled` was not emptied between the rows, so the single entry also shows that scheduling
    // cancelled nothing along the way.
    EXPECT_EQ(m_notifications.cancelled, std::vector<std::int32_t>{7001});

    // A new controller has to start the service again, and that now fails. Cancelling reports this
    // as an error, whereas showing a message merely answers false.
    m_controller.reset();
    m_notifications.fail = true;
    test::expectTaskError<StateError>(controller().cancelPrivateInternetReminder(7001),
                                      "Local notifications unavailable");
}

// As with private messages, the group's stored record decides. The incoming update says "resolved"
// in every row and still withdraws nothing unless the record agrees.
TEST_F(NotificationControllerTest, AGroupSosIsWithdrawnOnlyByAFinalStatusThatEndsIt) {
    struct Case {
        const char* name;
        const char* stored;  // the group's record of the SOS "s-1"
        bool withdrawn;
    };
    // The two final statuses end the SOS. Each other row fails on one point: a status that ends
    // nothing, an unknown word, a different author, or a record without the SOS mark.
    const Case cases[] = {
        {"resolved", R"({"id":"s-1","author":"bo","sos":true,"sosFinalStatus":"resolved"})", true},
        {"false alarm", R"({"id":"s-1","author":"bo","sos":true,"sosFinalStatus":"falseAlarm"})", true},
        {"information", R"({"id":"s-1","author":"bo","sos":true,"sosFinalStatus":"info"})", false},
        {"unknown status", R"({"id":"s-1","author":"bo","sos":true,"sosFinalStatus":"over"})", false},
        {"another author", R"({"id":"s-1","author":"cy","sos":true,"sosFinalStatus":"resolved"})", false},
        {"not an SOS", R"({"id":"s-1","author":"bo","sosFinalStatus":"resolved"})", false},
    };
    // The announcement each row begins with. The id "s-1" is the one that both the stored records
    // and the update's "ref" name.
    const auto sos = parseJson(R"({"author":"bo","id":"s-1","authorName":"Bo","text":"help","sos":true})");
    const auto update =
        parseJson(R"({"author":"bo","id":"u-1","text":"fine","sosUpdate":{"ref":"s-1","status":"resolved"}})");
    const auto groupId = notification_id::group("hikers");
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        m_controller.reset();
        m_native.clear();
        m_notifications.shown.clear();
        m_notifications.cancelled.clear();
        NotificationGroup group{"hikers", "Hikers", 1, false, true, {}, {}};
        // The group as it stands at the time of asking, separate from the copy passed in as an
        // argument. The records are looked up in this one.
        m_liveGroup = group;
        test::runTask(test::awaitResult(controller().showGroupReceivedNotification(group, *sos.map())));
        ASSERT_EQ(m_notifications.shown.size(), 1U);
        // Filled after the announcement. Were the finished SOS stored from the start, there would
        // be nothing on screen to withdraw.
        m_liveGroup->messages = {*parseJson(testCase.stored).map()};
        test::runTask(test::awaitResult(controller().showGroupReceivedNotification(group, *update.map())));
        EXPECT_EQ(m_notifications.shown.size(), 1U) << "an update never notifies by itself";
        if (testCase.withdrawn) {
            EXPECT_EQ(controllerPurges(m_native), std::vector<Value>{controllerPurge("endedGroup", "hikers", "s-1")});
            EXPECT_EQ(m_notifications.cancelled, std::vector<std::int32_t>{groupId});
        } else {
            EXPECT_TRUE(controllerPurges(m_native).empty());
            EXPECT_TRUE(m_notifications.cancelled.empty());
        }
    }
}

TEST_F(NotificationControllerTest, GroupMessagesByMuteMentionAndSos) {
    struct Case {
        const char* name;
        bool muted;
        bool mentionAlerts;
        bool mentioned;
        const char* extra;
        const char* body;  // nullptr: nothing shown
        const char* channel;
    };
    // Muting holds back plain messages. An SOS and a safety notice pass through it, and a mention
    // does so if mention alerts are on. An SOS update is silent even in a group that is not muted.
    const Case cases[] = {
        {"plain", false, true, false, "", "\u2068Bo\u2069 · hello", notification_channel::kGroup},
        {"muted", true, true, false, "", nullptr, nullptr},
        {"muted, mentioned", true, true, true, R"(,"mentions":["my-device"])",
         "You were mentioned · \u2068Bo\u2069 · hello", notification_channel::kGroup},
        {"muted, mention alerts off", true, false, true, R"(,"mentions":["my-device"])", nullptr, nullptr},
        {"muted, mentions but not me", true, true, false, R"(,"mentions":["x"])", nullptr, nullptr},
        {"muted SOS", true, true, false, R"(,"sos":true)", "View SOS", notification_channel::kSos},
        {"muted safety notice", true, true, false, R"(,"safety":true)", "\u2068Bo\u2069 · hello",
         notification_channel::kGroup},
        {"an SOS update", false, true, false, R"(,"sosUpdate":{"ref":"x","status":"info"})", nullptr, nullptr},
    };
    int serial = 0;
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        m_notifications.shown.clear();
        // The message carries no author name, so the "Bo" in the expected body comes from the
        // group's own list, where "bo" is entered under that name.
        NotificationGroup group{"hikers", "Hikers", 3, testCase.muted, testCase.mentionAlerts, {{"bo", "Bo"}}, {}};
        m_liveGroup = group;
        // Whether this user is mentioned is answered by the fixture and not derived from the list
        // of ids in the message.
        m_mentioned = testCase.mentioned;
        // `extra` begins with its own comma and stands just before the closing brace, so an empty
        // one still leaves valid JSON. Each message has a new id and cannot be taken for a repeat.
        const auto message = parseJson(R"({"author":"bo","id":"m-)" + std::to_string(++serial) +
                                       R"(","text":"hello")" + testCase.extra + "}");
        test::runTask(test::awaitResult(controller().showGroupReceivedNotification(group, *message.map())));
        if (testCase.body == nullptr) {
            EXPECT_TRUE(m_notifications.shown.empty());
            continue;
        }
        ASSERT_EQ(m_notifications.shown.size(), 1U);
        EXPECT_EQ(m_notifications.shown[0].id, notification_id::group("hikers"));
        EXPECT_EQ(m_notifications.shown[0].title, "\u2068Hikers\u2069");
        EXPECT_EQ(m_notifications.shown[0].body, testCase.body);
        EXPECT_EQ(m_notifications.shown[0].channel, testCase.channel);
    }
}

TEST_F(NotificationControllerTest, AGroupMessageIsNotifiedOnce) {
    NotificationGroup group{"hikers", "Hikers", 1, false, true, {}, {}};
    const auto message = parseJson(R"({"author":"bo","id":"m-1","authorName":"Bo","text":"hi"})");
    // The group's screen is open, so the first message needs no notification. It is remembered all
    // the same, and the second call with the same id stays silent after the screen has closed.
    m_groupVisible = true;
    test::runTask(test::awaitResult(controller().showGroupReceivedNotification(group, *message.map())));
    m_groupVisible = false;
    test::runTask(test::awaitResult(controller().showGroupReceivedNotification(group, *message.map())));
    EXPECT_TRUE(m_notifications.shown.empty()) << "the first, suppressed by the visible screen, still counts";
    // Same author and text under a new id: repeats are recognised by the id and not by the
    // content.
    const auto other = parseJson(R"({"author":"bo","id":"m-2","authorName":"Bo","text":"hi"})");
    test::runTask(test::awaitResult(controller().showGroupReceivedNotification(group, *other.map())));
    EXPECT_EQ(m_notifications.shown.size(), 1U);
    // The id "m-3" is new, so the silence is due to the author and not to the check for repeats.
    for (const char* author : {"my-device", "blocked"}) {
        const auto skipped = parseJson(std::string(R"({"author":")") + author + R"(","id":"m-3","text":"x"})");
        test::runTask(test::awaitResult(controller().showGroupReceivedNotification(group, *skipped.map())));
    }
    EXPECT_EQ(m_notifications.shown.size(), 1U) << "own and blocked authors notify nothing";
}

TEST_F(NotificationControllerTest, TheNearbyCooldownRunsOnTheInjectedClockAndFollowsThePerson) {
    // The same person is reported under ids chosen by the test, with time moved by hand, so the
    // cool-down can be measured exactly.
    const auto nearby = [this](const std::string& id) {
        test::runTask(controller().showUserNearbyNotification({id, "Cleo", 30}));
    };
    nearby("cleo-1");
    ASSERT_EQ(m_notifications.shown.size(), 1U);
    EXPECT_EQ(m_notifications.shown[0].body, "\u2068Cleo\u2069 · 30 years old is now reachable.");
    // Four minutes are less than the fixture's five, so the second report is silent.
    m_timers.advance(std::chrono::minutes(4));
    nearby("cleo-1");
    EXPECT_EQ(m_notifications.shown.size(), 1U) << "within the cool-down";
    // Moves the running cool-down from the old identifier to the new one. Without it, "cleo-2"
    // would be a stranger and be announced at once.
    controller().recognizePeer("cleo-1", "cleo-2");
    nearby("cleo-2");
    EXPECT_EQ(m_notifications.shown.size(), 1U) << "the new identifier keeps the cool-down";
    // Four minutes and one make exactly five since the first showing, and that is enough: the
    // limit itself no longer counts as within the cool-down.
    m_timers.advance(std::chrono::minutes(1));
    nearby("cleo-2");
    EXPECT_EQ(m_notifications.shown.size(), 2U) << "five minutes have passed";
    // Read anew at each report, so a changed setting takes effect on the same controller without a
    // restart.
    m_cooldown = std::chrono::minutes(0);
    nearby("cleo-2");
    EXPECT_EQ(m_notifications.shown.size(), 3U) << "no cool-down";

    m_notifications.shown.clear();
    // Unlike the 30 above, the ages 17 and 131 are left out of the text. The notification itself
    // still appears. Each age has its own id so that the cool-down does not interfere.
    for (const std::int64_t age : {17, 131}) {
        test::runTask(controller().showUserNearbyNotification({"dan-" + std::to_string(age), "Dan", age}));
    }
    ASSERT_EQ(m_notifications.shown.size(), 2U);
    EXPECT_EQ(m_notifications.shown[0].body, "\u2068Dan\u2069 is now reachable.");
    EXPECT_EQ(m_notifications.shown[1].body, "\u2068Dan\u2069 is now reachable.");
    m_locked = true;
    // An unknown age is accepted as well. With the lock on, the body names nobody and the payload
    // carries the generic marker but no identifier of the person.
    test::runTask(controller().showUserNearbyNotification({"eve", "Eve", std::nullopt}));
    EXPECT_EQ(m_notifications.shown.back().body, "Open Ulvoxen to read the notification.");
    EXPECT_EQ(m_notifications.shown.back().payload,
              R"({"action":"OPEN_DEVICE_ACTIVITY","owner":"own-public-id","ulvoxGenericPreview":true})");
}

// ---- Area alerts ----

TEST_F(NotificationControllerTest, AreaAlertsShowOnlyWhatMayBeSeen) {
    struct Case {
        const char* name;
        bool sos;
        bool alert;
        const char* excludedBy;  // "invisible", "own", "hidden", "silent" or ""
        const char* title;       // nullptr: nothing shown
        const char* body;
        const char* channel;
    };
    // The two kinds that are shown, a post that is no alert, and then the full SOS held back by a
    // single condition in each row.
    const Case cases[] = {
        {"SOS", true, true, "", "SOS from \u2068Flo\u2069", "Someone needs help in the area. Tap to see their alert.",
         notification_channel::kSos},
        {"alert", false, true, "", "Alert · whole area", "View SOS", notification_channel::kAreaAlert},
        {"an ordinary post", false, false, "", nullptr, nullptr, nullptr},
        {"not visible", true, true, "invisible", nullptr, nullptr, nullptr},
        {"own alert", true, true, "own", nullptr, nullptr, nullptr},
        {"hidden by the policy", true, true, "hidden", nullptr, nullptr, nullptr},
        {"may not communicate", true, true, "silent", nullptr, nullptr, nullptr},
    };
    int serial = 0;
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        // A fresh controller remembers no earlier alert, so areaAlertShown() in the silent rows
        // must be empty.
        m_controller.reset();
        m_notifications.shown.clear();
        const auto post = controllerAreaPost("p-" + std::to_string(++serial), testCase.sos, false, testCase.alert);
        // The post is both stored in the area and passed as the argument, since the controller
        // consults the area about it.
        m_area.posts = {post};
        const std::string excludedBy = testCase.excludedBy;
        // One of the three sets holds the post's id, or none does. All are assigned in every row,
        // so nothing is left over from the row before.
        m_area.invisible = excludedBy == "invisible" ? std::set<std::string>{post.id} : std::set<std::string>{};
        m_area.own = excludedBy == "own" ? std::set<std::string>{post.id} : std::set<std::string>{};
        m_area.hidden = excludedBy == "hidden" ? std::set<std::string>{post.id} : std::set<std::string>{};
        m_canCommunicate = excludedBy != "silent";
        test::runTask(test::awaitResult(controller().showAreaAlertNotification(post)));
        if (testCase.title == nullptr) {
            EXPECT_TRUE(m_notifications.shown.empty());
            EXPECT_EQ(controller().areaAlertShown(), std::nullopt);
            continue;
        }
        ASSERT_EQ(m_notifications.shown.size(), 1U);
        EXPECT_EQ(m_notifications.shown[0].id, notification_id::kAreaAlert);
        EXPECT_EQ(m_notifications.shown[0].title, testCase.title);
        EXPECT_EQ(m_notifications.shown[0].body, testCase.body);
        EXPECT_EQ(m_notifications.shown[0].channel, testCase.channel);
        EXPECT_EQ(m_notifications.shown[0].payload,
                  R"({"owner":"own-public-id","action":"OPEN_AREA_ACTIVITY","postId":")" + post.id + "\"" +
                      (testCase.sos ? R"(,"ulvoxPreviewSos":true})" : "}"));
        EXPECT_EQ(controller().areaAlertShown(), post.id);
    }
}

TEST_F(NotificationControllerTest, AnAreaPostReportedTwiceIsNotifiedOnce) {
    const auto post = controllerAreaPost("p-1", true);
    m_area.posts = {post};
    test::runTask(test::awaitResult(controller().showAreaAlertNotification(post)));
    // The repeat is stopped before the shell is asked, not just before the local showing: a single
    // offer was recorded.
    test::runTask(test::awaitResult(controller().showAreaAlertNotification(post)));
    EXPECT_EQ(m_notifications.shown.size(), 1U);
    ASSERT_EQ(nativeMethods(), std::vector<std::string>{"post"}) << "offered to the shell once, with its tag";
    EXPECT_EQ(m_native[0].second["tag"], Value("ulvox:area:p-1"));
}

TEST_F(NotificationControllerTest, AnEndedAreaAlertWithdrawsOnlyItsOwnNotification) {
    struct Case {
        const char* name;
        bool replaced;  // another alert took notification 3 before the end
        bool native;    // the shell showed the alert itself
        std::vector<std::int32_t> cancelled;
    };
    // The local notification is cancelled if this alert still holds it. When a second alert has
    // taken the same identifier, cancelling would remove the wrong one. When the shell showed the
    // alert, there is no local one to cancel.
    const Case cases[] = {
        {"shown locally", false, false, {notification_id::kAreaAlert}},
        {"replaced by another alert", true, false, {}},
        {"shown by the shell", false, true, {}},
    };
    int serial = 0;
    for (const auto& testCase : cases) {
        // The controller is kept between the rows. The third row therefore begins with the second
        // row's alert remembered, and has to end with none.
        SCOPED_TRACE(testCase.name);
        const auto id = std::to_string(++serial);
        const auto first = controllerAreaPost("first-" + id, true);
        const auto second = controllerAreaPost("second-" + id, false);
        m_area.posts = {first, second};
        m_nativePosts = testCase.native;
        m_notifications.cancelled.clear();
        m_native.clear();
        test::runTask(test::awaitResult(controller().showAreaAlertNotification(first)));
        if (testCase.replaced) test::runTask(test::awaitResult(controller().showAreaAlertNotification(second)));
        // The area now holds the update that resolved the first alert; the
        // caller still reports the post as it was.
        m_area.posts = {controllerAreaPost(first.id, true, true), second};
        test::runTask(test::awaitResult(controller().showAreaAlertNotification(first)));
        EXPECT_EQ(m_notifications.cancelled, testCase.cancelled);
        // The shell is told in every row, also when nothing was cancelled locally. The target is
        // empty because a public alert is identified by the post alone.
        EXPECT_EQ(m_native.back().first, "purge");
        EXPECT_EQ(m_native.back().second,
                  Value(ValueMap{{"scope", "public"}, {"target", Value()}, {"reference", Value(first.id)}}));
        EXPECT_EQ(controller().areaAlertShown(),
                  testCase.replaced ? std::optional<std::string>(second.id) : std::nullopt);
    }
}

TEST_F(NotificationControllerTest, AreaAlertsThatEndedMeanwhileArePurgedAtStart) {
    // Both a finished SOS and a finished plain alert are purged, in the order of the area's list.
    // The running one between them is left alone.
    m_area.posts = {controllerAreaPost("ended-1", true, true), controllerAreaPost("live", true),
                    controllerAreaPost("ended-2", false, true)};
    controller().onInit();
    VirtualTimerFactory::settle();
    std::vector<Value> purged;
    for (const auto& [method, arguments] : m_native) {
        if (method == "purge") purged.push_back(arguments["reference"]);
    }
    EXPECT_EQ(purged, (std::vector<Value>{Value("ended-1"), Value("ended-2")}));
    EXPECT_TRUE(m_notifications.shown.empty()) << "reconciling announces nothing";
}

// ---- Arrival reminders and finding ----

TEST_F(NotificationControllerTest, TheArrivalReminderIsNeverGenericAndCarriesItsContext) {
    m_locked = true;
    const NotificationActionContext journey(NotificationScope::journey, kControllerOwner, "journey-key", "check-in",
                                            ProtocolTime(milliseconds(1'700'000'000'000)), 2, std::nullopt, false, {},
                                            {{"15 min", 900}});
    m_nativePosts = true;
    // The tag and the context reach the controller as plain values. The context must arrive at the
    // shell unchanged, which the comparison of the two JSON forms checks.
    test::runTask(controller().showArrivalReminder(
        ValueMap{{Value("tag"), Value("ulvox:journey:journey-key")}, {Value("context"), journey.toJson()}}));
    ASSERT_EQ(nativeMethods(), std::vector<std::string>{"post"});
    EXPECT_EQ(m_native[0].second["title"], Value("Arrival not confirmed"));
    EXPECT_EQ(m_native[0].second["context"], journey.toJson());
    m_nativePosts = false;
    // Called without a tag or context, the reminder takes the local path. Its payload holds just
    // the action and the owner, with no generic marker despite the lock.
    test::runTask(controller().showArrivalReminder(std::nullopt));
    ASSERT_EQ(m_notifications.shown.size(), 1U);
    EXPECT_EQ(m_notifications.shown[0].id, notification_id::kArrivalReminder);
    EXPECT_EQ(m_notifications.shown[0].payload, R"({"action":"OPEN_EMERGENCY_ACTIVITY","owner":"own-public-id"})");
}

TEST_F(NotificationControllerTest, FindingWithoutAPermissionDialogCannotRelyOnNotifications) {
    int checks = 0;
    // A check that fails at once leaves the notifications as they were.
    EXPECT_FALSE(test::runTask(controller().prepareFindingNotifications([&]() -> bool {
        ++checks;
        throw StateError("screen gone");
    })));
    EXPECT_EQ(checks, 1) << "a check that threw is not asked again";
    EXPECT_EQ(m_notifications.initializations, 0);
    // One that holds waits for the notifications, then finds no dialog to ask.
    EXPECT_FALSE(test::runTask(controller().prepareFindingNotifications([&] {
        ++checks;
        return true;
    })));
    // One question from the throwing check and two from this one: before waiting for the
    // notifications, and again once they are ready.
    EXPECT_EQ(checks, 3);
    EXPECT_EQ(m_notifications.initializations, 1);
}

// ---- Baby monitor ----

TEST_F(NotificationControllerTest, AnAlarmWhoseCheckTurnsFalseWhileShownIsWithdrawn) {
    using Alarm = NotificationController::BabyMonitorAlarm;
    // The alarm's check is true at every question, so the call answers true and the alarm stays on
    // screen. Its identifier is 890, and it has no payload, so there is nothing for a tap to open.
    EXPECT_TRUE(test::runTask(test::awaitResult(
        controller().showBabyMonitorAlarm(Alarm::noise, [] { return true; }, "monitor-a"))));
    ASSERT_EQ(m_notifications.onScreen.size(), 1U);
    EXPECT_EQ(m_notifications.onScreen.at(890).title, "Baby monitor");
    EXPECT_EQ(m_notifications.onScreen.at(890).body, "Sound detected");
    EXPECT_EQ(m_notifications.onScreen.at(890).payload, std::nullopt);

    // The check holds until the notification is on screen, then no more.
    bool current = true;
    // Turns the condition false in the moment after the display. The controller has to ask once
    // more after showing, or an outdated alarm would stay.
    m_notifications.afterShow = [&current] { current = false; };
    // The answer is false although the alarm was briefly visible: the result says whether it still
    // stands.
    EXPECT_FALSE(test::runTask(test::awaitResult(
        controller().showBabyMonitorAlarm(Alarm::linkLost, [&current] { return current; }, "monitor-a"))));
    m_notifications.afterShow = nullptr;
    EXPECT_FALSE(m_notifications.onScreen.contains(891)) << "shown, then withdrawn";
    EXPECT_EQ(m_notifications.cancelled, std::vector<std::int32_t>{891});
    // Here the check fails from the start, so the alarm must not appear even for a moment.
    EXPECT_FALSE(test::runTask(test::awaitResult(
        controller().showBabyMonitorAlarm(Alarm::lowBattery, [] { return false; }, "monitor-a"))));
    EXPECT_FALSE(m_notifications.onScreen.contains(892)) << "never shown";
}

TEST_F(NotificationControllerTest, ClearingAlarmsKeepsToItsMonitorAndAlarm) {
    using Alarm = NotificationController::BabyMonitorAlarm;
    // Raises an alarm that stays valid. Monitor and kind vary, and the identifier depends on the
    // kind: 890 for noise, 891 for a lost link, 893 for a critical battery.
    const auto raise = [this](Alarm alarm, const char* monitor) {
        return test::runTask(
            test::awaitResult(controller().showBabyMonitorAlarm(alarm, [] { return true; }, monitor)));
    };
    ASSERT_TRUE(raise(Alarm::noise, "monitor-a"));
    ASSERT_TRUE(raise(Alarm::linkLost, "monitor-a"));
    ASSERT_TRUE(raise(Alarm::criticalBattery, "monitor-b"));
    test::runTask(test::awaitResult(controller().clearBabyMonitorAlarms(Alarm::linkLost, "monitor-a")));
    EXPECT_EQ(m_notifications.cancelled, std::vector<std::int32_t>{891});
    // No alarm named means all alarms of this monitor. The lost link is already gone and is not
    // cancelled a second time, so just 890 is added to the list.
    test::runTask(test::awaitResult(controller().clearBabyMonitorAlarms(std::nullopt, "monitor-a")));
    EXPECT_EQ(m_notifications.cancelled, (std::vector<std::int32_t>{891, 890}));
    ASSERT_EQ(m_notifications.onScreen.size(), 1U);
    // The alarm of "monitor-b" survives both calls. It goes when the controller closes, which
    // clears without regard to the monitor.
    EXPECT_TRUE(m_notifications.onScreen.contains(893));
    test::runTask(controller().onClose());
    EXPECT_TRUE(m_notifications.onScreen.empty()) << "closing withdraws the alarms still shown";
}

// ---- Taps ----

std::string tapPayload(const std::string& action, const std::string& extra = {}) {
    return R"({"owner":"own-public-id","action":")" + action + "\"" + extra + "}";
}

TEST_F(NotificationControllerTest, TapsWaitForTheUserInterface) {
    // The interface has not reported ready yet, so the tap is kept as pending and opens nothing.
    controller().onSelectNotification(tapPayload("OPEN_EMERGENCY_ACTIVITY"));
    EXPECT_TRUE(m_opened.empty());
    EXPECT_TRUE(controller().pendingNavigation());
    m_visible = false;
    // Readiness is not enough while the content is hidden. The tap must survive this failed
    // attempt, for the next call is to open it.
    controller().uiReady();
    EXPECT_TRUE(m_opened.empty()) << "content not visible";
    m_visible = true;
    // Becoming visible does not open anything by itself; the pending tap is tried at the next
    // report.
    controller().uiReady();
    EXPECT_EQ(m_opened, std::vector<std::string>{"emergency"});
    EXPECT_FALSE(controller().pendingNavigation());
}

TEST_F(NotificationControllerTest, ANewerTapReplacesAnOlderOne) {
    controller().onSelectNotification(tapPayload("OPEN_GROUP_ACTIVITY", R"(,"groupId":"joined")"));
    // There is one pending place and not a queue: the area replaces the group, which is not opened
    // afterwards either.
    controller().onSelectNotification(tapPayload("OPEN_AREA_ACTIVITY", R"(,"postId":"p-1")"));
    controller().uiReady();
    EXPECT_EQ(m_opened, std::vector<std::string>{"area:p-1"});
}

TEST_F(NotificationControllerTest, AnOpenedTargetIsNotPushedTwice) {
    controller().uiReady();
    controller().onSelectNotification(tapPayload("OPEN_CHAT_ACTIVITY", R"(,"deviceId":"ann")"));
    // The first page is still open, so the same target is ignored. A double click thus pushes one
    // page.
    controller().onSelectNotification(tapPayload("OPEN_CHAT_ACTIVITY", R"(,"deviceId":"ann")"));
    EXPECT_EQ(m_opened, std::vector<std::string>{"chat:ann"});
    // Finishing the route stands for the page being closed. The controller learns of it in a later
    // turn, hence the settling before the check.
    m_routes.front().complete(QVariant());
    VirtualTimerFactory::settle();
    EXPECT_EQ(controller().openingTarget(), std::nullopt) << "popped: the target may open again";
    controller().onSelectNotification(tapPayload("OPEN_CHAT_ACTIVITY", R"(,"deviceId":"ann")"));
    EXPECT_EQ(m_opened, (std::vector<std::string>{"chat:ann", "chat:ann"}));

    // No screen can take the page now. A target kept here would block the same tap for good, as no
    // route would ever finish to release it.
    m_mounted = false;
    controller().onSelectNotification(tapPayload("OPEN_EMERGENCY_ACTIVITY"));
    EXPECT_EQ(controller().openingTarget(), std::nullopt) << "nothing mounted: the target is forgotten at once";
}

TEST_F(NotificationControllerTest, ABitchatThreadOpensOnTheNotificationsPathOnce) {
    const std::string noise(64, 'e');
    const std::string key = "bitchat:owner:0123456789abcdef:" + noise;
    controller().uiReady();
    // Opened directly and not by a notification, yet through the same guard: owner, persona and
    // noise form the key that recognises the repeat.
    controller().openBitchatConversation("owner", "0123456789abcdef", noise);
    controller().openBitchatConversation("owner", "0123456789abcdef", noise);
    EXPECT_EQ(m_opened, std::vector<std::string>{key}) << "a second tap while it is open pushes nothing";
    m_routes.front().complete(QVariant());
    VirtualTimerFactory::settle();
    // The page has been closed, so the same thread may open again. This time a nickname is passed;
    // it changes the title but not the key.
    controller().openBitchatConversation("owner", "0123456789abcdef", noise, "Ben Okafor");
    EXPECT_EQ(m_opened, (std::vector<std::string>{key, key})) << "the nickname is not part of the key";
    ASSERT_EQ(m_targets.size(), 2u);
    EXPECT_EQ(m_targets.front().title, "");
    EXPECT_EQ(m_targets.back().title, "Ben Okafor") << "the page is titled with the nickname the opener knew";
}

TEST_F(NotificationControllerTest, OnlyValidPayloadsOfThisOwnerOpenSomething) {
    controller().uiReady();
    // Fills the payload up to the limit exactly. With an empty pad it is 69 characters long, so
    // the filler has 4096 - 69 = 4027.
    const std::string filler(4096 - tapPayload("OPEN_EMERGENCY_ACTIVITY", R"(,"pad":"")").size(), 'x');
    const std::string fits = tapPayload("OPEN_EMERGENCY_ACTIVITY", R"(,"pad":")" + filler + "\"");
    ASSERT_EQ(fits.size(), 4096U);
    struct Case {
        const char* name;
        std::optional<std::string> payload;
        std::vector<std::string> opened;
    };
    // The limit is inclusive: 4096 characters open, one more does not. A null owner counts as not
    // stated and is accepted, while a number or another owner's id is refused. An unknown device
    // leads to the device list, a blocked one nowhere.
    const Case cases[] = {
        {"4096 characters", fits, {"emergency"}},
        {"4097 characters", tapPayload("OPEN_EMERGENCY_ACTIVITY", R"(,"pad":")" + filler + "x\""), {}},
        {"another owner", R"({"owner":"someone-else","action":"OPEN_EMERGENCY_ACTIVITY"})", {}},
        {"owner not text", R"({"owner":5,"action":"OPEN_EMERGENCY_ACTIVITY"})", {}},
        {"null owner", R"({"owner":null,"action":"OPEN_EMERGENCY_ACTIVITY"})", {"emergency"}},
        {"unknown action", tapPayload("OPEN_SETTINGS"), {}},
        {"not JSON", "{", {}},
        {"a list", "[]", {}},
        {"none", std::nullopt, {}},
        {"device tab", tapPayload("OPEN_DEVICE_ACTIVITY"), {"devices tab"}},
        {"blocked chat", tapPayload("OPEN_CHAT_ACTIVITY", R"(,"deviceId":"blocked")"), {}},
        {"unknown device", tapPayload("OPEN_CHAT_ACTIVITY", R"(,"deviceId":"stranger")"), {"devices"}},
        {"group not joined", tapPayload("OPEN_GROUP_ACTIVITY", R"(,"groupId":"left")"), {}},
        {"Bitchat", tapPayload("OPEN_BITCHAT_ACTIVITY", R"(,"sequence":7)"), {"bitchat:7"}},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        m_opened.clear();
        // Finishes the pages of the row before and then forgets them, so that an open target
        // cannot make the next tap look like a repeat.
        for (auto& route : m_routes) {
            if (!route.isFinished()) route.complete(QVariant());
        }
        VirtualTimerFactory::settle();
        m_routes.clear();
        controller().onSelectNotification(testCase.payload);
        VirtualTimerFactory::settle();
        EXPECT_EQ(m_opened, testCase.opened);
        // Ends a Bitchat opening that the tap may have begun. It is called after every row, though
        // just one has such a payload, so it has to be harmless when none is under way.
        controller().finishBitchatOpen();
    }
}

TEST_F(NotificationControllerTest, TheNotificationThatOpenedTheApplicationComesFromTheBridge) {
    controller().onInit();
    // Provided after the start and before the interface is ready. The controller must therefore
    // fetch it from the bridge once pages can open, since nobody calls onSelectNotification here.
    m_nativeOpen = tapPayload("OPEN_AREA_ACTIVITY", R"(,"postId":"p-9")");
    controller().uiReady();
    VirtualTimerFactory::settle();
    EXPECT_EQ(m_opened, std::vector<std::string>{"area:p-9"});
    // A later click is announced by the shell and read the same way.
    m_routes.front().complete(QVariant());
    m_nativeOpen = tapPayload("OPEN_EMERGENCY_ACTIVITY");
    // The announcement carries no payload. It tells the controller to ask the bridge, which then
    // hands out the new one.
    test::runTask(m_channels.invokeApplication(kNotificationActionsChannel, "pending", Value()));
    VirtualTimerFactory::settle();
    EXPECT_EQ(m_opened, (std::vector<std::string>{"area:p-9", "emergency"}));
}

// Two notifications with the same identifier replace each other, so a clash here would make one
// kind remove another from the screen.
TEST(NotificationIdentifiersTest, EveryKindKeepsItsOwnIdentifier) {
    const std::vector<std::int32_t> fixed = {
        notification_id::kNearby,           notification_id::kPrivateMessage, notification_id::kFile,
        notification_id::kAreaAlert,        notification_id::kArrivalReminder, notification_id::kContactSos,
        notification_id::kBitchatMessage,   notification_id::kBabyMonitorFirst, notification_id::kBabyMonitorLast};
    for (std::size_t index = 0; index < fixed.size(); ++index) {
        // Compares each identifier with those before it: nine entries give 36 pairs, each looked
        // at once.
        for (std::size_t other = 0; other < index; ++other) EXPECT_NE(fixed[index], fixed[other]);
        // Group identifiers begin at 1000, so staying below that keeps the fixed ones apart from
        // every group's.
        EXPECT_LT(fixed[index], 1000);
    }
    // 1000 + the first four bytes of SHA-256 read big-endian, masked to 30
    // bits: SHA-256("hikers") begins 39 33 13 62, SHA-256("climbers") 5d cc da 06.
    EXPECT_EQ(notification_id::group("hikers"), 1000 + (0x39331362 & 0x3FFFFFFF));
    // Here the mask matters: 0x5d loses its second-highest bit and becomes 0x1d, which leaves
    // 0x1dccda06, or 499'964'422, and 499'965'422 with the offset.
    EXPECT_EQ(notification_id::group("climbers"), 1000 + (0x5dccda06 & 0x3FFFFFFF));
}

}  // namespace
}  // namespace ulvox::notification_test
