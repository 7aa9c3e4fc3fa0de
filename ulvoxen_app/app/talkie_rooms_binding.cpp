#include "ulvoxen_app/app/talkie_rooms_binding.h"

#include <set>
#include <string>
#include <utility>
#include <vector>

#include <QCoroTask>

#include "ulvox_async/timer_factory.h"
#include "ulvox_protocol/protocol_clock.h"
#include "ulvoxen_app/contact_book/book/contact_book.h"
#include "ulvoxen_app/contact_book/contacts/blacklist_service.h"
#include "ulvoxen_app/contact_book/contacts/community_policy_service.h"
#include "ulvoxen_app/contact_book/contacts/contact_access_service.h"
#include "ulvoxen_app/contact_book/login/login_controller.h"
#include "ulvoxen_app/files/attachments/attachment_store.h"
#include "ulvoxen_app/history/talkie_scopes.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/kernel/reactive_cells.h"
#include "ulvoxen_app/media/audio/talkie_audio_input_native.h"
#include "ulvoxen_app/media/audio/talkie_audio_output_native.h"
#include "ulvoxen_app/media/playback/talkie_wave.h"
#include "ulvoxen_app/media/ports/media_player_ports.h"
#include "ulvoxen_app/messaging/repository/message_repository.h"
#include "ulvoxen_app/messaging/service/private_message_service.h"
#include "ulvoxen_app/screens/talkie/talkie_room_entries.h"
#include "ulvoxen_app/storage/history/database_service.h"
#include "ulvoxen_app/storage/history/message_history.h"
#include "ulvoxen_app/talkie/talkie_controller.h"
#include "ulvoxen_app/transport_service/feature/transport_talkie_floors.h"
#include "ulvoxen_app/transport_service/transport_service.h"

namespace ulvox {
namespace {

template <typename T>
std::shared_ptr<T> readIf(AppServices& graph) {
    return graph.contains<T>() ? graph.read<T>() : nullptr;
}

bool listed(const std::vector<std::string>& ids, const std::string& id) {
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// The room of one private conversation over the graph's services, each read
// once when the room opens and held weakly.
class PrivateTalkieRoom final : public TalkieRoomPort {
public:
    PrivateTalkieRoom(AppServices& graph, std::string contactId, std::string contactName, std::string localId,
                      std::function<bool()> wanted, std::shared_ptr<ProtocolClock> clock)
        : m_contactId(std::move(contactId)),
          m_contactName(std::move(contactName)),
          m_localId(std::move(localId)),
          m_wanted(std::move(wanted)),
          m_clock(std::move(clock)),
          m_transport(readIf<transport::TransportService>(graph)),
          m_login(readIf<LoginController>(graph)),
          m_policy(readIf<CommunityPolicyService>(graph)),
          m_blacklist(readIf<BlacklistService>(graph)),
          m_access(readIf<ContactAccessService>(graph)),
          m_messages(readIf<PrivateMessageService>(graph)),
          m_database(readIf<DatabaseService>(graph)),
          m_attachments(readIf<AttachmentStore>(graph)),
          m_repository(readIf<MessageRepository>(graph)) {}

    QCoro::Task<bool> send(LocalAacClip clip, std::function<bool()> stillWanted) override {
        const auto messages = m_messages.lock();
        if (!messages) co_return false;
        co_return co_await messages->admitTalkieClip(std::move(clip), std::move(stillWanted), m_contactId,
                                                     m_contactName);
    }
    QCoro::Task<bool> claimPlayback(std::string clipId) override {
        const auto database = m_database.lock();
        if (!database) co_return false;
        // The contact sent it and this device received it: no other pair claims it.
        MessageHistory history(*database);
        co_return co_await history.claimTalkiePlayback(std::move(clipId), m_contactId, m_localId);
    }
    QCoro::Task<std::optional<Message>> readMessage(std::string clipId) override {
        const auto repository = m_repository.lock();
        if (!repository) co_return std::nullopt;
        co_return co_await repository->getMessageByUniqueId(std::move(clipId));
    }
    QCoro::Task<std::optional<LocalAacClip>> loadClip(Message message) override {
        const auto attachments = m_attachments.lock();
        if (!attachments) co_return std::nullopt;
        co_return co_await loadTalkieAttachment(*attachments, std::move(message));
    }
    bool playbackAllowed() override {
        const auto policy = m_policy.lock();
        return policy && !listed(policy->mutedAuthors.value(), m_contactId);
    }
    bool permitted() override {
        if (!m_wanted || !m_wanted()) return false;
        const auto login = m_login.lock();
        const auto policy = m_policy.lock();
        const auto transport = m_transport.lock();
        const auto blacklist = m_blacklist.lock();
        if (!login || login->isClosed() || login->userId.value().toStdString() != m_localId) return false;
        if (!login->canCommunicate() || !policy || !policy->termsAccepted.value()) return false;
        if (!transport || transport->closed()) return false;
        if (!transport->contactBook().hasConversationConsent(m_contactId)) return false;
        if (!blacklist || blacklist->isBlacklisted(m_contactId)) return false;
        const auto access = m_access.lock();
        if (access && access->restricted.value()) {
            const auto& book = transport->contactBook();
            if (!book.hasVerifiedIdentity(m_contactId) || !book.isAuthorizedContact(m_contactId)) return false;
        }
        return true;
    }
    std::set<std::string> excludedClips() override {
        const auto policy = m_policy.lock();
        if (!policy) return {};
        const auto hidden = policy->hiddenContent.value();
        return {hidden.begin(), hidden.end()};
    }
    std::chrono::microseconds clock() override { return m_clock->now().time_since_epoch(); }
    std::function<void()> watchClips(std::function<void(const Message&)> onClip) override {
        const auto messages = m_messages.lock();
        if (!messages) return [] {};
        auto connection = QObject::connect(&messages->readyTalkies(), &PrivateMessageStream::published,
                                           [onClip = std::move(onClip)](const Message& message) { onClip(message); });
        return [connection] { QObject::disconnect(connection); };
    }
    std::function<void()> watchInputs(std::function<void()> onChange) override {
        std::vector<std::function<void()>> stops;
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
        if (const auto access = m_access.lock()) {
            stops.push_back(observe(QBindable<bool>(&access->restricted), changed));
        }
        return [stops = std::move(stops)] {
            for (const auto& stop : stops) stop();
        };
    }

private:
    std::string m_contactId;
    std::string m_contactName;
    std::string m_localId;
    std::function<bool()> m_wanted;
    std::shared_ptr<ProtocolClock> m_clock;
    std::weak_ptr<transport::TransportService> m_transport;
    std::weak_ptr<LoginController> m_login;
    std::weak_ptr<CommunityPolicyService> m_policy;
    std::weak_ptr<BlacklistService> m_blacklist;
    std::weak_ptr<ContactAccessService> m_access;
    std::weak_ptr<PrivateMessageService> m_messages;
    std::weak_ptr<DatabaseService> m_database;
    std::weak_ptr<AttachmentStore> m_attachments;
    std::weak_ptr<MessageRepository> m_repository;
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
        parts.room = std::make_unique<PrivateTalkieRoom>(m_graph, contactId, contactName, localId, std::move(wanted),
                                                         m_clock);
        parts.port = m_graph.read<transport::TransportService>()->talkieFloors().privateTalkieFloor(contactId);
        parts.guards = std::shared_ptr<MessageHistoryGuards>(repository, &repository->historyGuards());
        parts.input = createTalkieAudioInput(m_graph);
        parts.output = createTalkieAudioOutput(m_graph.read<AudioPlayerFactory>(), m_timers);
        parts.scope = std::make_shared<PrivateTalkieScope>(localId, contactId);
        parts.timers = &m_timers;
        return parts;
    }

private:
    AppServices& m_graph;
    TimerFactory& m_timers;
    std::shared_ptr<ProtocolClock> m_clock;
};

}  // namespace

std::shared_ptr<TalkieRoomEntries> bindTalkieRooms(AppServices& graph, TimerFactory& timers) {
    return std::make_shared<TalkieRoomsBinding>(graph, timers);
}

}  // namespace ulvox
