// Language packs between two whole messaging devices on the transport bed,
// each with the translation runtime, store and pack exchange the
// application builds (the packs and catalogue the build made from Debian's
// pairs; an engine of the native entry points' shape that upper-cases, in
// place of Apertium) and the conversation screen open on the other. A
// installs a pack; B asks for it in their conversation; A's bubble of the
// request sends it; B's bubble of the file installs it, and B's bubble of
// A's next text translates through it. A file named like the pack with
// other bytes shows the mismatch on B's bubble; the same file B sends
// shows none on B's own.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QCoroTask>

#include "test_support/temporary_folder.h"
#include "ulvox_async/shared_result.h"
#include "ulvoxen_app/app/translation_messaging_binding.h"
#include "ulvoxen_app/kernel/app_lifecycle_binding.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/kernel/platform/posix_file.h"
#include "ulvoxen_app/l10n/app_localizations.h"
#include "ulvoxen_app/l10n/locale_lookup.h"
#include "ulvoxen_app/messaging/service/private_message_service.h"
#include "ulvoxen_app/messaging/testing/bed/messaging_bed_fixture.h"
#include "ulvoxen_app/messaging/testing/bed/messaging_devices.h"
#include "ulvoxen_app/screens/bubbles/chat_bubble_controller.h"
#include "ulvoxen_app/screens/bubbles/message_translation_controller.h"
#include "ulvoxen_app/screens/bubbles/translation_views.h"
#include "ulvoxen_app/screens/chat/chat_controller.h"
#include "ulvoxen_app/screens/chat/tests/chat_test_ports.h"
#include "ulvoxen_app/screens/chat/chat_entry.h"
#include "ulvoxen_app/screens/messages/conversation_ports.h"
#include "ulvoxen_app/screens/messages/messages_controller.h"
#include "ulvoxen_app/screens/people/tests/bed_screen_ports.h"
#include "ulvoxen_app/storage/files/byte_stream.h"
#include "ulvoxen_app/messaging/repository/message_repository.h"
#include "ulvoxen_app/translation/local_translation_platform.h"
#include "ulvoxen_app/translation/native_translation_engine.h"
#include "ulvoxen_app/translation/native_translation_packs.h"
#include "ulvoxen_app/translation/translation_runtime.h"
#include "ulvoxen_app/translation/translation_transfers.h"

namespace ulvox {
namespace {

// The bytes of the members the engine was last given, and the input of its
// last run.
struct BedEngine {
    // Runs the path of a language pack between two devices, from asking and sending to installing
    // and translating, with a small engine in place of the native one. SetUp reads the catalogue
    // and picks the Spanish to English pack; startJoined connects A and B, registers each one's
    // platform, runtime and transfers, and opens a conversation on both. The tests then act
    // through the bubbles' controllers and pump the bed until the other side shows the result. The
    // engine leaves what it was given in one global record, which the first test reads at the end.
    std::size_t memberBytes = 0;
    std::string input;
};
// Global because the entry points below are plain functions with no fixture to reach. Both devices
// write to it, so it tells of the latest open and run on either.
BedEngine bedEngine;

// Buffers are keyed by component number. Entries of a std::map stay in place when others are
// added, so a pointer given out for one component survives the allocation of the next.
struct BedPack {
    std::map<std::uint32_t, std::vector<std::uint8_t>> buffers;
};

std::uint32_t bedAbi() { return 1; }
void* bedPackCreate() { return new BedPack; }
std::uint8_t* bedAllocate(void* pack, std::uint32_t component, std::uint32_t bytes) {
    auto& buffer = static_cast<BedPack*>(pack)->buffers[component];
    // Allocating a component again discards its former contents and may move the buffer, so an
    // earlier pointer for the same component must no longer be used.
    buffer.assign(bytes, 0);
    return buffer.data();
}
void bedPackClose(void* pack) { delete static_cast<BedPack*>(pack); }
// Takes the pack over: it adds up the buffer sizes and then frees it, so the caller must not close
// the pack after a successful open. Buffers of 100 and 50 bytes are recorded as 150.
void* bedOpen(void* pack) {
    auto* owned = static_cast<BedPack*>(pack);
    bedEngine.memberBytes = 0;
    for (const auto& [component, buffer] : owned->buffers) bedEngine.memberBytes += buffer.size();
    delete owned;
    // A distinct allocation serves as the engine handle. It only has to be non-null here, and
    // bedClose frees it as the same type.
    return new int(1);
}
std::uint32_t bedRun(void*, const std::uint8_t* input, std::uint32_t inputBytes, std::uint8_t* output,
                     std::uint32_t capacity) {
    // The whole input is recorded, even when the output below is cut to the capacity.
    bedEngine.input.assign(reinterpret_cast<const char*>(input), inputBytes);
    // Writes no more than fits and returns the number written: 15 bytes of input with room for 10
    // give 10. The bytes are unsigned, which keeps them in the range std::toupper accepts.
    const std::uint32_t written = std::min(inputBytes, capacity);
    for (std::uint32_t i = 0; i < written; ++i) output[i] = static_cast<std::uint8_t>(std::toupper(input[i]));
    return written;
}
void bedClose(void* handle) { delete static_cast<int*>(handle); }

class BedEngineSymbols final : public TranslationSymbols {
public:
    void* find(const char* name) const override {
        static const std::map<std::string, void*> table = {
            {"uvx_translation_abi", reinterpret_cast<void*>(&bedAbi)},
            {"uvx_translation_pack_create", reinterpret_cast<void*>(&bedPackCreate)},
            {"uvx_translation_pack_allocate", reinterpret_cast<void*>(&bedAllocate)},
            {"uvx_translation_pack_close", reinterpret_cast<void*>(&bedPackClose)},
            {"uvx_translation_open", reinterpret_cast<void*>(&bedOpen)},
            {"uvx_translation_run", reinterpret_cast<void*>(&bedRun)},
            {"uvx_translation_close", reinterpret_cast<void*>(&bedClose)},
        };
        // An unknown name yields null, as a failed symbol lookup in a shared library does, so a
        // renamed entry point shows up as a missing one.
        const auto found = table.find(name);
        return found == table.end() ? nullptr : found->second;
    }
};

std::string packsFolder() { return ULVOX_TRANSLATION_PACKS_DIR; }

// A file that cannot be opened gives an empty string and no error, which is why SetUp checks the
// manifest for emptiness before parsing it. Binary mode keeps the bytes of a pack unchanged.
std::string readText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The file dialog: hands over the one file the test put in place.
class PackPickers final : public ConversationPickers {
public:
    std::string path;

    QCoro::Task<std::optional<PickedConversationFile>> pickImage(ConversationImageSource) override {
        co_return std::nullopt;
    }
    QCoro::Task<std::vector<PickedConversationFile>> pickFiles() override {
        // The offered name is the last part of the path, so a file stored under a pack's name is
        // also sent under that name. The second test depends on this.
        std::vector<PickedConversationFile> picked{{path, std::filesystem::path(path).filename().string()}};
        co_return picked;
    }
    bool usesSecureTransport(const std::string&) const override { return false; }
};

class TranslationPacksBedTest : public test::MessagingBedTest {
protected:
    void SetUp() override {
        // Set on the bed before any device is added to it.
        giveFileRoads(bed);
        AppLifecycleBinding::instance().setState(AppLifecycleState::resumed);
        const std::string manifest = readText(packsFolder() + "/catalogue.json");
        ASSERT_FALSE(manifest.empty()) << "the build makes the catalogue";
        catalogue = TranslationCatalogue::fromManifest(manifest);
        const auto route = catalogue.route({"es", "en"});
        // The pair must be served by exactly one pack, since the tests install and send just this
        // one. The check also guards the front() call below.
        ASSERT_TRUE(route && route->size() == 1);
        spanishToEnglish = route->front();
    }
    void TearDown() override {
        // Entries refer to their chat by plain pointer, so they go before the chats, and both go
        // before the devices whose services they use.
        entries.clear();
        chats.clear();
        test::MessagingBedTest::TearDown();
        AppLifecycleBinding::instance().reset();
    }

    // Both devices joined over loopback LAN, each with translation as the
    // application registers it and its conversation open on the other.
    void startJoined() {
        addDevices({"A", "B"});
        startAll();
        // The screens are opened only once the two devices are connected, so the tests do not
        // depend on how the connection is made.
        ASSERT_TRUE(advanceUntil([&] { return directlyJoined("A", "B"); }));
        for (const std::string name : {"A", "B"}) {
            AppServices& services = bed.device(name).services();
            // Each device gets its own folder for packs, so a pack installed on A is not found on
            // B until B installs it.
            platforms[name] = std::make_shared<NativeTranslationPlatform>(
                translationPackDirectoryIn(caches.file(name)), NativeTranslationEngine(std::make_shared<BedEngineSymbols>()),
                TranslationDownloadSettings{});
            // The three build on each other: the runtime takes the platform, and the transfers
            // take the runtime. All are registered before the screens open, so that bubbles can
            // find them.
            runtimes[name] = services.registerService(std::make_shared<TranslationRuntime>(catalogue, platforms[name]));
            transfers[name] = services.registerService(std::make_shared<TranslationTransfers>(
                runtimes[name], privateTranslationMessaging(messaging[name].messages, services.read<MessageRepository>())));
            // The same object is kept in the map under its concrete type, so that a test can set
            // the path that the registered picker will hand out.
            services.registerService<ConversationPickers>(pickers[name] = std::make_shared<PackPickers>());
        }
        onA = &open("A", "B");
        onB = &open("B", "A");
    }

    ChatController& open(const std::string& on, const std::string& peer) {
        AppServices& services = bed.device(on).services();
        bindScreenPorts(services);
        // Registering is skipped when the device already has a controller, so opening a second
        // conversation on it shares the first one's.
        if (!services.contains<MessagesController>()) {
            services.registerService(std::make_shared<MessagesController>(services));
        }
        // The source sheet: Spanish, as the user taps it.
        class Spanish final : public test::ForwardingDialogs {
        public:
            using ForwardingDialogs::ForwardingDialogs;
            bool translationSourceOffered() const override { return true; }
            QCoro::Task<std::optional<QString>> chooseTranslationSource(QStringList offered,
                                                                        std::optional<QString>) override {
                // Spanish is chosen only if the screen offers it; otherwise the sheet counts as
                // cancelled. A missing offer thus shows up as a translation that does not come.
                if (!offered.contains(QStringLiteral("es"))) co_return std::nullopt;
                co_return std::optional<QString>(QStringLiteral("es"));
            }
        };
        ChatPorts ports = chatPorts(services);
        ports.route = std::make_shared<test::ShownRoute>();
        // Wraps the dialogs that chatPorts made, so that only the source sheet is answered here
        // and the other questions still go to the graph.
        ports.dialogs = std::make_shared<Spanish>(ports.dialogs);
        Device device;
        device.id = id(peer);
        device.username = peer;
        chats.push_back(std::make_unique<ChatController>(services.read<MessagesController>(), device, std::move(ports),
                                                         lookupAppLocalizations(LocaleCode::parse(u"en"))));
        // Returns without waiting for the conversation to load; the tests pump the bed until what
        // they need is listed.
        chats.back()->start();
        return *chats.back();
    }

    // The bubble the open conversation's list gives the listed message.
    ChatBubbleController& bubbleOf(ChatController& chat, const Message& message) {
        auto entry = std::make_unique<ChatEntry>();
        entry->setChat(&chat);
        entry->setUniqueId(QString::fromStdString(message.uniqueId));
        // Called for its effect, before the controller is read below; the returned value is not
        // needed.
        entry->bubble();
        // The entry is kept until TearDown, because the returned controller belongs to it and the
        // tests hold only a reference.
        entries.push_back(std::move(entry));
        return *entries.back()->bubbleController();
    }

    // Searches from row 0 and returns a copy of the first match, so the result stays valid when
    // the list changes while the bed is pumped.
    static std::optional<Message> listed(ChatController& chat, const std::function<bool(const Message&)>& matches) {
        for (int row = 0; row < chat.list().rowCount(); ++row) {
            const Message& message = chat.list().messageAt(row);
            if (matches(message)) return message;
        }
        return std::nullopt;
    }
    // A received file of that name, whole on the device.
    static std::optional<Message> receivedFile(ChatController& chat, const std::string& name) {
        return listed(chat, [&](const Message& message) {
            // Path, size and hash must all be present. A message that merely announces the file
            // does not count, so waiting on this means waiting for a complete transfer.
            return !message.sent && message.fileName == std::optional<std::string>(name) && message.filePath &&
                   message.fileSize && message.fileHash;
        });
    }

    // Installs directly from the build's folder, without a conversation, to give a device its
    // starting pack. The guard always agrees, so the installation is not withdrawn midway.
    void installOn(const std::string& name, const TranslationPack& pack) {
        FileByteStream stream(posix::openFile(packsFolder() + "/" + pack.fileName(), O_RDONLY), 65536);
        bed.run(runtimes[name]->install(pack, stream, [] { return true; }));
    }

    // Gives up after 60 seconds and returns false, so a condition that is not met becomes a failed
    // assertion instead of a hang.
    bool pumpUntil(const std::function<bool()>& condition) { return bed.pumpUntil(condition, std::chrono::seconds(60)); }

    test::TemporaryFolder caches;
    test::TemporaryFolder sources;
    TranslationCatalogue catalogue;
    TranslationPack spanishToEnglish;
    std::map<std::string, std::shared_ptr<NativeTranslationPlatform>> platforms;
    std::map<std::string, std::shared_ptr<TranslationRuntime>> runtimes;
    std::map<std::string, std::shared_ptr<TranslationTransfers>> transfers;
    std::map<std::string, std::shared_ptr<PackPickers>> pickers;
    std::vector<std::unique_ptr<ChatController>> chats;
    std::vector<std::unique_ptr<ChatEntry>> entries;
    ChatController* onA = nullptr;
    ChatController* onB = nullptr;
};

TEST_F(TranslationPacksBedTest, APackAskedForInTheConversationIsSentInstalledFromTheBubbleAndTranslates) {
    // A fatal assertion inside a helper ends only the helper. This wrapper ends the test as well,
    // before it uses screens that were not opened.
    ASSERT_NO_FATAL_FAILURE(startJoined());
    installOn("A", spanishToEnglish);
    ASSERT_TRUE(platforms["A"]->contains(spanishToEnglish));
    // Fixes the starting point: A alone has the pack, so the check on B's platform further down
    // can only pass through an installation during the test.
    ASSERT_FALSE(platforms["B"]->contains(spanishToEnglish));

    // B asks, as the pack's sheet does.
    auto asking = SharedResult<bool>::fromTask(transfers["B"]->request(
        spanishToEnglish, "A", "Could you send me Spanish to English?", [] { return true; }, id("A")));
    // The result may be read only once the request has finished, hence the wait before value().
    ASSERT_TRUE(pumpUntil([&] { return asking.isFinished(); }));
    ASSERT_TRUE(asking.value()) << "the request was not admitted";

    // A's bubble of the request offers to send the pack, and sends it.
    ASSERT_TRUE(pumpUntil([&] {
        return listed(*onA, [](const Message& message) { return !message.sent && message.translationRequest(); })
            .has_value();
    })) << "A never listed B's request";
    const Message request =
        *listed(*onA, [](const Message& message) { return !message.sent && message.translationRequest(); });
    ChatBubbleController& requestBubble = bubbleOf(*onA, request);
    // The bubble returns a general object pointer; the cast gives null both when no card is
    // offered and when it is of another type.
    auto* share = qobject_cast<TranslationTransferCardController*>(requestBubble.packShare());
    ASSERT_NE(share, nullptr) << "A's bubble of the request offers no share";
    ASSERT_TRUE(pumpUntil([&] { return share->visible(); })) << "the share card never showed on A";
    share->act();
    // Waits for either outcome, so a refused send ends the wait at once and its text appears in
    // the failure message instead of a timeout.
    ASSERT_TRUE(pumpUntil([&] { return share->done() || !share->errorText().isEmpty(); }));
    EXPECT_TRUE(share->errorText().isEmpty()) << share->errorText().toStdString();
    EXPECT_TRUE(share->done());

    // B's bubble of the received file installs it.
    ASSERT_TRUE(pumpUntil([&] { return receivedFile(*onB, spanishToEnglish.fileName()).has_value(); }))
        << "B never held the pack file whole";
    const Message packFile = *receivedFile(*onB, spanishToEnglish.fileName());
    ChatBubbleController& fileBubble = bubbleOf(*onB, packFile);
    // The file A sent matches the catalogue's pack, so the bubble offers the installation and no
    // warning. The second test covers the opposite case.
    EXPECT_FALSE(fileBubble.packMismatch());
    auto* install = qobject_cast<TranslationTransferCardController*>(fileBubble.packInstall());
    ASSERT_NE(install, nullptr) << "B's bubble of the pack offers no install";
    ASSERT_TRUE(pumpUntil([&] { return install->visible(); }));
    // The card must not be finished before act(), otherwise the wait below would pass without any
    // installation.
    ASSERT_FALSE(install->done());
    install->act();
    ASSERT_TRUE(pumpUntil([&] { return install->done() || !install->errorText().isEmpty(); }));
    EXPECT_TRUE(install->errorText().isEmpty()) << install->errorText().toStdString();
    // Asks the platform and not the card, so the result is confirmed where later translations look
    // for the pack.
    EXPECT_TRUE(platforms["B"]->contains(spanishToEnglish));

    // A writes in Spanish; B's bubble translates it through the pack it installed.
    onA->setEntryText(QStringLiteral("Hola, mi amigo."));
    // Goes through A's composer as a user's message would, and travels over the bed to B as an
    // ordinary text.
    onA->send();
    ASSERT_TRUE(pumpUntil([&] {
        return listed(*onB, [](const Message& message) {
                   return message.message == std::optional<std::string>("Hola, mi amigo.");
               }).has_value();
    }));
    const Message text =
        *listed(*onB, [](const Message& message) { return message.message == std::optional<std::string>("Hola, mi amigo."); });
    ChatBubbleController& textBubble = bubbleOf(*onB, text);
    MessageTranslationController* translation = textBubble.translationController();
    ASSERT_NE(translation, nullptr);
    // The offer may come later than the bubble, so the test pumps until it is there before it
    // looks at the mode.
    ASSERT_TRUE(pumpUntil([&] { return translation->canTranslate(); })) << "B's bubble never offered Translate";
    EXPECT_EQ(translation->mode(), QStringLiteral("offer"));
    // Opens the source sheet, which the overridden dialog answers with Spanish; the translation
    // then follows by itself.
    translation->chooseSource();
    ASSERT_TRUE(pumpUntil([&] { return translation->showTranslation() || translation->failed(); }));
    // The upper-case text can come only from the bed's engine, and the recorded input below shows
    // that the engine received the message unchanged.
    EXPECT_EQ(translation->translation(), QStringLiteral("HOLA, MI AMIGO."));
    EXPECT_EQ(bedEngine.input, "Hola, mi amigo.");
    EXPECT_GT(bedEngine.memberBytes, 0u) << "the engine was given the installed pack's members";
}

TEST_F(TranslationPacksBedTest, AFileNamedLikeThePackWithOtherBytesShowsTheMismatchOnlyWhereReceived) {
    ASSERT_NO_FATAL_FAILURE(startJoined());
    // The pack's name and size, other bytes.
    const std::string path = sources.file(spanishToEnglish.fileName());
    {
        std::string bytes = readText(packsFolder() + "/" + spanishToEnglish.fileName());
        ASSERT_EQ(static_cast<std::int64_t>(bytes.size()), spanishToEnglish.data.bytes());
        // Flips bits in the middle byte. An exclusive or with a non-zero value always changes the
        // byte, and the length stays the same, so neither name nor size gives the file away.
        bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x5a);
        std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    // The path must be set before attach, which asks the picker for its file.
    pickers["A"]->path = path;
    onA->attach(QStringLiteral("file"));
    ASSERT_TRUE(pumpUntil([&] { return receivedFile(*onB, spanishToEnglish.fileName()).has_value(); }))
        << "B never held A's file whole";
    ChatBubbleController& received = bubbleOf(*onB, *receivedFile(*onB, spanishToEnglish.fileName()));
    EXPECT_TRUE(received.packMismatch());
    // A mismatched file offers no installation, and the line below checks that the transfers do
    // not take it for a known pack either.
    EXPECT_EQ(received.packInstall(), nullptr);
    EXPECT_FALSE(transfers["B"]->knownAttachment(received.message()).has_value());

    // A's sending ends with B's read receipt.
    EXPECT_TRUE(pumpUntil([&] {
        const auto mine = listed(*onA, [&](const Message& message) {
            return message.sent && message.fileName == std::optional<std::string>(spanishToEnglish.fileName());
        });
        // The message is looked up anew on each turn, because listed() returns a copy whose status
        // would not change.
        return mine && mine->status == MessageStatus::read;
    }));

    // The same file sent by B: its own bubble warns of nothing.
    pickers["B"]->path = path;
    // Sends the very bytes B has just been warned about, so the only difference for B's bubble is
    // the direction of the message.
    onB->attach(QStringLiteral("file"));
    ASSERT_TRUE(pumpUntil([&] {
        return listed(*onB, [&](const Message& message) {
                   return message.sent && message.fileName == std::optional<std::string>(spanishToEnglish.fileName());
               }).has_value();
    }));
    ChatBubbleController& sent = bubbleOf(*onB, *listed(*onB, [&](const Message& message) {
        return message.sent && message.fileName == std::optional<std::string>(spanishToEnglish.fileName());
    }));
    EXPECT_FALSE(sent.packMismatch());
    EXPECT_EQ(sent.packInstall(), nullptr);
    // The transfers give the same answer as the bubble, so the exemption for sent files does not
    // rest on the display alone.
    EXPECT_FALSE(transfers["B"]->isMismatchedAttachment(sent.message()));
    // A receives it as B received A's: a mismatch there.
    ASSERT_TRUE(pumpUntil([&] { return receivedFile(*onA, spanishToEnglish.fileName()).has_value(); }))
        << "A never held B's file whole";
    // Closes the circle: the file that raised no warning on its sender does count as mismatched on
    // the receiver.
    EXPECT_TRUE(transfers["A"]->isMismatchedAttachment(*receivedFile(*onA, spanishToEnglish.fileName())));
    // B's sending ends with A's read receipt.
    EXPECT_TRUE(pumpUntil([&] {
        const auto mine = listed(*onB, [&](const Message& message) {
            return message.sent && message.fileName == std::optional<std::string>(spanishToEnglish.fileName());
        });
        return mine && mine->status == MessageStatus::read;
    }));
    // Waits until both screens are idle, so that no file sending is still running when TearDown
    // destroys the chats.
    EXPECT_TRUE(pumpUntil([&] { return onA->pendingWork() == 0 && onB->pendingWork() == 0; }))
        << "a file's sending never ended";
}

}  // namespace
}  // namespace ulvox
