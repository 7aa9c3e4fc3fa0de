// DatabaseService: the one encrypted history database of the application.
// It owns the connection, opening it once, on first use, creating or
// upgrading the schema inside the opening transaction, and keeps the
// bookkeeping around every change of message history (the mutation counters
// and the arrival wake-up) and the clocks the rows are stamped with. The
// tables' operations are classes over it: MessageRows, PrivateReactions,
// ConversationPartners.
//
// Callers treat these calls as operations of the one event loop. Here
// they are synchronous calls made on that loop's thread: each is a few quick
// SQLite statements, and no caller can interleave with another.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/protocol_clock.h"
#include "ulvoxen_app/model/message.h"
#include "ulvoxen_app/service/storage/sql/sql_database.h"

namespace ulvox {

class DatabaseService;
class SqlTransaction;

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

class DatabaseService {
public:
    static constexpr std::int64_t kSchemaVersion = 34;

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

    // Queues an incoming message's arrival check-in inside the message's own
    // transaction, so both land or neither does. Registered by the arrival
    // ingress (ArrivalIngress::attach); storage knows only this hook.
    using ArrivalRecorder =
        std::function<void(SqlTransaction& transaction, const Message& message, std::int64_t nowMilliseconds)>;
    void setArrivalRecorder(ArrivalRecorder recorder) { m_arrivalRecorder = std::move(recorder); }
    const ArrivalRecorder& arrivalRecorder() const { return m_arrivalRecorder; }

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

    // The codec of stored contact cards, shared by everything that reads or
    // writes message rows of this database.
    const ContactCardCodec& contactCards() const { return *m_contactCards; }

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

    void initDatabase();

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
    ArrivalRecorder m_arrivalRecorder;
    std::function<void()> m_arrivalWake;
};

}  // namespace ulvox
