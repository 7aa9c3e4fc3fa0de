// ConversationPartners: the conversation summaries of the conversation list,
// the last known profile of each device, and the endpoints behind known
// devices. Each operation is a job of the history connection on the storage
// worker.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <QCoroFwd>

#include "ulvoxen_app/model/device.h"
#include "ulvoxen_app/storage/history/database_service.h"

namespace ulvox {

// One private conversation for the conversation list: the partner, the
// latest visible message and the partner's stored profile. Values are as
// stored.
struct ConversationSummary {
    std::string deviceId;
    std::optional<std::string> lastActivity;
    std::int64_t unread = 0;
    std::optional<std::string> preview;
    std::optional<std::string> fileName;
    std::optional<std::int64_t> express;
    std::optional<std::string> messageType;
    std::string username;
    std::int64_t age = 0;
    std::string gender;
};

class ConversationPartners {
public:
    explicit ConversationPartners(DatabaseService& database) : m_service(database) {}

    // The query getConversationPartners runs: the local device bound as ?1,
    // then the hidden message ids from ?2, then the hidden senders, then
    // the `partners` asked for (none: every partner).
    static std::string partnersQuery(std::size_t hiddenMessageIds, std::size_t hiddenSenders,
                                     std::size_t partners = 0);

    // Every partner's summary, or those of `partners` alone (a partner
    // without a visible message has none), in the list's order.
    // DatabaseException "Failed to get conversation partners: ...".
    QCoro::Task<std::vector<ConversationSummary>> getConversationPartners(
        std::string localDevice, std::vector<std::string> hiddenMessageIds, std::vector<std::string> hiddenSenders,
        std::optional<std::vector<std::string>> partners = std::nullopt);
    // DatabaseException "Failed to upsert device info: ...".
    QCoro::Task<void> upsertDeviceInfo(Device device);
    // DatabaseException "Failed to save connection: ...".
    QCoro::Task<void> saveConnection(std::string deviceId, std::string endpointId, std::string endpointName);
    // DatabaseException "Failed to update connection: ...".
    QCoro::Task<void> updateConnection(std::string endpointId, std::string previousDeviceId, std::string newDeviceId);
    // DatabaseException "Failed to remove connection: ...".
    QCoro::Task<void> removeConnection(std::string endpointId);

private:
    DatabaseService& m_service;
};

}  // namespace ulvox
