// DatabaseService: the one encrypted history database of the application.
// It opens the database once, on first use, creating or upgrading the
// schema inside the opening transaction, and offers the operations on the
// message table (message rows, reactions, quotes, contact cards), the
// conversation summaries, device profiles and connection endpoints, with
// the bookkeeping around every change of message history (the mutation
// counters and the arrival wake-up).
//
// The system runs these calls asynchronously on its one event loop. Here
// they are synchronous calls made on that loop's thread: each is a few quick
// SQLite statements, and no caller can interleave with another.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/protocol_clock.h"
#include "ulvoxen_app/model/device.h"
#include "ulvoxen_app/model/message.h"
#include "ulvoxen_app/model/message_admission.h"
#include "ulvoxen_app/service/storage/sql/sql_database.h"

namespace ulvox {

class DatabaseService;
struct PrivateReactionState;

// How the platform prepared the history database: the callback that keys and
// sets up every new connection (may be empty), the factory that opens a
// connection, and the file.
struct HistoryDatabaseOptions {
    using Configure = std::function<void(SqlDatabase&, DatabaseService&)>;
    using Factory = std::function<std::unique_ptr<SqlDatabase>(const std::string& path)>;

    Configure configure;
    Factory factory = &SqlDatabase::open;
    std::string path;
};

struct MessageInsertOptions {
    // Stored as the row's messageHash.
    std::optional<std::string> messageHash;
    std::optional<DeferredApplicationAdmission> deferred;
};

struct MessageStatusUpdate {
    AdmissionCheck canAdmit;
    // Written for delivered and read; now when not given.
    std::optional<MessageTime> deliveredAt;
    std::optional<MessageTime> readAt;
};

struct PrivateCardInsert {
    std::int64_t id = 0;
    bool inserted = false;
};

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

class DatabaseService {
public:
    static constexpr std::int64_t kSchemaVersion = 34;
    static constexpr std::size_t kMaxIdsPerLookup = 512;
    static constexpr int kPendingFilesLimit = 256;
    static constexpr int kIncomingSosLimit = 128;

    // contactCards encodes and reads stored contact cards; it must not be null.
    // incomingFileClock is the protocol clock's now, read by incomingFileNow();
    // when empty, a protocol clock started with the service.
    DatabaseService(HistoryDatabaseOptions options, std::shared_ptr<const ContactCardCodec> contactCards,
                    ProtocolClockFunction wallClock = &ProtocolClock::systemWallClock,
                    ProtocolClockFunction incomingFileClock = {});
    DatabaseService(const DatabaseService&) = delete;
    DatabaseService& operator=(const DatabaseService&) = delete;
    ~DatabaseService();

    // --- Opening and closing ---------------------------------------------
    // The open database, opened now when it is not yet. StateError "Database
    // service is closed" after close(); DatabaseException "Failed to initialize
    // database: ..." when opening fails (the next call tries again).
    SqlDatabase& database();
    bool isOpen() const { return m_database != nullptr; }
    bool isClosed() const { return m_closed; }
    // Closes the database for good; later calls do nothing.
    void close();

    // --- Bookkeeping of message history -----------------------------------
    // Runs a write of message history, counted while it runs.
    template <typename Action>
    decltype(auto) withMessageMutation(Action&& action) {
        MutationScope scope(*this);
        return std::forward<Action>(action)();
    }
    // Mutations that began and did not end yet.
    std::int64_t pendingMutations() const { return m_pendingMutations; }
    // Advanced by one when a mutation begins and by one when it ends.
    std::int64_t mutationSequence() const { return m_mutationSequence; }
    std::int64_t changeCounter() const { return m_changeCounter; }
    std::int64_t bitchatHistoryGeneration() const { return m_bitchatHistoryGeneration; }

    // Runs an erasure of the Bitchat history, counted while it runs, after
    // advancing the Bitchat history generation (and, while open, the change
    // counter). StateError "Database is closed" after close().
    template <typename Action>
    decltype(auto) withBitchatHistoryErasure(Action&& action) {
        if (m_closed) throw StateError("Database is closed");
        BitchatErasureScope scope(*this);
        ++m_bitchatHistoryGeneration;
        ++m_changeCounter;
        return std::forward<Action>(action)();
    }
    // True when no Bitchat history erasure runs. Calls run one at a time on
    // the loop thread, so this is false only inside an erasure's own action.
    bool bitchatHistorySettled() const { return m_runningBitchatErasures == 0; }

    // Set by the arrival ingress while it runs; called after a message with an
    // arrival check-in landed.
    void setArrivalWakeCallback(std::function<void()> callback) { m_arrivalWake = std::move(callback); }
    const std::function<void()>& arrivalWakeCallback() const { return m_arrivalWake; }
    // Calls the arrival wake callback when one is set; its failure is logged.
    void signalArrivalIngress();

    // The injected wall clock.
    MessageTime now() const;
    // now() in whole milliseconds since the epoch (rounded down).
    std::int64_t nowMilliseconds() const;
    // now() in the message time format.
    std::string messageCreationTimestamp() const;
    // The protocol clock's now: the time of incoming file rows and slot
    // leases, stored as local time.
    MessageTime incomingFileNow() const { return m_incomingFileClock(); }

    // --- Message rows -----------------------------------------------------
    // A stored row as a Message; with currentUserId, sent means "written by
    // that device". FormatError when dateTime, deliveredAt or readAt is not an
    // ISO-8601 time; other damaged columns read as absent.
    Message mapToMessage(const SqlRow& row, const std::optional<std::string>& currentUserId = std::nullopt) const;
    // Stores a message once under its unique id and answers its row id (the
    // first row's id on a repeat). MessageAdmissionCancelled on refusal;
    // DatabaseException "Failed to insert message (<type>)" otherwise.
    std::int64_t insertMessage(const Message& message, const AdmissionCheck& canAdmit,
                               const MessageInsertOptions& options = {});
    // DatabaseException "Failed to update message by unique ID: ...".
    void updateMessageByUniqueId(const std::string& uniqueId, MessageStatus status,
                                 const MessageStatusUpdate& update = {});
    void updateRetryCount(const std::string& uniqueId, std::int64_t count);
    // Keeps the unsent outgoing messages of a conversation as history only.
    void retainUnsentContactHistory(const std::string& fromDeviceId, const std::string& toDeviceId,
                                    const AdmissionCheck& canAdmit);
    // DatabaseException "Failed to get message by unique ID: ...".
    std::optional<Message> readMessageByUniqueId(const std::string& uniqueId, bool privateOnly = false);
    // Looks at the first 512 identifiers only.
    std::vector<Message> getPrivateMessagesByIds(std::span<const std::string> uniqueIds);
    std::vector<Message> getPendingMessages(const std::string& fromDeviceId, const std::string& toDeviceId);
    std::vector<Message> pendingPrivateFiles(const std::string& fromDeviceId,
                                             const std::optional<std::string>& toDeviceId);
    std::int64_t queuedMessageCount(const std::string& fromDeviceId, const std::string& toDeviceId);
    std::vector<Message> incomingSos(const std::string& deviceId);

    // --- Private reactions, quotes and contact cards ----------------------
    // The visible reactions of a row; empty for group rows and damaged states.
    PrivateReactionChoices reactionProjection(const SqlRow& row) const;
    // Stores a reaction when it is newer than the device's stored one and
    // answers the new projection, or none when it was not newer.
    std::optional<PrivateReactionChoices> writePrivateReaction(const Message& message, const std::string& localDevice,
                                                               const std::string& peerDevice,
                                                               const PrivateReaction& reaction,
                                                               const AdmissionCheck& canAdmit, bool own);
    // Reserves the next revision for an own reaction. StateError "Reaction
    // revision exhausted" past 2^53 - 1.
    std::int64_t reservePrivateReaction(const Message& message, const std::string& localDevice,
                                        const std::string& peerDevice, const AdmissionCheck& canAdmit);
    std::optional<Message> getPrivateQuoteTarget(const std::string& uniqueId, const std::string& deviceA,
                                                 const std::string& deviceB);
    // DatabaseException "Failed to store a private card (<type>)"; the card's
    // own FormatError when it cannot be encoded.
    PrivateCardInsert insertPrivateContactCard(const std::string& localDevice, const std::string& localName,
                                               const ContactCard& card, const AdmissionCheck& canAdmit,
                                               const std::string& peerDevice, const std::string& peerName, bool sent);

    // --- Conversation partners, device profiles and connections ------------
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
    class MutationScope {
    public:
        explicit MutationScope(DatabaseService& service) : m_service(service) {
            ++m_service.m_pendingMutations;
            ++m_service.m_mutationSequence;
        }
        MutationScope(const MutationScope&) = delete;
        MutationScope& operator=(const MutationScope&) = delete;
        ~MutationScope() {
            ++m_service.m_mutationSequence;
            --m_service.m_pendingMutations;
        }

    private:
        DatabaseService& m_service;
    };

    class BitchatErasureScope {
    public:
        explicit BitchatErasureScope(DatabaseService& service) : m_service(service) {
            ++m_service.m_runningBitchatErasures;
        }
        BitchatErasureScope(const BitchatErasureScope&) = delete;
        BitchatErasureScope& operator=(const BitchatErasureScope&) = delete;
        ~BitchatErasureScope() { --m_service.m_runningBitchatErasures; }

    private:
        DatabaseService& m_service;
    };

    // A change of a row's reaction state: its result and whether it changed.
    template <typename Result>
    using ReactionChange = std::function<std::pair<Result, bool>(PrivateReactionState&)>;

    void initDatabase();
    std::vector<Message> queryMessages(SqlStatement& statement);
    std::optional<SqlRow> privateQuoteRow(SqlDatabase& database, const std::string& uniqueId,
                                          const std::string& deviceA, const std::string& deviceB);
    template <typename Result>
    Result changePrivateReactions(const Message& message, const std::string& localDevice, const std::string& peerDevice,
                                  const AdmissionCheck& canAdmit, const ReactionChange<Result>& change);

    HistoryDatabaseOptions m_options;
    std::shared_ptr<const ContactCardCodec> m_contactCards;
    ProtocolClockFunction m_wallClock;
    ProtocolClockFunction m_incomingFileClock;
    std::unique_ptr<SqlDatabase> m_database;
    bool m_closed = false;
    std::int64_t m_pendingMutations = 0;
    std::int64_t m_mutationSequence = 0;
    std::int64_t m_changeCounter = 0;
    std::int64_t m_bitchatHistoryGeneration = 0;
    std::int64_t m_runningBitchatErasures = 0;
    std::function<void()> m_arrivalWake;
};

}  // namespace ulvox
