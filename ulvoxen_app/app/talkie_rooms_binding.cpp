/*
 * Builds the parts a talkie controller runs on, one set for a private conversation and one for a
 * private group, out of the services in the application graph. The room in those parts answers the
 * controller's questions (may it talk, whose clips may play, which clips are left out) and carries
 * out its sends and playback claims. Rooms hold the graph's services weakly and lock them per
 * question, so a service that is gone becomes a refusal or an empty answer. Answers are computed
 * afresh; the watch methods carry no value and just tell the listener to ask again.
 */
#include "ulvoxen_app/app/talkie_rooms_binding.h"

#include <set>
#include <string>
#include <utility>
#include <vector>

#include <QCoroTask>

#include "ulvox_async/timer_factory.h"
#include "ulvox_protocol/groups/group_errors.h"
#include "ulvox_protocol/groups/private_group.h"
#include "ulvox_protocol/protocol_clock.h"
#include "ulvox_transport/groups/private_group_engine.h"
#include "ulvoxen_app/contact_book/book/contact_book.h"
#include "ulvoxen_app/contact_book/contacts/blacklist_service.h"
#include "ulvoxen_app/contact_book/contacts/community_policy_service.h"
#include "ulvoxen_app/contact_book/contacts/contact_access_service.h"
#include "ulvoxen_app/contact_book/login/login_controller.h"
#include "ulvoxen_app/files/attachments/attachment_source.h"
#include "ulvoxen_app/files/attachments/attachment_store.h"
#include "ulvoxen_app/groups/group_media_service.h"
#include "ulvoxen_app/history/talkie_scopes.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/kernel/reactive_cells.h"
#include "ulvoxen_app/media/audio/audio_recording_service.h"
#include "ulvoxen_app/media/audio/talkie_audio_input_native.h"
#include "ulvoxen_app/media/live/local_audio_sdk.h"
#include "ulvoxen_app/media/audio/talkie_audio_output_native.h"
#include "ulvoxen_app/media/playback/talkie_wave.h"
#include "ulvoxen_app/media/ports/media_player_ports.h"
#include "ulvoxen_app/messaging/repository/message_repository.h"
#include "ulvoxen_app/messaging/service/private_message_service.h"
#include "ulvoxen_app/screens/talkie/talkie_room_entries.h"
#include "ulvoxen_app/storage/history/database_service.h"
#include "ulvoxen_app/storage/history/message_history.h"
#include "ulvoxen_app/talkie/live/private_talkie_live.h"
#include "ulvoxen_app/talkie/live_talkie_transport_binding.h"
#include "ulvoxen_app/talkie/talkie_floors_transport_binding.h"
#include "ulvoxen_app/talkie/talkie_controller.h"
#include "ulvoxen_app/transport_service/core/transport_direct_sessions.h"
#include "ulvoxen_app/transport_service/core/transport_groups.h"
#include "ulvoxen_app/transport_service/feature/transport_group_entries.h"
#include "ulvoxen_app/transport_service/transport_service.h"

namespace ulvox {
namespace {

// Asks contains first, so an optional service that was not registered comes back as null. Stored
// in a weak pointer, that null later looks the same as a service that has been destroyed, and one
// check covers both.
template <typename T>
std::shared_ptr<T> readIf(AppServices& graph) {
    return graph.contains<T>() ? graph.read<T>() : nullptr;
}

bool listed(const std::vector<std::string>& ids, const std::string& id) {
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// What both room kinds read of the graph (once, when the room opens, held
// weakly) and ask of it before they act: the room is still wanted, the login
// is this profile's and may communicate, the terms are accepted and the
// transport runs; and the inputs of those answers that both watch.
class SharedTalkieRoom : public TalkieRoomPort {
public:
    std::chrono::microseconds clock() override { return m_clock->now().time_since_epoch(); }
    QCoro::Task<std::optional<LocalAacClip>> loadClip(Message message) override {
        // The locked pointer lives in the coroutine frame, so the store stays alive while the load
        // is suspended. The other coroutines of the rooms hold their services across an await in
        // the same way.
        const auto attachments = m_attachments.lock();
        if (!attachments) co_return std::nullopt;
        co_return co_await loadTalkieAttachment(*attachments, std::move(message));
    }

protected:
    using Stops = std::vector<std::function<void()>>;

    SharedTalkieRoom(AppServices& graph, std::string localId, std::function<bool()> wanted,
                     std::shared_ptr<ProtocolClock> clock)
        : m_localId(std::move(localId)),
          m_wanted(std::move(wanted)),
          m_clock(std::move(clock)),
          m_transport(readIf<transport::TransportService>(graph)),
          m_login(readIf<LoginController>(graph)),
          m_policy(readIf<CommunityPolicyService>(graph)),
          m_blacklist(readIf<BlacklistService>(graph)),
          m_database(readIf<DatabaseService>(graph)),
          m_attachments(readIf<AttachmentStore>(graph)) {}

    // The transport while the room may communicate at all, else none.
    std::shared_ptr<transport::TransportService> communicating() const {
        // An empty function counts as not wanted, so a room opened without one is refused from the
        // start.
        if (!m_wanted || !m_wanted()) return nullptr;
        const auto login = m_login.lock();
        // The login's id is compared with the one fixed when the room opened: a room opened for
        // profile A gets no transport here once the login reads B, even if B itself may
        // communicate.
        if (!login || login->isClosed() || login->userId.value().toStdString() != m_localId) return nullptr;
        const auto policy = m_policy.lock();
        // A missing policy service counts as terms not accepted. What cannot be checked is
        // refused.
        if (!login->canCommunicate() || !policy || !policy->termsAccepted.value()) return nullptr;
        auto transport = m_transport.lock();
        if (!transport || transport->closed()) return nullptr;
        return transport;
    }
    // Watches the mutes, the hidden content, the terms, the blocked ids and
    // the login.
    Stops watchShared(const std::function<void()>& onChange) const {
        // A service that is already gone adds no watcher, so the list may be shorter or empty;
        // stopping an empty list does nothing.
        Stops stops;
        // The generic parameter takes the new value of whatever type the property has and drops
        // it, so one callback serves the string lists, the flag and the login id.
        const auto changed = [onChange](const auto&) { onChange(); };
        if (const auto policy = m_policy.lock()) {
            stops.push_back(observe(QBindable<std::vector<std::string>>(&policy->mutedAuthors), changed));
            stops.push_back(observe(QBindable<std::vector<std::string>>(&policy->hiddenContent), changed));
            stops.push_back(observe(QBindable<bool>(&policy->termsAccepted), changed));
        }
        if (const auto blacklist = m_blacklist.lock()) {
            stops.push_back(observe(QBindable<std::vector<std::string>>(&blacklist->blockedIds), changed));
        }
        if (const auto login = m_login.lock()) {
            stops.push_back(observe(QBindable<QString>(&login->userId), changed));
        }
        return stops;
    }
    // Folds the collected stops into one function. The caller has to call it: dropping it leaves
    // the Qt connections in place, and they would go on calling onChange until their sender is
    // destroyed.
    static std::function<void()> stopAll(Stops stops) {
        return [stops = std::move(stops)] {
            for (const auto& stop : stops) stop();
        };
    }

    std::string m_localId;
    std::function<bool()> m_wanted;
    std::shared_ptr<ProtocolClock> m_clock;
    // Weak from here on, so an open room does not extend a service's life beyond the call that has
    // it locked.
    std::weak_ptr<transport::TransportService> m_transport;
    std::weak_ptr<LoginController> m_login;
    std::weak_ptr<CommunityPolicyService> m_policy;
    std::weak_ptr<BlacklistService> m_blacklist;
    std::weak_ptr<DatabaseService> m_database;
    std::weak_ptr<AttachmentStore> m_attachments;
};

// The room of one private conversation, and what its live peer-to-peer
// mode asks of it.
class PrivateTalkieRoom final : public SharedTalkieRoom, public PrivateTalkieLiveRoom {
public:
    PrivateTalkieRoom(AppServices& graph, std::string contactId, std::string contactName, std::string localId,
                      std::function<bool()> wanted, std::shared_ptr<ProtocolClock> clock)
        : SharedTalkieRoom(graph, std::move(localId), std::move(wanted), std::move(clock)),
          m_contactId(std::move(contactId)),
          m_contactName(std::move(contactName)),
          m_access(readIf<ContactAccessService>(graph)),
          m_messages(readIf<PrivateMessageService>(graph)),
          m_repository(readIf<MessageRepository>(graph)) {}

    QCoro::Task<bool> send(LocalAacClip clip, std::function<bool()> stillWanted) override {
        const auto messages = m_messages.lock();
        if (!messages) co_return false;
        // The wish check travels with the clip, so the message service can ask it at its own time,
        // and its answer is returned unchanged.
        co_return co_await messages->admitTalkieClip(std::move(clip), std::move(stillWanted), m_contactId,
                                                     m_contactName);
    }
    QCoro::Task<bool> claimPlayback(std::string clipId) override {
        const auto database = m_database.lock();
        if (!database) co_return false;
        // The contact sent it and this device received it: no other pair claims it.
        MessageHistory history(*database);
        // The history is made from a reference to the database; the shared pointer above keeps
        // that database alive until the claim is finished.
        co_return co_await history.claimTalkiePlayback(std::move(clipId), m_contactId, m_localId);
    }
    QCoro::Task<std::optional<Message>> readMessage(std::string clipId) override {
        const auto repository = m_repository.lock();
        if (!repository) co_return std::nullopt;
        co_return co_await repository->getMessageByUniqueId(std::move(clipId));
    }
    // Without a policy service the mutes cannot be known, so playback is refused.
    bool playbackAllowed() override {
        const auto policy = m_policy.lock();
        return policy && !listed(policy->mutedAuthors.value(), m_contactId);
    }
    // Goes from the general to the particular: first the login, terms and transport, then this
    // contact's consent and the blocked list, and last the extra demands of restricted access.
    bool permitted() override {
        const auto transport = communicating();
        if (!transport) return false;
        const auto blacklist = m_blacklist.lock();
        if (!transport->contactBook().hasConversationConsent(m_contactId)) return false;
        if (!blacklist || blacklist->isBlacklisted(m_contactId)) return false;
        const auto access = m_access.lock();
        // While contact access is restricted, consent is not enough: the contact must also be
        // verified and authorized. Unlike a missing blocked list, which refuses, a missing access
        // service adds no condition.
        if (access && access->restricted.value()) {
            const auto& book = transport->contactBook();
            if (!book.hasVerifiedIdentity(m_contactId) || !book.isAuthorizedContact(m_contactId)) return false;
        }
        return true;
    }
    std::set<std::string> excludedClips() override {
        const auto policy = m_policy.lock();
        // An empty set leaves nothing out, but playbackAllowed() already refuses when the policy
        // is missing, so hidden clips do not slip through that way.
        if (!policy) return {};
        const auto hidden = policy->hiddenContent.value();
        return {hidden.begin(), hidden.end()};
    }
    std::function<void()> watchClips(std::function<void(const Message&)> onClip) override {
        const auto messages = m_messages.lock();
        // Returns a function that does nothing, not an empty one, so the caller can call the stop
        // without testing it.
        if (!messages) return [] {};
        // No receiver object is given, so the connection does not end with the room; it lasts
        // until the returned stop runs or the message stream is destroyed.
        auto connection = QObject::connect(&messages->readyTalkies(), &PrivateMessageStream::published,
                                           [onClip = std::move(onClip)](const Message& message) { onClip(message); });
        return [connection] { QObject::disconnect(connection); };
    }
    std::function<void()> watchInputs(std::function<void()> onChange) override {
        auto stops = watchShared(onChange);
        // The restriction is watched here because permitted() asks more of the contact while it is
        // on.
        if (const auto access = m_access.lock()) {
            stops.push_back(observe(QBindable<bool>(&access->restricted), [onChange](const auto&) { onChange(); }));
        }
        // The live route follows the direct LAN links.
        if (const auto transport = m_transport.lock()) {
            auto& sessions = transport->directSessions();
            const auto links = QObject::connect(&sessions, &transport::TransportDirectSessions::lanLinkCountChanged,
                                                [onChange] { onChange(); });
            const auto contacts = QObject::connect(
                &sessions, &transport::TransportDirectSessions::contactRevisionChanged, [onChange] { onChange(); });
            // The stop holds the connection handles and no pointer to the sessions, so it may
            // still run after the transport is gone: disconnecting a connection that has already
            // ended has no effect.
            stops.push_back([links, contacts] {
                QObject::disconnect(links);
                QObject::disconnect(contacts);
            });
        }
        return stopAll(std::move(stops));
    }

    // Keeps a plain pointer that does not own the controller. Until this is called,
    // livePermitted(), contentVisible() and speakAllowed() answer false and stopClips() does
    // nothing.
    void attach(TalkieController& controller) override { m_controller = &controller; }

    // The live peer-to-peer mode.
    std::optional<transport::TalkieLivePort> port() override {
        // Asks for the general conditions alone, not for the contact's; those are part of
        // permitted(). No port comes back either when the transport has no live talkie part.
        const auto transport = communicating();
        transport::TransportLiveTalkie* talkie = transport ? transport::liveTalkieOf(*transport) : nullptr;
        if (talkie == nullptr) return std::nullopt;
        return talkie->privateTalkieLive(m_contactId);
    }
    bool livePermitted() override { return m_controller && m_controller->livePermitted(); }
    bool contentVisible() override { return m_controller && m_controller->visible(); }
    // Live listening follows the same mute as clips: a muted contact is not heard in either mode.
    bool listenAllowed() override { return playbackAllowed(); }
    // Live speech needs a controller that can record, waits for no speaker and has an idle
    // capture. The clips and the live mode share one microphone lease, so a clip being captured
    // rules out live speech.
    bool speakAllowed() override {
        return m_controller && m_controller->canRecord() && !m_controller->waitingForSpeaker() &&
               m_controller->capture().state() == TalkieCaptureState::idle;
    }
    QCoro::Task<void> stopClips() override {
        if (m_controller) co_await m_controller->output().stop();
    }

private:
    TalkieController* m_controller = nullptr;
    std::string m_contactId;
    std::string m_contactName;
    std::weak_ptr<ContactAccessService> m_access;
    std::weak_ptr<PrivateMessageService> m_messages;
    std::weak_ptr<MessageRepository> m_repository;
};

// The room of one private group.
class GroupTalkieRoom final : public SharedTalkieRoom {
public:
    GroupTalkieRoom(AppServices& graph, std::string groupId, std::string localId, std::function<bool()> wanted,
                    std::shared_ptr<ProtocolClock> clock, std::string voiceLabel)
        : SharedTalkieRoom(graph, std::move(localId), std::move(wanted), std::move(clock)),
          m_groupId(std::move(groupId)),
          m_voiceLabel(std::move(voiceLabel)),
          m_scope(m_localId, m_groupId),
          m_media(readIf<GroupMediaService>(graph)) {}

    QCoro::Task<bool> send(LocalAacClip clip, std::function<bool()> stillWanted) override {
        const auto media = m_media.lock();
        // Refuses before the clip's bytes are copied. The wish check is called without a test
        // here, so it must not be empty.
        if (!media || !permitted() || !stillWanted()) co_return false;
        GroupMediaPostOptions options;
        options.ptt = true;
        options.text = m_voiceLabel;
        auto file = std::make_shared<NamedMemoryFile>(Bytes(clip.bytes().begin(), clip.bytes().end()), "talkie.m4a");
        // The post asks this again when it admits the clip, because membership, a block or the
        // wish itself may have changed while it was suspended. It refers to this room, so the room
        // has to outlive the post.
        std::function<bool()> admitted = [this, stillWanted] { return stillWanted() && permitted(); };
        // A cancelled admission alone is turned into false. Any other exception passes on to the
        // caller, which can so tell a refused clip from one that failed.
        try {
            (void)co_await media->post(m_groupId, std::move(file), std::move(admitted), std::move(options));
        } catch (const GroupAdmissionCancelled&) {
            // Refused by its admission: not sent, and no failure of the capture.
            co_return false;
        }
        co_return true;
    }
    QCoro::Task<bool> claimPlayback(std::string clipId) override {
        const auto media = m_media.lock();
        if (!media || !permitted()) co_return false;
        // The id is copied here and not moved, since the claim below still needs it.
        const auto message = co_await media->readTalkie(m_groupId, clipId);
        // Permission is asked a second time because the group may have changed during the read.
        // The author must also be allowed at this moment; authors() leaves out this device, so its
        // own clips are not claimed.
        if (!message || !permitted() || !authors().contains(message->fromDeviceId)) co_return false;
        const auto database = m_database.lock();
        if (!database) co_return false;
        MessageHistory history(*database);
        co_return co_await history.claimTalkiePlayback(std::move(clipId), message->fromDeviceId, m_localId, m_groupId);
    }
    QCoro::Task<std::optional<Message>> readMessage(std::string clipId) override {
        const auto media = m_media.lock();
        if (!media || !permitted()) co_return std::nullopt;
        co_return co_await media->readTalkie(m_groupId, std::move(clipId));
    }
    // A group has no single author whose mute could silence the room. Mutes work per author
    // instead, through allowedAuthors() and the check in claimPlayback().
    bool playbackAllowed() override { return true; }
    bool permitted() override {
        const auto transport = communicating();
        if (!transport) return false;
        auto& groups = transport->groupState();
        const auto media = m_media.lock();
        // Until the groups are loaded and the media service has started, the state below may not
        // be complete, so the room is refused; watchInputs() reports both changes.
        if (!groups.groupsReady() || !media || !media->started()) return false;
        const auto group = find(groups);
        if (!group || !group->accepted || group->declined) return false;
        if (std::find(group->joined.begin(), group->joined.end(), m_localId) == group->joined.end()) return false;
        const auto blacklist = m_blacklist.lock();
        // Someone must be there to hear: with me, B and C joined and B blocked, C is enough; with
        // C blocked too, the room is refused. Without a blocked list nobody counts, which also
        // refuses.
        const bool someoneElse = std::any_of(group->joined.begin(), group->joined.end(), [&](const std::string& id) {
            return id != m_localId && blacklist && !blacklist->isBlacklisted(id);
        });
        if (!someoneElse) return false;
        // The engine is touched only after hasEngine() says there is one; without it the
        // quarantine check is passed over and the group entries decide.
        if (groups.hasEngine() && groups.engine().quarantinedGroups().contains(m_groupId)) return false;
        return transport->groupEntries().groupPermitted(m_groupId);
    }
    std::set<std::string> excludedClips() override {
        const auto policy = m_policy.lock();
        if (!policy) return {};
        std::set<std::string> ids;
        // The scope turns each hidden entry into this group's message id, the form the clips are
        // compared in. The private room takes the entries as they are.
        for (const auto& hidden : policy->hiddenContent.value()) ids.insert(m_scope.messageId(hidden));
        return ids;
    }
    std::optional<std::set<std::string>> allowedAuthors() override { return authors(); }
    std::optional<std::string> authorName(const std::string& authorId) override {
        // Takes the transport directly and not through communicating(), so names can still be
        // found while the room itself is not permitted.
        const auto transport = m_transport.lock();
        if (!transport) return std::nullopt;
        const auto group = find(transport->groupState());
        if (!group) return std::nullopt;
        for (const auto& member : group->members()) {
            if (member.id == authorId) return member.name;
        }
        return std::nullopt;
    }
    std::function<void()> watchClips(std::function<void(const Message&)> onClip) override {
        const auto media = m_media.lock();
        if (!media) return [] {};
        auto connection = QObject::connect(media.get(), &GroupMediaService::readyTalkies,
                                           [this, onClip = std::move(onClip)](const Message& message) {
                                               // The media service has one signal for its talkies,
                                               // so clips outside this group are dropped here. The
                                               // handler uses the room's scope, so the stop must
                                               // run before the room is destroyed.
                                               if (m_scope.contains(message)) onClip(message);
                                           });
        return [connection] { QObject::disconnect(connection); };
    }
    std::function<void()> watchInputs(std::function<void()> onChange) override {
        auto stops = watchShared(onChange);
        if (const auto transport = m_transport.lock()) {
            auto connection = QObject::connect(&transport->groupState(), &transport::TransportGroups::groupsChanged,
                                               [onChange] { onChange(); });
            stops.push_back([connection] { QObject::disconnect(connection); });
        }
        if (const auto media = m_media.lock()) {
            // permitted() refuses until the media service has started, so its start must prompt a
            // new question, or the room would stay refused.
            auto connection = QObject::connect(media.get(), &GroupMediaService::startedChanged, [onChange] { onChange(); });
            stops.push_back([connection] { QObject::disconnect(connection); });
        }
        return stopAll(std::move(stops));
    }

private:
    // Null entries are skipped. The shared pointer keeps the found group alive even if the list is
    // replaced while the caller still reads it.
    std::shared_ptr<const PrivateGroup> find(const transport::TransportGroups& groups) const {
        for (const auto& group : groups.groups()) {
            if (group && group->id() == m_groupId) return group;
        }
        return nullptr;
    }
    // The group's joined members but this device, on its roster, neither
    // blocked nor muted; none when the group is not found.
    std::set<std::string> authors() {
        const auto transport = m_transport.lock();
        if (!transport) return {};
        const auto group = find(transport->groupState());
        if (!group) return {};
        const auto blacklist = m_blacklist.lock();
        const auto policy = m_policy.lock();
        std::set<std::string> onRoster;
        for (const auto& member : group->members()) onRoster.insert(member.id);
        std::set<std::string> allowed;
        for (const auto& id : group->joined) {
            if (id == m_localId || !onRoster.contains(id)) continue;
            // Without the blocked list or the policy no member can be cleared, so the result is
            // empty and no author is allowed.
            if (!blacklist || blacklist->isBlacklisted(id)) continue;
            if (!policy || listed(policy->mutedAuthors.value(), id)) continue;
            allowed.insert(id);
        }
        return allowed;
    }

    std::string m_groupId;
    std::string m_voiceLabel;
    // Must stay declared after m_groupId: members are initialized in declaration order, and the
    // scope is built from that member because the constructor's parameter has been moved from by
    // then.
    GroupTalkieScope m_scope;
    std::weak_ptr<GroupMediaService> m_media;
};

class TalkieRoomsBinding final : public TalkieRoomEntries {
public:
    TalkieRoomsBinding(AppServices& graph, TimerFactory& timers)
        : m_graph(graph), m_timers(timers), m_clock(std::make_shared<ProtocolClock>(makeProtocolClock(timers))) {}

    TalkieControllerParts privateRoom(const std::string& contactId, const std::string& contactName,
                                      std::function<bool()> wanted) override {
        // The login's profile as the room opens: a change of profile later
        // makes the room inert.
        const auto login = m_graph.read<LoginController>();
        const std::string localId = login->userId.value().toStdString();
        const auto repository = m_graph.read<MessageRepository>();
        TalkieControllerParts parts;
        auto room = std::make_unique<PrivateTalkieRoom>(m_graph, contactId, contactName, localId, std::move(wanted),
                                                        m_clock);
        // One microphone lease for the clips and the live mode.
        const auto recording = readIf<AudioRecordingService>(m_graph);
        // No recording service or no lease leaves this null; the room then opens without an audio
        // input and without the live mode, but can still play clips.
        auto lease = recording ? recording->acquireLease() : nullptr;
        if (lease) {
            // The live mode also needs the audio SDK. Without it the lease still serves the
            // recording of clips.
            if (auto platform = readIf<LocalAudioSdk>(m_graph)) {
                PrivateTalkieLiveSetup live;
                live.lease = lease;
                // Captures the shared clock and not the binding, so the live mode can read the
                // time after the binding is gone.
                live.clock = [clock = m_clock] { return clock->now().time_since_epoch(); };
                live.platform = std::move(platform);
                live.timers = &m_timers;
                // The live mode is given the room by reference. Moving the unique pointer into the
                // parts below leaves the room at its address, so the reference stays valid as long
                // as the room exists.
                parts.live = std::make_unique<PrivateTalkieLive>(std::move(live), *room);
            }
        }
        parts.room = std::move(room);
        parts.port = transport::registeredTalkieFloors(*m_graph.read<transport::TransportService>())
                         .privateTalkieFloor(contactId);
        // An aliasing pointer: it points at the guards inside the repository but shares ownership
        // of the repository, so the guards cannot dangle while the parts hold them.
        parts.guards = std::shared_ptr<MessageHistoryGuards>(repository, &repository->historyGuards());
        parts.input = lease ? createTalkieAudioInput(m_graph, lease) : nullptr;
        parts.output = createTalkieAudioOutput(m_graph.read<AudioPlayerFactory>(), m_timers);
        parts.scope = std::make_shared<PrivateTalkieScope>(localId, contactId);
        parts.timers = &m_timers;
        return parts;
    }

    TalkieControllerParts groupRoom(const std::string& groupId, const std::string& voiceLabel,
                                    std::function<bool()> wanted) override {
        const auto login = m_graph.read<LoginController>();
        const std::string localId = login->userId.value().toStdString();
        // The scope refuses a bad group id ("groupId") before anything is made.
        auto scope = std::make_shared<GroupTalkieScope>(localId, groupId);
        const auto repository = m_graph.read<MessageRepository>();
        TalkieControllerParts parts;
        parts.room = std::make_unique<GroupTalkieRoom>(m_graph, groupId, localId, std::move(wanted), m_clock,
                                                       voiceLabel);
        parts.port = transport::registeredTalkieFloors(*m_graph.read<transport::TransportService>())
                         .groupTalkieFloor(groupId);
        parts.guards = std::shared_ptr<MessageHistoryGuards>(repository, &repository->historyGuards());
        // No lease is passed, as these parts have no live mode to share the microphone with.
        parts.input = createTalkieAudioInput(m_graph);
        parts.output = createTalkieAudioOutput(m_graph.read<AudioPlayerFactory>(), m_timers);
        parts.scope = std::move(scope);
        parts.timers = &m_timers;
        return parts;
    }

private:
    // The graph and the timers are held by reference, and the parts carry the timers' address, so
    // both must outlive the binding and the timers also the parts it hands out.
    AppServices& m_graph;
    TimerFactory& m_timers;
    // One clock for the rooms and live modes this binding makes, so their times can be compared.
    std::shared_ptr<ProtocolClock> m_clock;
};

}  // namespace

std::shared_ptr<TalkieRoomEntries> bindTalkieRooms(AppServices& graph, TimerFactory& timers) {
    return std::make_shared<TalkieRoomsBinding>(graph, timers);
}

}  // namespace ulvox
