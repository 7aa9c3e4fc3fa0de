// What the conversation screen's tests share: a messages controller over a
// real repository and encrypted history (the message service stores what
// it is asked to send, or waits at a gate), the ports the screen reads of
// the rest of the graph as plain values a case sets, and a log of what the
// screen showed and sent.
#pragma once

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QCoroTask>
#include <QEventLoop>
#include <QTimer>

#include <gtest/gtest.h>

#include "test_support/async_test.h"
#include "test_support/temporary_folder.h"
#include "ulvox_async/shared_result.h"
#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/files/attachments/attachment_source.h"
#include "ulvoxen_app/files/attachments/attachment_store.h"
#include "ulvoxen_app/kernel/app_lifecycle_binding.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/l10n/app_localizations.h"
#include "ulvoxen_app/l10n/locale_lookup.h"
#include "ulvoxen_app/messaging/repository/local_profile_source.h"
#include "ulvoxen_app/messaging/repository/message_repository.h"
#include "ulvoxen_app/messaging/webcrypto/webcrypto_encryption_service.h"
#include "ulvoxen_app/errors/error_handler_service.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"
#include "ulvoxen_app/kernel/platform/platform_channels.h"
#include "ulvoxen_app/model/message_admission.h"
#include "ulvoxen_app/screens/chat/chat_controller.h"
#include "ulvoxen_app/screens/chat/tests/chat_test_ports.h"
#include "ulvoxen_app/screens/messages/conversation_ports.h"
#include "ulvoxen_app/screens/messages/messages_controller.h"
#include "ulvoxen_app/storage/testing/history_rows_test_support.h"
#include "ulvoxen_app/storage/testing/storage_test_support.h"
#include "ulvoxen_app/files/testing/unused_attachment_store.h"
#include "ulvoxen_app/transport_service/core/peer_connection_request.h"
#include "ulvoxen_app/transport_service/ports/private_message_stream.h"
#include "ulvoxen_app/transport_service/ports/private_messaging_ports.h"

namespace ulvox::test {

using ChatLog = std::vector<std::string>;

// Builds a conversation screen over fakes whose answers come from one shared ChatWorld, while
// messages go through a real repository and an open history database. setUpGraph registers the
// services, open() starts a ChatController on fresh ports, and settle() turns the event loop until
// the controllers report no pending work. The fakes hold the world by reference, so a value
// changed in the middle of a case shows at the screen's next question, without any notification.
// What the screen asks for lands in the ChatLog or in the world's lists and counters.
// tearDownGraph takes the screens down before the services and the database they use.
inline Device chatDevice(std::string id, std::string endpoint, std::string name) {
    Device device;
    device.id = std::move(id);
    device.endpointId = std::move(endpoint);
    device.username = std::move(name);
    return device;
}

// Answers kMe as the local id, the same id that storeConversation and arrive write into their
// messages, so stored rows and the screen agree on which side is this device.
class ChatProfile final : public LocalProfileSource {
public:
    std::string localDeviceId() const override { return kMe; }
    std::string localNickname() const override { return "Me"; }
};

// The digest is the text with a prefix: "hello" gives "digest of hello". Equal texts therefore get
// equal digests, and a failed expectation shows which text was hashed.
class ChatDigest final : public WebCryptoEncryptionService {
public:
    std::string generateMessageHash(const std::string& text) const override { return "digest of " + text; }
};

class ChatAcks final : public AckService {
public:
    explicit ChatAcks(std::shared_ptr<ChatLog> log) : m_log(std::move(log)) {}
    // Nothing goes to a peer: the acknowledgement ends at once and leaves a line such as "ack m0"
    // for the case to check.
    QCoro::Task<void> sendReadAck(Message message) override {
        m_log->push_back("ack " + message.uniqueId);
        co_return;
    }

private:
    std::shared_ptr<ChatLog> m_log;
};

// Stores every text it is asked to send as sent (a reply with its quote).
class ChatMessages final : public MessageService {
public:
    ChatMessages(std::shared_ptr<ChatLog> log, AppServices& services) : m_log(std::move(log)), m_services(services) {}

    // Texts, and files, wait here while set.
    std::optional<SharedResult<void>> gate;
    // Separate from the text gate, so a case can hold a file's sending while texts still go
    // through, or the reverse.
    std::optional<SharedResult<void>> fileGate;
    // Both streams are owned here, and this service publishes to neither by itself.
    // ChatGraph::arrive publishes to incoming; a case that needs an update publishes to updated on
    // its own.
    PrivateMessageStream incoming;
    PrivateMessageStream updated;

    // Runs the body straight away, with no wait for sends in progress. The task is kept in a local
    // so that it lives in this coroutine's frame until it has finished.
    QCoro::Task<void> duringFileHistoryErasure(ErasureBody body) override {
        auto running = body();
        co_await running;
    }
    QCoro::Task<std::optional<Message>> sendMessage(std::string text, std::string addressee, std::string,
                                                    PrivateTextSend options) override {
        // Logged before the gate, so a case can see that a send was asked for while it is still
        // held. Draft features append in a fixed order: a text "hi" to "p" quoting "m1" logs "send
        // hi to p quoting m1".
        m_log->push_back("send " + text + " to " + addressee +
                         (options.draft && options.draft->location ? std::string(" with its position") : "") +
                         (options.draft && options.draft->replyTo ? " quoting " + *options.draft->replyTo : "") +
                         (options.draft && options.draft->express ? " express " + std::to_string(*options.draft->express)
                                                                  : ""));
        if (gate) {
            // The shared result is copied into the coroutine's frame, since the case may clear or
            // replace the optional while this send is suspended on it.
            const SharedResult<void> waiting = *gate;
            co_await waiting;
        }
        // The draft is stored with its status changed to sent, and the id the repository gives is
        // set on the returned copy. The caller thus gets a message that matches its row in the
        // history.
        MessageChanges changes;
        changes.status = MessageStatus::sent;
        Message stored = options.draft->copyWith(changes);
        auto saving = m_services.read<MessageRepository>()->saveMessage(stored);
        stored.id = co_await saving;
        std::optional<Message> result = stored;
        co_return result;
    }
    QCoro::Task<void> sendPortableFile(std::shared_ptr<const AttachmentSource> source, std::string addressee,
                                       std::string, PortableFileSend) override {
        // A file leaves only this log line and, if set, the wait at its gate. No history row is
        // written and no update is published, unlike in sendMessage.
        m_log->push_back("send file " + source->name() + " to " + addressee);
        if (fileGate) {
            const SharedResult<void> waiting = *fileGate;
            co_await waiting;
        }
    }
    PrivateMessageStream& incomingMessages() override { return incoming; }
    PrivateMessageStream& updatedMessages() override { return updated; }

private:
    std::shared_ptr<ChatLog> m_log;
    AppServices& m_services;
};

// A pending connection request of the device, named "Peer".
inline std::shared_ptr<PeerConnectionRequest> chatRequest(const std::string& deviceId, bool outgoing,
                                                         bool verificationOnly = false, bool wave = false) {
    // The code is a fixed value, so a case can compare it literally. The first two actions finish
    // at once without doing anything and the other three are left empty.
    PeerConnectionRequest::Fields fields;
    fields.name = "Peer";
    fields.code = "042137";
    fields.deviceId = deviceId;
    fields.outgoing = outgoing;
    fields.verificationOnly = verificationOnly;
    fields.wave = wave;
    auto nothing = []() -> QCoro::Task<void> { co_return; };
    return std::make_shared<PeerConnectionRequest>(fields, PeerConnectionRequest::Actions{nothing, nothing, {}, {}, {}});
}

// The graph as the screen reads it, one value per port.
struct ChatWorld {
    // A device without an entry here counts as offline, and one without an entry in devices is not
    // found at all; see WorldContact.
    std::map<std::string, DeviceStatus> status;
    std::map<std::string, Device> devices;
    // These flags are not kept per device: WorldContact ignores the id it is asked about, so one
    // value answers for every person in the case. The defaults describe an open, consented
    // conversation.
    bool consent = true;
    bool consentExpired = false;
    bool waiting = false;
    bool resumption = false;
    bool resumed = false;
    bool identityWait = false;
    bool blocked = false;
    bool restricted = false;
    // The meeting-point dialog's answer; none cancels it.
    std::optional<std::pair<std::string, std::optional<SharedLocation>>> meetingPoint;
    // Makes the contact restricted while the meeting-point dialog is open, so the change falls
    // between the screen's check before the dialog and whatever it does with the answer.
    bool restrictWhileMeeting = false;
    bool authorized = false;
    bool reactionChannel = true;
    bool recording = false;
    bool routeCurrent = true;
    bool focus = true;
    bool visible = true;
    // Raised to withdraw every visibility guard captured so far.
    int visibilityGeneration = 0;
    // An entry holding no message answers the same as a missing entry: the lookup finds nothing.
    std::map<std::string, std::optional<Message>> quoteTargets;
    // The pending connection requests, and those whose dialog was opened.
    std::vector<std::shared_ptr<PeerConnectionRequest>> requests;
    std::vector<std::shared_ptr<PeerConnectionRequest>> openedRequests;
    // Quote lookups and reaction sends wait here while set.
    std::optional<SharedResult<void>> quoteGate;
    std::optional<SharedResult<void>> reactionGate;
    // Read after the reaction gate opens, so a case can decide on the failure while the reaction
    // is still waiting.
    bool reactionFails = false;
    // The foot's cards: the person's pending confirmation (their name), the
    // identity-change notice, and whether a cancelled renewal can be
    // retried now (a retry answers `retrySends`).
    std::optional<std::string> confirmation;
    std::optional<IdentityNoticeState> notice;
    bool retryOffered = false;
    bool retrySends = true;
    int retries = 0;
    // The home registered its area hook; each showing of the area tab, with
    // the renewal name it was given ("area" alone without one).
    bool areaHook = false;
    std::vector<std::string> areaShown;
    // Identity changes the cards accepted.
    int acceptances = 0;
    std::optional<QDateTime> privateInternetUntil;
    bool liveVideo = false;
    std::vector<std::string> privateInternetOpened;
    std::vector<std::string> liveVideoOpened;
};

// The voice-note recorder: a start may wait at a gate or be refused; a stop
// writes the note into the folder.
class ChatRecorder final : public VoiceNoteRecorder {
public:
    ChatRecorder(ChatWorld& world, std::filesystem::path folder) : m_world(world), m_folder(std::move(folder)) {}

    int starts = 0;
    bool permission = true;
    std::optional<SharedResult<void>> startGate;
    // The recorder's refusal of what it wrote.
    std::optional<std::string> stopFailure;

    QCoro::Task<bool> startRecording() override {
        // Counts attempts, not recordings: a start that is refused or still held at the gate has
        // already been counted.
        ++starts;
        if (startGate) {
            const SharedResult<void> gate = *startGate;
            co_await gate;
        }
        // Set after the gate, so the screen sees no recording while the start is waiting.
        // Permission is also read here, which lets a case withdraw it during the wait.
        m_world.recording = permission;
        co_return permission;
    }
    QCoro::Task<std::optional<std::string>> stopRecording() override {
        // Cleared before the failure is thrown, so a refused stop still leaves the recorder idle.
        m_world.recording = false;
        if (stopFailure) throw PlatformException("audio", *stopFailure);
        // The counter goes up before use and gives each note its own file: audio_1.m4a, then
        // audio_2.m4a. A stop that throws uses up no number.
        const std::string path = (m_folder / ("audio_" + std::to_string(++m_notes) + ".m4a")).string();
        // The temporary stream closes at the end of this statement, so the three bytes are in the
        // file before its path is handed back.
        std::ofstream(path) << "aac";
        std::optional<std::string> file = path;
        co_return file;
    }
    void cancelRecording() override { m_world.recording = false; }

private:
    ChatWorld& m_world;
    std::filesystem::path m_folder;
    int m_notes = 0;
};

// The person's facts as the world holds them.
class WorldContact : public ChatContactFacts {
public:
    explicit WorldContact(ChatWorld& world) : w(world) {}

    std::string localDeviceId() const override { return kMe; }
    // Returns a copy of the world's device, so a later change to the map does not reach a screen
    // that already holds the answer.
    std::optional<Device> findDevice(const std::string& id) const override {
        const auto found = w.devices.find(id);
        if (found == w.devices.end()) return std::nullopt;
        return found->second;
    }
    DeviceStatus deviceStatus(const std::string& id) const override {
        const auto found = w.status.find(id);
        return found == w.status.end() ? DeviceStatus::offline : found->second;
    }
    bool hasConversationConsent(const std::string&) const override { return w.consent; }
    bool waitingForConversationConsent(const std::string&) const override { return w.waiting; }
    std::vector<std::shared_ptr<PeerConnectionRequest>> pendingRequests() const override { return w.requests; }
    bool consentExpired(const std::string&) const override { return w.consentExpired; }
    bool needsConversationResumption(const std::string&) const override { return w.resumption; }
    bool conversationResumed(const std::string&) const override { return w.resumed; }
    bool identityWait(const std::string&) const override { return w.identityWait; }
    bool isBlacklisted(const std::string&) const override { return w.blocked; }
    bool contactsRestricted() const override { return w.restricted; }
    bool isAuthorizedContact(const std::string&) const override { return w.authorized; }
    bool hasReactionChannel(const std::string&) const override { return w.reactionChannel; }
    std::optional<std::string> contactConfirmation(const std::string&) const override { return w.confirmation; }
    std::optional<IdentityNoticeState> identityNotice(const std::string&) const override { return w.notice; }
    std::optional<QDateTime> privateInternetExpiresAt(const std::string&) const override {
        return w.privateInternetUntil;
    }
    bool liveVideoOffered(const std::string&) const override { return w.liveVideo; }

protected:
    ChatWorld& w;
};

// The identity-change card accepts into the world; a cancelled renewal's
// retry while the world offers one.
class WorldActions : public ChatContactActions {
public:
    explicit WorldActions(ChatWorld& world) : w(world) {}

    std::optional<IdentityChangeCardPorts> identityCardPorts(const std::string&,
                                                             std::function<ContactRenewalScene::Feedback()> feedback,
                                                             std::function<bool()> routeCurrent) override {
        IdentityChangeCardPorts card;
        // The callback takes the world's address and not this object, because the card may be kept
        // after the port that made it is gone. The world belongs to the fixture and outlives both.
        ChatWorld* world = &w;
        card.accept = [world](std::function<bool()>,
                              std::function<void(ContactRenewalScene::Check)>) -> QCoro::Task<bool> {
            // Accepting always succeeds and calls neither the guard nor the check callback it is
            // given; the count is the only trace a case can look at.
            ++world->acceptances;
            co_return true;
        };
        card.captureFeedback = std::move(feedback);
        card.routeCurrent = std::move(routeCurrent);
        return card;
    }
    std::function<QCoro::Task<bool>()> identityRetry(const std::string&) override {
        // An empty function means there is nothing to retry, so a caller must test it before
        // calling. The offer is read now, while the retry's answer is read when the retry runs.
        if (!w.retryOffered) return {};
        ChatWorld* world = &w;
        return [world]() -> QCoro::Task<bool> {
            ++world->retries;
            co_return world->retrySends;
        };
    }

protected:
    ChatWorld& w;
};

// Quotes and reactions as the world answers them, logged.
class WorldConversation : public ChatConversationPort {
public:
    WorldConversation(ChatWorld& world, std::shared_ptr<ChatLog> log) : w(world), m_log(std::move(log)) {}

    // Hides exactly the text "hidden". A message without any text compares unequal to it and is
    // therefore shown.
    bool showsPrivateMessage(const Message& message) const override { return message.message != std::string("hidden"); }
    QCoro::Task<std::optional<Message>> quoteTarget(std::string, std::string uniqueId) override {
        // The lookup is logged before the gate and the map is read after it, so a case can put the
        // target in place while the lookup waits. Repeated lookups of one id show up as repeated
        // lines.
        m_log->push_back("look up " + uniqueId);
        if (w.quoteGate) {
            const SharedResult<void> gate = *w.quoteGate;
            co_await gate;
        }
        const auto found = w.quoteTargets.find(uniqueId);
        co_return found == w.quoteTargets.end() ? std::nullopt : found->second;
    }
    QCoro::Task<void> sendReaction(std::string, std::string uniqueId, std::optional<PrivateReactionChoice> choice,
                                   AdmissionCheck) override {
        // An empty choice is logged as "none", so "react m3 none" stands for a call that carried
        // no reaction. The line is written even if the send later fails.
        m_log->push_back("react " + uniqueId + " " + (choice ? privateReactionChoiceText(*choice) : "none"));
        if (w.reactionGate) {
            const SharedResult<void> gate = *w.reactionGate;
            co_await gate;
        }
        if (w.reactionFails) throw MessageAdmissionCancelled();
    }

protected:
    ChatWorld& w;
    std::shared_ptr<ChatLog> m_log;
};

// The screens the world records as opened; no walkie-talkie here.
class WorldNavigation : public ChatNavigation {
public:
    explicit WorldNavigation(ChatWorld& world) : w(world) {}

    void openRequest(std::shared_ptr<PeerConnectionRequest> request) override {
        w.openedRequests.push_back(std::move(request));
    }
    void openPrivateInternet(std::string deviceId) override { w.privateInternetOpened.push_back(std::move(deviceId)); }
    bool openLiveVideo(std::string deviceId, std::string name) override {
        // Device id and name are joined by a space into one entry, and opening is always reported
        // as successful.
        w.liveVideoOpened.push_back(deviceId + " " + name);
        return true;
    }
    bool homeAreaAvailable() const override { return w.areaHook; }
    void showHomeArea(std::optional<QString> renewalName) override {
        // The entry tells the two kinds of showing apart: with the name "Ana" it reads "area for
        // Ana", without a name it is "area".
        w.areaShown.push_back(renewalName ? "area for " + renewalName->toStdString() : "area");
    }

protected:
    ChatWorld& w;
};

// The route, focus and visibility the world sets.
class WorldRoute : public ChatRoutePort {
public:
    explicit WorldRoute(ChatWorld& world) : w(world) {}

    bool routeCurrent() const override { return w.routeCurrent; }
    bool foregroundFocus() const override { return w.focus; }
    bool contentVisible() const override { return w.visible; }
    std::function<bool()> captureVisibleContent() override {
        ChatWorld* world = &w;
        // The generation is copied at capture while visibility is read at each call. A guard
        // captured at generation 0 turns false for good once the case raises it to 1, even if the
        // content is visible again; a guard captured afterwards holds.
        const int generation = w.visibilityGeneration;
        return [world, generation] { return world->visible && world->visibilityGeneration == generation; };
    }

protected:
    ChatWorld& w;
};

// What the screen shows, logged; the meeting-point dialog answers the
// world's point.
class WorldDialogs : public ChatDialogs {
public:
    WorldDialogs(ChatWorld& world, std::shared_ptr<ChatLog> log) : w(world), m_log(std::move(log)) {}

    void message(const QString& title, const QString& text) override {
        m_log->push_back("message " + title.toStdString() + ": " + text.toStdString());
    }
    void snack(const QString& text) override { m_log->push_back("snack " + text.toStdString()); }
    void reactionFailed() override { m_log->push_back("reaction failed"); }
    bool meetingPointOffered() const override { return true; }
    QCoro::Task<std::optional<std::pair<std::string, std::optional<SharedLocation>>>> meetingPoint(
        QString recipient) override {
        m_log->push_back("meeting point for " + recipient.toStdString());
        // The restriction lands after the dialog was logged and before its answer is returned, so
        // the screen resumes with an answer but under changed permission.
        if (w.restrictWhileMeeting) w.restricted = true;
        co_return w.meetingPoint;
    }

protected:
    ChatWorld& w;
    std::shared_ptr<ChatLog> m_log;
};

// The recorder's flag as the world's recorder sets it.
class WorldRecorder : public ChatRecorderPort {
public:
    explicit WorldRecorder(ChatWorld& world) : w(world) {}

    bool recording() const override { return w.recording; }

protected:
    ChatWorld& w;
};

// The graph beside a test fixture: setUpGraph and tearDownGraph run with it.
class ChatGraph {
protected:
    void setUpGraph() {
        // The lifecycle binding is one object for the whole process, so its state is set for each
        // case here and reset in tearDownGraph. Otherwise a case that went to the background would
        // affect the next one.
        AppLifecycleBinding::instance().setState(AppLifecycleState::resumed);
        // The history lives in a fresh temporary folder, so no rows carry over between cases. It
        // is opened before it is registered, and the services made below find a database that is
        // ready.
        m_database = std::make_shared<DatabaseService>(
            encryptedHistoryOptions((m_folder.path() / "history.db").string(), historyKey()), m_clock.function());
        runTask(m_database->open());
        services.registerService<DatabaseService>(m_database);
        services.registerService<ErrorHandlerService>(std::make_shared<ErrorHandlerService>(services));
        services.registerService<LocalProfileSource>(std::make_shared<ChatProfile>());
        services.registerService<WebCryptoEncryptionService>(std::make_shared<ChatDigest>());
        services.registerService<AttachmentStore>(std::make_shared<UnusedAttachmentStore>());
        // Registered after the database, profile, digest and attachment store, because its
        // constructor is handed the registry. Keep new dependencies above the services that take
        // the registry.
        repository = services.registerService<MessageRepository>(std::make_shared<MessageRepository>(services));
        services.registerService<MessageService>(messaging);
        services.registerService<AckService>(std::make_shared<ChatAcks>(log));
        recorder = services.registerService<VoiceNoteRecorder>(std::make_shared<ChatRecorder>(world, m_folder.path()));
        // Made last, once the repository, message service, acknowledgements and recorder are in
        // the registry it receives.
        messages = services.registerService<MessagesController>(std::make_shared<MessagesController>(services));
    }

    void tearDownGraph() {
        // The order matters: the screens hold the messages controller and ports that point into
        // the world, so they go first. The services are then reset and waited for, and only after
        // that is the database closed, so that work still ending can reach it. The fixture's own
        // pointer keeps the database alive past the reset.
        chats.clear();
        runTask(awaitResult(services.reset()));
        runTask(m_database->closeAndWait());
        AppLifecycleBinding::instance().reset();
    }

    SqlDatabase& db() { return m_database->database(); }

    static AppLocalizations english() { return lookupAppLocalizations(LocaleCode::parse(u"en")); }

    // The ports over the world, each a fake a case may derive from to
    // answer one question its own way.
    ChatPorts ports() {
        // Each call makes new port objects, but all of them refer to the same world and log. Two
        // screens opened in one case therefore see the same answers, and their log lines mix in
        // the order of the calls.
        ChatPorts p;
        p.contact = std::make_shared<WorldContact>(world);
        p.actions = std::make_shared<WorldActions>(world);
        p.conversation = std::make_shared<WorldConversation>(world, log);
        p.navigation = std::make_shared<WorldNavigation>(world);
        p.route = std::make_shared<WorldRoute>(world);
        p.dialogs = std::make_shared<WorldDialogs>(world, log);
        p.recorder = std::make_shared<WorldRecorder>(world);
        return p;
    }

    // A screen for the device, started.
    ChatController& open(const std::string& deviceId = kPeer, const std::string& name = "Peer") {
        Device device;
        device.id = deviceId;
        device.username = name;
        // The vector holds pointers, so the returned reference stays valid when more screens are
        // opened. It ends when the case removes the screen or tearDownGraph clears the list.
        chats.push_back(std::make_unique<ChatController>(messages, device, ports(), english()));
        chats.back()->start();
        // Lets the work begun by start() finish, so the caller gets a settled screen. A gate set
        // beforehand that blocks this work would make settle() run into its time limit.
        settle();
        return *chats.back();
    }

    // `count` messages with the peer, one every ten seconds, alternately
    // received and sent: "m0" is the oldest.
    void storeConversation(int count, const std::string& peer = kPeer, const std::string& prefix = "m",
                           std::int64_t from = 0) {
        // With a count of 3 from second 0, m0 is received at 0, m1 is sent at 10 and m2 is
        // received at 20. Rows go directly into the database and nothing is published, so an open
        // screen is not told. A second batch needs another prefix to keep its ids distinct.
        for (int i = 0; i < count; ++i) {
            HistoryRow row;
            row.uniqueId = prefix + std::to_string(i);
            row.sent = i % 2 == 1;
            row.fromDeviceId = row.sent ? kMe : peer;
            row.toDeviceId = row.sent ? peer : kMe;
            row.second = from + i * 10;
            row.read = true;
            row.delivered = true;
            storeHistoryRow(db(), row);
        }
    }

    // A received message of that second, stored, then published as new.
    Message arrive(const std::string& uniqueId, std::int64_t second, const std::string& text = {}) {
        Message message;
        message.fromDeviceId = kPeer;
        message.toDeviceId = kMe;
        message.fromDisplayName = "Peer";
        message.toDisplayName = "Me";
        // An empty text selects the default, so "m7" arrives as "text of m7"; a message with empty
        // text cannot be made through this method.
        message.message = text.empty() ? "text of " + uniqueId : text;
        message.uniqueId = uniqueId;
        message.status = MessageStatus::delivered;
        // The given second is an offset on a fixed base, so second 30 becomes 1'704'067'230.
        // Larger seconds are newer.
        message.dateTime = MessageTime(std::chrono::seconds(1'704'067'200 + second));
        // Saved before publishing, so the message already carries its row id when listeners get
        // it, and a screen that reads the history finds it there. The method does not settle; the
        // caller does that before checking the screen.
        message.id = runTask(repository->saveMessage(message));
        messaging->incoming.publish(message);
        return message;
    }

    // The listed ids, newest first.
    static std::vector<std::string> listed(ChatController& chat) {
        std::vector<std::string> ids;
        for (int row = 0; row < chat.list().rowCount(); ++row) ids.push_back(chat.list().messageAt(row).uniqueId);
        return ids;
    }

    // Turns the loop until the controllers' and screens' work has ended.
    void settle() {
        QEventLoop loop;
        QTimer poll;
        // Idle means that the messages controller and every open screen report no pending work.
        // Empty slots in the list are skipped, so a case may destroy one screen and keep the
        // others.
        const auto idle = [this] {
            if (messages->pendingWork() != 0) return false;
            for (const auto& chat : chats) {
                if (chat && chat->pendingWork() != 0) return false;
            }
            return true;
        };
        int idleTurns = 0;
        // A zero-interval timer fires once per turn of the loop. Turns seen as idle, busy, idle,
        // idle count 1, 0, 1, 2, and the loop quits at the last.
        QObject::connect(&poll, &QTimer::timeout, [&] {
            // Two idle turns in a row: queued calls made by the last one ran.
            idleTurns = idle() ? idleTurns + 1 : 0;
            if (idleTurns >= 2) loop.quit();
        });
        // Keeps a case from hanging when work waits for something that does not come, such as a
        // closed gate. After ten seconds the failure is recorded and the loop quits, but the case
        // itself runs on.
        QTimer safety;
        safety.setSingleShot(true);
        QObject::connect(&safety, &QTimer::timeout, [&] {
            ADD_FAILURE() << "background work did not end";
            loop.quit();
        });
        poll.start(0);
        safety.start(10000);
        loop.exec();
    }

    // Declaration order counts here: messaging is built from log and services, so both must stay
    // above it.
    std::shared_ptr<ChatLog> log = std::make_shared<ChatLog>();
    ChatWorld world;
    AppServices services;
    std::shared_ptr<ChatMessages> messaging = std::make_shared<ChatMessages>(log, services);
    std::shared_ptr<MessageRepository> repository;
    std::shared_ptr<MessagesController> messages;
    std::shared_ptr<ChatRecorder> recorder;
    std::vector<std::unique_ptr<ChatController>> chats;

    // Holds the history database and the recorded voice notes, and takes them along when the
    // fixture ends.
    TemporaryFolder m_folder;

private:
    TestClock m_clock;
    std::shared_ptr<DatabaseService> m_database;
};

// Ties the graph's set-up and tear-down to GoogleTest. ChatGraph itself is no test fixture, so
// another fixture can inherit it beside its own base and call the two methods itself.
class ChatGraphTest : public ::testing::Test, public ChatGraph {
protected:
    void SetUp() override { setUpGraph(); }
    void TearDown() override { tearDownGraph(); }
};

}  // namespace ulvox::test
