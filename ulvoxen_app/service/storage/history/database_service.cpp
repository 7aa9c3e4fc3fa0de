// Opening, closing and the service-wide bookkeeping of DatabaseService; the
// operations on the tables are MessageRows, PrivateReactions and
// ConversationPartners.
#include "ulvoxen_app/service/storage/history/database_service.h"

#include <exception>

#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/service/errors/app_errors.h"
#include "ulvoxen_app/platform/app_log.h"
#include "ulvoxen_app/service/storage/history/history_schema.h"
#include "ulvoxen_app/service/storage/sql/sql_transaction.h"
#include "ulvoxen_app/service/storage/sql/storage_worker.h"

namespace ulvox {

// The header and the schema code each carry a version number. Raising one without the other stops
// the build here.
static_assert(DatabaseService::kSchemaVersion == HistorySchema::kVersion);

DatabaseService::DatabaseService(HistoryDatabaseOptions options, std::shared_ptr<const ContactCardCodec> contactCards,
                                 ProtocolClockFunction wallClock, ProtocolClockFunction incomingFileClock)
    : m_options(std::move(options)),
      m_contactCards(std::move(contactCards)),
      m_wallClock(std::move(wallClock)),
      m_incomingFileClock(std::move(incomingFileClock)) {
    // The checks read the members, since the parameters have already been moved from.
    if (!m_contactCards) throw ArgumentError("Missing contact card codec");
    if (!m_wallClock) m_wallClock = &ProtocolClock::systemWallClock;
    if (!m_incomingFileClock) {
        // The clock is held by a shared pointer, so copies of this function keep reading the same
        // clock.
        m_incomingFileClock = [clock = std::make_shared<const ProtocolClock>()] { return clock->now(); };
    }
    // The option defaults to this factory, but a caller may still have passed an empty function.
    if (!m_options.factory) m_options.factory = &SqlDatabase::open;
    m_worker = m_options.worker ? m_options.worker : std::make_shared<StorageWorker>();
    // Dropping the copy in the options leaves m_worker as the service's one reference to the
    // worker.
    m_options.worker.reset();
    m_connection = m_worker->connect("history");
}

DatabaseService::~DatabaseService() = default;

namespace {

// Runs on the storage worker: nothing of the service is touched here.
std::unique_ptr<SqlDatabase> openHistoryDatabase(const HistoryDatabaseOptions::Factory& factory,
                                                 const HistoryDatabaseOptions::Configure& configure,
                                                 const std::string& path) {
    try {
        auto opened = factory(path);
        if (!opened) throw DatabaseException("Database factory returned no database");
        // Must come before the first read below: an encrypted file can't be read until its
        // connection is keyed.
        if (configure) configure(*opened);
        // Creation and upgrade run in the opening transaction: either the
        // whole schema step lands or nothing of it does.
        SqlTransaction transaction(*opened);
        // Version 0 is a file without a schema, which gets the current tables in one go; an older
        // one is upgraded from where it stands. With kVersion 34, a file at 0 is created and
        // stamped 34, one at 33 is upgraded and stamped 34, and one at 34 is not written to.
        const std::int64_t version = opened->userVersion();
        if (version == 0) {
            HistorySchema::createTables(*opened);
        } else if (version < HistorySchema::kVersion) {
            HistorySchema::upgrade(*opened, version);
        }
        if (version != HistorySchema::kVersion) opened->setUserVersion(HistorySchema::kVersion);
        transaction.commit();
        return opened;
    } catch (const std::exception& error) {
        throw DatabaseException(std::string("Failed to initialize database: ") + error.what());
    }
}

}  // namespace

QCoro::Task<void> DatabaseService::open() {
    if (m_closed) throw StateError("Database service is closed");
    if (m_connection->isOpen()) co_return;
    // An opening that has finished while the connection is still not open did not succeed, so a
    // new one starts. One still running is shared.
    if (!m_opening || m_opening->isFinished()) {
        auto start = [this] { return openOnWorker(); };
        m_opening = m_tasks.run(std::move(start));
    }
    // Awaits a copy, because a later open() may replace m_opening while this caller is suspended.
    const SharedResult<void> opening = *m_opening;
    co_await opening;
}

QCoro::Task<void> DatabaseService::openOnWorker() {
    // The whole opening, keying included, counts as one mutation of history.
    MessageMutation scope(*this);
    // Copies what the job needs, so that it never reaches into the service from the worker's
    // thread.
    auto opener = [factory = m_options.factory, configure = m_options.configure, path = m_options.path] {
        return openHistoryDatabase(factory, configure, path);
    };
    const auto opened = m_connection->openWith(std::move(opener));
    co_await opened.wait(m_tasks.token());
    // close() may have run on the loop thread during the wait; the callers must not then take the
    // service for open.
    if (m_closed) throw StateError("Database service is closed");
}

bool DatabaseService::isOpen() const { return m_connection->isOpen(); }

void DatabaseService::requireOpen() const {
    // Tested first, so that a closed service is reported as closed and not as one that was never
    // opened.
    if (m_closed) throw StateError("Database service is closed");
    if (!m_connection->isOpen()) throw StateError(kDatabaseNotOpen);
}

SqlDatabase& DatabaseService::database() {
    requireOpen();
    return m_connection->database();
}

AdmissionCheck DatabaseService::checkOnLoop(const std::shared_ptr<const AdmissionCheck>& check) const {
    // A missing pointer and an empty function both give an empty check.
    if (!check || !*check) return {};
    // The job holds only a weak pointer: the check itself lives, and dies, on
    // the loop thread with the coroutine that holds it.
    return [caller = m_worker->loopCaller(), weak = std::weak_ptr<const AdmissionCheck>(check)] {
        // If the coroutine holding the check is gone, lock() returns null and the answer is no.
        return caller.ask([weak] {
            const auto held = weak.lock();
            return held != nullptr && admits(*held);
        });
    };
}

void DatabaseService::close() {
    if (m_closed) return;
    // Closing counts as a mutation too: a sequence of 10 reads 11 during the action and 12 after
    // it. The flag is set before the connection begins to close, and both counters advance, so
    // values noted before the close no longer match.
    withMessageMutation([this] {
        m_closed = true;
        ++m_bitchatHistoryGeneration;
        ++m_changeCounter;
        m_connection->beginClose();
    });
}

QCoro::Task<void> DatabaseService::closeAndWait() {
    // This reference keeps the connection alive across the wait, even if the service is destroyed
    // meanwhile. On a closed service close() does nothing, but the wait still takes place.
    const auto connection = m_connection;
    close();
    co_await connection->close();
}

void DatabaseService::signalArrivalIngress() {
    if (!m_arrivalWake) return;
    // The message has already landed when this is called, so a failing callback must not look like
    // a failed write to the caller.
    try {
        m_arrivalWake();
    } catch (const std::exception& error) {
        qCWarning(lcDatabaseService) << "arrival wake-up failed:" << error.what();
    } catch (...) {
        qCWarning(lcDatabaseService) << "arrival wake-up failed";
    }
}

MessageTime DatabaseService::now() const { return m_wallClock(); }

std::int64_t DatabaseService::nowMilliseconds() const {
    // Floor division: a time before the epoch still rounds down.
    const auto micros = now().time_since_epoch().count();
    // Plain division would round towards zero. For example, -1500 microseconds give -((1500 + 999)
    // / 1000) = -2, and exactly -1000 give -1.
    return micros >= 0 ? micros / 1000 : -((-micros + 999) / 1000);
}

std::string DatabaseService::messageCreationTimestamp() const { return encodeMessageTimestamp(now()); }

}  // namespace ulvox
