// Two whole messaging devices on the transport bed, each with its own
// messages controller and the conversation screen's controller open on the
// other, contacts joined over loopback LAN: a text typed on A shows on B and is marked
// read there, which A's list then shows; B's answer quoting it shows on A
// with its quote, and A's reaction to it shows on B. A file of 1 MiB picked
// on A and a voice note recorded there reach B whole, show and are read.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include <QCoroTask>
#include <QPointer>

#include "test_support/async_test.h"
#include "test_support/temporary_folder.h"
#include "ulvox_protocol/bytes.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/file_transfer.h"
#include "ulvoxen_app/files/attachments/attachment_store.h"
#include "ulvoxen_app/media/audio/audio_recorder.h"
#include "ulvoxen_app/media/audio/audio_recording_service.h"
#include "ulvoxen_app/media/audio/audio_directory.h"
#include "ulvoxen_app/screens/kit/navigator.h"
#include "ulvoxen_app/screens/kit/screens_root.h"
#include "ulvoxen_app/contact_book/contacts/contact_details_profile.h"
#include "ulvoxen_app/kernel/app_lifecycle_binding.h"
#include "ulvoxen_app/kernel/app_ui.h"
#include "ulvoxen_app/screens/people/tests/bed_screen_ports.h"
#include "ulvoxen_app/screens/bubbles/contact_card_bubble_controller.h"
#include "ulvoxen_app/screens/bubbles/contact_card_sheet_controller.h"
#include "ulvoxen_app/storage/history/feature_store.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/l10n/app_localizations.h"
#include "ulvoxen_app/l10n/locale_lookup.h"
#include "ulvoxen_app/screens/chat/chat_controller.h"
#include "ulvoxen_app/screens/chat/tests/chat_test_ports.h"
#include "ulvoxen_app/screens/messages/conversation_ports.h"
#include "ulvoxen_app/screens/messages/messages_controller.h"
#include "ulvoxen_app/messaging/testing/bed/messaging_bed_fixture.h"
#include "ulvoxen_app/transport_service/testing/private_internet_fakes.h"
#include "ulvoxen_app/transport_service/core/transport_private_internet.h"
#include "ulvoxen_app/live_video/private_live_video_transport_binding.h"
#include "ulvoxen_app/reactions/private_reactions_transport_binding.h"
#include "ulvoxen_app/transport_service/transport_service.h"
#include "ulvox_protocol/media/live_video_signal.h"
#include "ulvoxen_app/messaging/testing/bed/messaging_devices.h"
#include "ulvoxen_app/transport_service/testing/bed/transport_testbed.h"

namespace ulvox {
namespace {

constexpr std::int64_t kFileBytes = 1 << 20;

// The file dialog: hands over the one file the test put in place.
class BedPickers final : public ConversationPickers {
public:
    std::string path;
    int picks = 0;

    QCoro::Task<std::optional<PickedConversationFile>> pickImage(ConversationImageSource) override {
        co_return std::nullopt;
    }
    QCoro::Task<std::vector<PickedConversationFile>> pickFiles() override {
        ++picks;
        std::vector<PickedConversationFile> picked{{path, std::filesystem::path(path).filename().string()}};
        co_return picked;
    }
    bool usesSecureTransport(const std::string&) const override { return false; }
};

// What the microphone writes: the bytes of a short note.
Bytes voiceNoteBytes() {
    Bytes bytes(6000);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>((i * 31 + 7) & 0xff);
    return bytes;
}

// The microphone under the real recording service: a capture writes its
// note at the path it is given, as the platform's recorder does.
class BedMicrophone final : public AudioRecorder {
public:
    int starts = 0;

    QCoro::Task<bool> hasPermission() override { co_return true; }
    QCoro::Task<void> start(AudioRecordSettings, std::string path) override {
        ++starts;
        const Bytes clip = voiceNoteBytes();
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(clip.data()), static_cast<std::streamsize>(clip.size()));
        m_path = path;
        co_return;
    }
    QCoro::Task<std::shared_ptr<AudioByteStream>> startStream(AudioRecordSettings) override {
        throw StateError("No stream here");
        co_return std::shared_ptr<AudioByteStream>();
    }
    QCoro::Task<std::optional<std::string>> stop() override {
        std::optional<std::string> written = std::move(m_path);
        m_path.reset();
        co_return written;
    }
    QCoro::Task<void> dispose() override { co_return; }

private:
    std::optional<std::string> m_path;
};


// The messages controller records through the recording service, as the
// application's screens bind it.
class BedVoiceNotes final : public VoiceNoteRecorder {
public:
    explicit BedVoiceNotes(std::shared_ptr<AudioRecordingService> audio) : m_audio(std::move(audio)) {}
    QCoro::Task<bool> startRecording() override {
        const SharedResult<bool> starting = m_audio->startRecording();
        co_return co_await starting;
    }
    QCoro::Task<std::optional<std::string>> stopRecording() override {
        const AudioRecordingService::FileResult stopping = m_audio->stopRecording();
        co_return co_await stopping;
    }
    void cancelRecording() override { m_audio->cancelRecording(); }

private:
    std::shared_ptr<AudioRecordingService> m_audio;
};

class ChatBedTest : public test::MessagingBedTest {
protected:
    void SetUp() override {
        // Every device keeps its attachments as the application does.
        giveFileRoads(bed);
        // And takes part in private live video and reactions, as the
        // composition root has it.
        bed.attachFeatures = [](TestbedDevice&, transport::TransportService& service) {
            transport::attachPrivateLiveVideo(service);
            transport::attachPrivateReactions(service);
        };
        AppLifecycleBinding::instance().setState(AppLifecycleState::resumed);
    }
    void TearDown() override {
        chats.clear();
        test::MessagingBedTest::TearDown();
        AppLifecycleBinding::instance().reset();
    }

    // The screen on `on`, open on `peer`, as if shown and current.
    ChatController& open(const std::string& on, const std::string& peer) {
        AppServices& services = bed.device(on).services();
        bindScreenPorts(services);
        if (!services.contains<MessagesController>()) {
            services.registerService(std::make_shared<MessagesController>(services));
        }
        // Messages the screen shows, named after the device.
        class Shown final : public test::ForwardingDialogs {
        public:
            Shown(std::shared_ptr<ChatDialogs> graph, std::vector<std::string>& shown, std::string on)
                : ForwardingDialogs(std::move(graph)), m_shown(shown), m_on(std::move(on)) {}
            void message(const QString& title, const QString& text) override {
                m_shown.push_back(m_on + ": " + title.toStdString() + ": " + text.toStdString());
            }

        private:
            std::vector<std::string>& m_shown;
            std::string m_on;
        };
        ChatPorts ports = chatPorts(services);
        ports.route = std::make_shared<test::ShownRoute>();
        ports.dialogs = std::make_shared<Shown>(ports.dialogs, shown, on);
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

    static std::optional<Message> listedFile(ChatController& chat, const std::string& name) {
        for (int row = 0; row < chat.list().rowCount(); ++row) {
            const Message& message = chat.list().messageAt(row);
            if (message.fileName == std::optional<std::string>(name)) return message;
        }
        return std::nullopt;
    }

    // The bytes of a file as the device's attachment store reads them back.
    Bytes storedBytes(const std::string& on, const std::string& path, std::int64_t size) {
        const auto store = bed.device(on).services().read<AttachmentStore>();
        return bed.run(readStored(store, path, size));
    }
    static QCoro::Task<Bytes> readStored(std::shared_ptr<AttachmentStore> store, std::string path, std::int64_t size) {
        auto opening = store->openReader(std::move(path));
        const std::shared_ptr<AttachmentReader> reader = co_await std::move(opening);
        // A read is at most one stored record long.
        Bytes bytes;
        for (std::int64_t offset = 0; offset < size; offset += kDiskSegmentBytes) {
            auto reading = reader->read(offset, std::min(size, offset + kDiskSegmentBytes));
            const Bytes part = co_await std::move(reading);
            bytes.insert(bytes.end(), part.begin(), part.end());
        }
        auto closing = reader->close();
        co_await std::move(closing);
        co_return bytes;
    }

    static Bytes fileBytes(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    // B holds the file whole and shows it; A shows it read.
    bool landed(ChatController& onA, ChatController& onB, const std::string& name) {
        const auto atB = listedFile(onB, name);
        const auto atA = listedFile(onA, name);
        return atB && atB->filePath && atB->fileSize && atA && atA->status == MessageStatus::read;
    }

    // The name of the voice note A lists, once it lists one.
    static std::optional<std::string> note(ChatController& chat) {
        for (int row = 0; row < chat.list().rowCount(); ++row) {
            const Message& message = chat.list().messageAt(row);
            if (message.fileName && message.fileName->size() > 4 &&
                message.fileName->compare(message.fileName->size() - 4, 4, ".m4a") == 0) {
                return message.fileName;
            }
        }
        return std::nullopt;
    }

    // Outlive the devices, whose graphs hold what reads them.
    test::TemporaryFolder sources;
    AudioDirectory audioFolder = fixedAudioDirectory(sources.file("audio"));
    // Real work (the file's reading and writing, its chunks on the sockets)
    // runs to its end; virtual time moves only while the devices wait.
    bool pumpUntil(const std::function<bool()>& condition) { return bed.pumpUntil(condition, std::chrono::seconds(60)); }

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
    bindScreenPorts(bed.device("A").services());
    ASSERT_TRUE(advanceUntil([&] { return chatPorts(bed.device("A").services()).contact->hasReactionChannel(id("B")); }))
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

TEST_F(ChatBedTest, AFilePickedAndAVoiceNoteRecordedOnOneOpenConversationReachTheOtherWholeAndAreMarkedRead) {
    addDevices({"A", "B"});
    startAll();
    ASSERT_TRUE(advanceUntil([&] { return directlyJoined("A", "B"); }));
    AppServices& servicesOfA = bed.device("A").services();
    const auto pickers = std::make_shared<BedPickers>();
    servicesOfA.registerService<ConversationPickers>(pickers);
    const auto microphone = std::make_shared<BedMicrophone>();
    const auto audio = servicesOfA.registerService(
        std::make_shared<AudioRecordingService>(servicesOfA, microphone, audioFolder, bed.timers()));
    servicesOfA.registerService<VoiceNoteRecorder>(std::make_shared<BedVoiceNotes>(audio));
    ChatController& onA = open("A", "B");
    ChatController& onB = open("B", "A");

    pickers->path = sources.file("survey.bin");
    {
        std::mt19937_64 random(7);
        std::ofstream out(pickers->path, std::ios::binary);
        for (std::int64_t written = 0; written < kFileBytes; written += 8) {
            const std::uint64_t word = random();
            out.write(reinterpret_cast<const char*>(&word), 8);
        }
    }
    onA.attach(QStringLiteral("file"));
    ASSERT_TRUE(pumpUntil([&] { return landed(onA, onB, "survey.bin"); }))
        << "the picked file never landed on B and was read there";
    EXPECT_EQ(pickers->picks, 1);
    const Message fileOnB = *listedFile(onB, "survey.bin");
    EXPECT_EQ(fileOnB.fileSize, std::optional<std::int64_t>(kFileBytes));
    EXPECT_TRUE(storedBytes("B", *fileOnB.filePath, kFileBytes) == fileBytes(pickers->path))
        << "B holds other bytes than A picked";

    // Press to record, press again to stop and review, then send.
    onA.voicePressed();
    ASSERT_TRUE(pumpUntil([&] { return onA.inputBarName() == QStringLiteral("recording"); }))
        << "the recording never started: " << onA.inputBarName().toStdString();
    onA.voicePressed();
    ASSERT_TRUE(pumpUntil([&] { return onA.voiceSendEnabled(); })) << "the note never came up for review";
    onA.sendVoice();
    ASSERT_TRUE(pumpUntil([&] { return note(onA) && landed(onA, onB, *note(onA)); }))
        << "the voice note never landed on B and was read there";
    EXPECT_EQ(microphone->starts, 1);
    const Message noteOnB = *listedFile(onB, *note(onA));
    const Bytes clip = voiceNoteBytes();
    ASSERT_EQ(noteOnB.fileSize, std::optional<std::int64_t>(static_cast<std::int64_t>(clip.size())));
    EXPECT_TRUE(storedBytes("B", *noteOnB.filePath, *noteOnB.fileSize) == clip);
    EXPECT_TRUE(pumpUntil([&] { return onA.inputBarName() == QStringLiteral("composer"); }))
        << "the input bar stayed at " << onA.inputBarName().toStdString();
    EXPECT_TRUE(shown.empty()) << shown.front();
}

// A's user sends a contact card from the open conversation's menu. The
// sheet is one of the navigator's screens: it was once an unowned
// coroutine, which nothing ended or counted when the navigator went. The
// card reaches B's open conversation, which lists it and marks it read; A
// lists it delivered (a card is acknowledged by its own committed send and
// carries no read receipt). B's bubble of the card offers sending B's own
// once B has contact details, through B's own sheet.
TEST_F(ChatBedTest, AContactCardSentFromTheMenuIsANavigatorScreenAndReachesTheOtherConversation) {
    addDevices({"A", "B"});
    startAll();
    ASSERT_TRUE(advanceUntil([&] { return directlyJoined("A", "B"); }));
    AppServices& servicesOfA = bed.device("A").services();
    // A's screens: a mounted navigator with the conversation's route.
    const auto ui = servicesOfA.contains<AppUi>() ? servicesOfA.read<AppUi>()
                                                  : servicesOfA.registerService(std::make_shared<AppUi>());
    Navigator& navigator = attachScreensRoot(*ui).navigator();
    navigator.setMounted(true);
    ASSERT_TRUE(navigator.push(RouteKind::page, QUrl(QStringLiteral("qrc:/conversation.qml"))));
    QPointer<ContactCardSheetController> sheet;
    const QObject watching;
    QObject::connect(&navigator, &Navigator::pushed, &watching, [&sheet](quint64, int, const QUrl&, const QVariantMap& properties) {
        sheet = qobject_cast<ContactCardSheetController*>(properties.value(QStringLiteral("controller")).value<QObject*>());
    });
    auto details = std::make_shared<ContactDetailsProfile>(id("A"), [] { return true; },
                                                           std::make_shared<FeatureStore>(bed.device("A").database()));
    servicesOfA.registerService(details);
    const LoadedContactDetails loaded = bed.run(test::awaitResult(details->load()));
    bed.run(test::awaitResult(
        details->save(ContactDetails({.displayName = "Ann Lee", .phones = {"+441234567890"}}), [] { return true; },
                      loaded.revision)));

    // B's screens too: the card's bubble there opens B's own sheet.
    AppServices& servicesOfB = bed.device("B").services();
    const auto uiOfB = servicesOfB.contains<AppUi>() ? servicesOfB.read<AppUi>()
                                                     : servicesOfB.registerService(std::make_shared<AppUi>());
    Navigator& navigatorOfB = attachScreensRoot(*uiOfB).navigator();
    navigatorOfB.setMounted(true);
    ASSERT_TRUE(navigatorOfB.push(RouteKind::page, QUrl(QStringLiteral("qrc:/conversation.qml"))));

    ChatController& onA = open("A", "B");
    ChatController& onB = open("B", "A");
    const auto cardOffered = [&] {
        for (const ChatMenuEntry& entry : onA.menuEntries()) {
            if (entry.value == "contact-card") return entry.enabled;
        }
        return false;
    };
    ASSERT_TRUE(advanceUntil(cardOffered)) << "A's menu never offered a contact card";
    onA.menuChosen(QStringLiteral("contact-card"));
    ASSERT_TRUE(advanceUntil([&] { return !sheet.isNull(); })) << "the card sheet never opened";
    EXPECT_EQ(navigator.runningScreens(), 1u) << "the sheet is the navigator's own screen";
    sheet->load();
    ASSERT_TRUE(advanceUntil([&] { return sheet && sheet->state() == QStringLiteral("choosing"); }));
    sheet->select(QStringLiteral("displayName"), true);
    sheet->select(QStringLiteral("phone"), true);
    sheet->send();

    const auto listedCard = [](ChatController& chat) -> std::optional<Message> {
        for (int row = 0; row < chat.list().rowCount(); ++row) {
            const Message& message = chat.list().messageAt(row);
            if (message.messageType == MessageType::contactCard) return message;
        }
        return std::nullopt;
    };
    ASSERT_TRUE(advanceUntil([&] {
        const auto atB = listedCard(onB);
        return atB && atB->isRead;
    })) << "B never listed the card read";
    // A stores its card once B's side committed it.
    ASSERT_TRUE(advanceUntil([&] { return listedCard(onA).has_value(); })) << "A never listed its card";
    const auto atA = listedCard(onA);
    EXPECT_EQ(atA->status, MessageStatus::delivered);
    EXPECT_EQ(listedCard(onB)->contactCard->details().displayName(), "Ann Lee");

    // B answers from the received card's bubble: "Send mine" is offered only
    // once B has contact details of its own, and opens B's exchange sheet.
    ContactCardBubbleController bubble;
    bubble.attach(servicesOfB);
    onB.fillCard(bubble, listedCard(onB)->uniqueId);
    EXPECT_FALSE(bubble.sendMineShown()) << "B has no contact details to send";
    servicesOfB.registerService(std::make_shared<ContactDetailsProfile>(
        id("B"), [] { return true; }, std::make_shared<FeatureStore>(bed.device("B").database())));
    onB.fillCard(bubble, listedCard(onB)->uniqueId);
    ASSERT_TRUE(bubble.sendMineShown());
    QPointer<ContactCardSheetController> answer;
    QObject::connect(&navigatorOfB, &Navigator::pushed, &watching,
                     [&answer](quint64, int, const QUrl&, const QVariantMap& properties) {
                         answer = qobject_cast<ContactCardSheetController*>(
                             properties.value(QStringLiteral("controller")).value<QObject*>());
                     });
    bubble.sendMine();
    ASSERT_TRUE(advanceUntil([&] { return !answer.isNull(); })) << "B's card sheet never opened";
    EXPECT_EQ(navigatorOfB.runningScreens(), 1u);
    navigatorOfB.setMounted(false);
    EXPECT_TRUE(advanceUntil([&] { return answer.isNull(); })) << "B's sheet controller stayed";

    // The application quits with the sheet still there: its wait ends at
    // once, and its controller goes.
    navigator.setMounted(false);
    EXPECT_EQ(navigator.runningScreens(), 0u);
    EXPECT_EQ(navigator.waitingRoutes(), 0u);
    EXPECT_TRUE(advanceUntil([&] { return sheet.isNull(); })) << "the sheet's controller stayed";
    EXPECT_TRUE(shown.empty()) << shown.front();
}

// One device's private internet over the in-memory stand-ins: the route
// catalog the test fills, as agreements with the contact would.
struct BedInternet {
    test::InternetLog log;
    std::shared_ptr<test::InternetMessages> messages = std::make_shared<test::InternetMessages>();
    std::shared_ptr<test::InternetOutbox> outbox;
    std::shared_ptr<test::InternetInbox> inbox = std::make_shared<test::InternetInbox>();
    std::shared_ptr<test::FakeRouteCatalog> catalog;
    std::shared_ptr<test::FakeGiftWrap> giftWrap = std::make_shared<test::FakeGiftWrap>(log);
    std::shared_ptr<test::FakeEventStore> events = std::make_shared<test::FakeEventStore>(log);
    std::shared_ptr<test::FakePackets> packets = std::make_shared<test::FakePackets>();
    std::uint8_t randomCounter = 0;

    void install(transport::TransportDependencies& dependencies) {
        dependencies.discovery = std::make_shared<test::UiAttached>();
        dependencies.deferredMessages = messages;
        dependencies.random = [this](std::span<std::uint8_t> bytes) {
            for (std::uint8_t& byte : bytes) byte = static_cast<std::uint8_t>(++randomCounter | 1);
        };
        dependencies.deferredStores.textOutbox = [this](ProtocolClockFunction now, auto, auto) {
            outbox = std::make_shared<test::InternetOutbox>(std::move(now));
            return outbox;
        };
        dependencies.deferredStores.prekeyInbox = [this](auto, auto, auto, auto&) { return inbox; };
        transport::PrivateInternetFactories& factories = dependencies.privateInternet;
        factories.routeCatalog = [this](transport::PrivateInternetCatalogSetup setup) {
            catalog = std::make_shared<test::FakeRouteCatalog>(log, std::move(setup));
            return catalog;
        };
        factories.agreements = [this](transport::PrivateInternetAgreementsSetup setup) {
            return std::make_shared<test::FakeAgreements>(log, std::move(setup));
        };
        factories.nip44 = [](std::shared_ptr<transport::NativeCurve>) { return std::make_shared<test::FakeNip44>(); };
        factories.giftWrap = [this](auto, auto, std::size_t) { return giftWrap; };
        factories.eventStore = [this](transport::PrivateInternetEventStoreSetup) { return events; };
        factories.gateway = [this](transport::PrivateInternetGatewaySetup setup) {
            return std::make_shared<test::FakeGateway>(log, std::move(setup));
        };
        factories.reminders = [this](transport::PrivateInternetRemindersSetup) {
            return std::make_shared<test::FakeReminders>(log);
        };
        factories.packets = packets;
    }
};

// What the page's bindings read: the foot's two rows as the controller
// answered them at its latest change signal.
struct FootSeen {
    bool liveVideo = false;
    QString internet;
};

class ChatFootBedTest : public ChatBedTest {
protected:
    void SetUp() override {
        ChatBedTest::SetUp();
        bed.extendDevice = [this, before = std::move(bed.extendDevice)](TestbedDevice& device,
                                                                       transport::TransportDependencies& dependencies) {
            if (before) before(device, dependencies);
            if (device.name() == "B") internet.install(dependencies);
        };
        bed.deferredPrekeyVault = [](TestbedDevice&) { return std::make_shared<test::MemoryVault>(); };
        bed.internetCurve = [](TestbedDevice&) { return std::make_shared<transport::NativeCurve>(); };
    }

    static void watchFoot(ChatController& chat, FootSeen& seen) {
        QObject::connect(&chat, &ChatController::changed, [&chat, &seen] {
            seen.liveVideo = chat.liveVideoShown();
            seen.internet = chat.privateInternetText();
        });
    }

    // The switch as the settings screen turns it.
    void switchInternet(bool on) {
        bed.run(test::awaitResult(transport("B").privateInternet().setPrivateInternetEnabled(on)));
    }

    BedInternet internet;
};

// The foot's live-video and internet-delivery rows follow the transport
// while the conversation stays open: both once answered only when the
// screen was opened again.
TEST_F(ChatFootBedTest, TheLiveVideoAndInternetDeliveryRowsFollowTheTransportWhileTheConversationIsOpen) {
    addDevices({"A", "B"});
    startAll();
    ASSERT_TRUE(advanceUntil([&] { return directlyJoined("A", "B"); }));
    ChatController& onB = open("B", "A");
    FootSeen seen;
    watchFoot(onB, seen);
    ASSERT_FALSE(onB.liveVideoShown());
    ASSERT_TRUE(onB.privateInternetText().isEmpty());

    // A invites B to a live video, then withdraws.
    const std::string session = "VideoVideoVideoVideoVide";
    std::optional<transport::LiveVideoContact> contact;
    // B takes an invitation only over a session it holds current for A
    // itself and drops it otherwise, and B's side of the session may settle
    // after A's: A invites once both hold it.
    ASSERT_TRUE(advanceUntil([&] {
        contact = transport::privateLiveVideoOf(transport("A"))->privateLiveVideo(id("B"));
        const auto onB = transport::privateLiveVideoOf(transport("B"))->privateLiveVideo(id("A"));
        return contact.has_value() && onB && onB->port.current();
    })) << "A and B never both had live video with each other";
    bed.run(contact->open(LiveVideoInvitation(session), {}));
    EXPECT_TRUE(advanceUntil([&] { return seen.liveVideo; })) << "B's open conversation never showed the offer";
    bed.run(contact->open(LiveVideoInvitation(session, true), {}));
    EXPECT_TRUE(advanceUntil([&] { return !seen.liveVideo; })) << "the withdrawn offer stayed";

    // B turns private internet on while a route to A stands, then off.
    transport::TransportService& b = transport("B");
    b.setUiForeground(true);
    b.privateInternet().startPrivateInternet();
    ASSERT_TRUE(advanceUntil([&] { return b.privateInternet().privateInternetAvailable(); }))
        << "private internet never started on B";
    auto route = std::make_shared<transport::PrivateInternetRoute>();
    route->contactKey = *b.contactState().knownIdentities.value().find(id("A"));
    route->own = {"own-B", {"wss://relay.damus.io"}, std::string(64, 'a'), std::string(64, 'b')};
    route->peer = {"peer-A", {"wss://relay.example.org"}, std::string(64, 'c'), std::string(64, 'd')};
    route->establishedAt = b.now();
    internet.catalog->routes[route->contactKey] = route;
    switchInternet(true);
    ASSERT_TRUE(b.privateInternetEnabled());
    EXPECT_TRUE(seen.internet.startsWith(QStringLiteral("Internet delivery is available until ")))
        << seen.internet.toStdString();
    EXPECT_EQ(seen.internet, onB.privateInternetText());
    switchInternet(false);
    EXPECT_TRUE(seen.internet.isEmpty()) << seen.internet.toStdString();
    EXPECT_TRUE(shown.empty()) << shown.front();
}

}  // namespace
}  // namespace ulvox
