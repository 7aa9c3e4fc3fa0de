// Two whole messaging devices on the transport bed, each with its own
// messages controller and the conversation screen's controller open on the
// other, contacts joined over loopback LAN: a text typed on A shows on B and is marked
// read there, which A's list then shows; B's answer quoting it shows on A
// with its quote, and A's reaction to it shows on B.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "test_support/async_test.h"
#include "ulvoxen_app/kernel/app_lifecycle_binding.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/l10n/app_localizations.h"
#include "ulvoxen_app/l10n/locale_lookup.h"
#include "ulvoxen_app/screens/chat/chat_controller.h"
#include "ulvoxen_app/screens/messages/messages_controller.h"
#include "ulvoxen_app/testing/messaging_bed_fixture.h"
#include "ulvoxen_app/transport_service/testing/transport_testbed.h"

namespace ulvox {
namespace {

class ChatBedTest : public test::MessagingBedTest {
protected:
    void SetUp() override { AppLifecycleBinding::instance().setState(AppLifecycleState::resumed); }
    void TearDown() override {
        chats.clear();
        test::MessagingBedTest::TearDown();
        AppLifecycleBinding::instance().reset();
    }

    // The screen on `on`, open on `peer`, as if shown and current.
    ChatController& open(const std::string& on, const std::string& peer) {
        AppServices& services = bed.device(on).services();
        if (!services.contains<MessagesController>()) {
            services.registerService(std::make_shared<MessagesController>(services));
        }
        ChatPorts ports = chatPorts(services);
        ports.routeCurrent = [] { return true; };
        ports.foregroundFocus = [] { return true; };
        ports.contentVisible = [] { return true; };
        ports.captureVisibleContent = []() -> std::function<bool()> { return [] { return true; }; };
        ports.message = [this, on](const QString& title, const QString& text) {
            shown.push_back(on + ": " + title.toStdString() + ": " + text.toStdString());
        };
        Device device;
        device.id = id(peer);
        device.username = peer;
        chats.push_back(std::make_unique<ChatController>(services.read<MessagesController>(), device, std::move(ports),
                                                         lookupAppLocalizations(LocaleCode::parse(u"en"))));
        chats.back()->start();
        return *chats.back();
    }

    static std::optional<Message> listedText(ChatController& chat, const std::string& text) {
        for (int row = 0; row < chat.list().rowCount(); ++row) {
            const Message& message = chat.list().messageAt(row);
            if (message.message == text) return message;
        }
        return std::nullopt;
    }

    std::vector<std::unique_ptr<ChatController>> chats;
    std::vector<std::string> shown;
};

TEST_F(ChatBedTest, ATextAndAQuotedAnswerGoBetweenTwoOpenConversationsAndAreMarkedRead) {
    addDevices({"A", "B"});
    startAll();
    // The bed's devices are contacts already; they join over loopback LAN.
    ASSERT_TRUE(advanceUntil([&] { return directlyJoined("A", "B"); }));
    ChatController& onA = open("A", "B");
    ChatController& onB = open("B", "A");

    onA.setEntryText(QStringLiteral("Where are you?"));
    onA.send();
    ASSERT_TRUE(advanceUntil([&] { return listedText(onB, "Where are you?").has_value(); }))
        << "B's open conversation never showed A's text";
    const Message question = *listedText(onB, "Where are you?");
    ASSERT_TRUE(advanceUntil([&] {
        const auto mine = listedText(onA, "Where are you?");
        return mine && mine->status == MessageStatus::read;
    })) << "A's list never showed its text read";

    onB.chooseQuote(QString::fromStdString(question.uniqueId));
    ASSERT_EQ(onB.quote(), std::optional<std::string>(question.uniqueId));
    onB.setEntryText(QStringLiteral("At the gate"));
    onB.send();
    ASSERT_TRUE(advanceUntil([&] {
        const auto answer = listedText(onA, "At the gate");
        return answer && answer->replyTo == std::optional<std::string>(question.uniqueId);
    })) << "A never showed B's quoted answer";
    EXPECT_FALSE(onB.quote().has_value()) << "a sent quote is dropped";

    // A reacts to the answer; B's list shows the reaction on its own text.
    const Message answer = *listedText(onA, "At the gate");
    ASSERT_TRUE(advanceUntil([&] { return chatPorts(bed.device("A").services()).hasReactionChannel(id("B")); }))
        << "A never had a reaction channel to B";
    onA.react(answer.uniqueId, PrivateReactionChoice::heart);
    ASSERT_TRUE(advanceUntil([&] {
        const auto mine = listedText(onB, "At the gate");
        if (!mine) return false;
        for (const auto& [reactor, choice] : mine->privateReactions) {
            if (reactor == id("A") && choice == PrivateReactionChoice::heart) return true;
        }
        return false;
    })) << "B never showed A's reaction";
    EXPECT_TRUE(advanceUntil([&] { return onA.list().pending().empty(); }));
    EXPECT_TRUE(onB.entryText().isEmpty());
    EXPECT_TRUE(shown.empty()) << shown.front();
}

}  // namespace
}  // namespace ulvox
