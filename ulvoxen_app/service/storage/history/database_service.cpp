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

namespace ulvox {

static_assert(DatabaseService::kSchemaVersion == HistorySchema::kVersion);

DatabaseService::DatabaseService(HistoryDatabaseOptions options, std::shared_ptr<const ContactCardCodec> contactCards,
                                 ProtocolClockFunction wallClock, ProtocolClockFunction incomingFileClock)
    : m_options(std::move(options)),
      m_contactCards(std::move(contactCards)),
      m_wallClock(std::move(wallClock)),
      m_incomingFileClock(std::move(incomingFileClock)) {
    if (!m_contactCards) throw ArgumentError("Missing contact card codec");
    if (!m_wallClock) m_wallClock = &ProtocolClock::systemWallClock;
    if (!m_incomingFileClock) {
        m_incomingFileClock = [clock = std::make_shared<const ProtocolClock>()] { return clock->now(); };
    }
    if (!m_options.factory) m_options.factory = &SqlDatabase::open;
}

DatabaseService::~DatabaseService() = default;

SqlDatabase& DatabaseService::database() {
    if (m_closed) throw StateError("Database service is closed");
    if (!m_database) initDatabase();
    return *m_database;
}

void DatabaseService::initDatabase() {
    // FIXME: opening, upgrading and verifying the history belong on a
    // background worker. With the synchronous storage API this runs on the
    // calling thread; it moves to QtConcurrent::run once storage calls are
    // coroutines awaiting it.
    try {
        auto opened = m_options.factory(m_options.path);
        if (!opened) throw DatabaseException("Database factory returned no database");
        if (m_options.configure) m_options.configure(*opened, *this);
        // Creation and upgrade run in the opening transaction: either the
        // whole schema step lands or nothing of it does.
        SqlTransaction transaction(*opened);
        const std::int64_t version = opened->userVersion();
        if (version == 0) {
            HistorySchema::createTables(*opened);
        } else if (version < kSchemaVersion) {
            HistorySchema::upgrade(*opened, version);
        }
        if (version != kSchemaVersion) opened->setUserVersion(kSchemaVersion);
        transaction.commit();
        m_database = std::move(opened);
    } catch (const std::exception& error) {
        throw DatabaseException(std::string("Failed to initialize database: ") + error.what());
    }
}

void DatabaseService::close() {
    if (m_closed) return;
    withMessageMutation([this] {
        m_closed = true;
        ++m_bitchatHistoryGeneration;
        ++m_changeCounter;
        if (m_database) {
            m_database->close();
            m_database.reset();
        }
    });
}

void DatabaseService::signalArrivalIngress() {
    if (!m_arrivalWake) return;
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
    return micros >= 0 ? micros / 1000 : -((-micros + 999) / 1000);
}

std::string DatabaseService::messageCreationTimestamp() const { return encodeMessageTimestamp(now()); }

}  // namespace ulvox
