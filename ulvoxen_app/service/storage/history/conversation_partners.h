// ConversationPartners: the conversation summaries of the conversation list,
// the last known profile of each device, and the endpoints behind known
// devices.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ulvoxen_app/model/device.h"
#include "ulvoxen_app/service/storage/history/database_service.h"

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

    // DatabaseException "Failed to get conversation partners: ...".
    std::vector<ConversationSummary> getConversationPartners(const std::string& localDevice,
                                                             std::span<const std::string> hiddenMessageIds,
                                                             std::span<const std::string> hiddenSenders);
    // DatabaseException "Failed to upsert device info: ...".
    void upsertDeviceInfo(const Device& device);
    // DatabaseException "Failed to save connection: ...".
    void saveConnection(const std::string& deviceId, const std::string& endpointId, const std::string& endpointName);
    // DatabaseException "Failed to update connection: ...".
    void updateConnection(const std::string& endpointId, const std::string& previousDeviceId,
                          const std::string& newDeviceId);
    // DatabaseException "Failed to remove connection: ...".
    void removeConnection(const std::string& endpointId);

private:
    DatabaseService& m_service;
};

}  // namespace ulvox
