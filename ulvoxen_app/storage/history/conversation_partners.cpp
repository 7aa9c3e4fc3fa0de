// ConversationPartners: conversation summaries, device profiles and
// connection endpoints.
#include "ulvoxen_app/storage/history/conversation_partners.h"

#include <algorithm>
#include <exception>
#include <span>

#include <QCoroTask>

#include "ulvox_async/async_errors.h"
#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"

namespace ulvox {

namespace {

// The list without repeats, first occurrences kept in order.
std::vector<std::string> distinct(std::span<const std::string> values) {
    std::vector<std::string> result;
    for (const auto& value : values) {
        if (std::find(result.begin(), result.end(), value) == result.end()) result.push_back(value);
    }
    return result;
}

// Numbered placeholders ?first, ?first+1, ... so that a list can be named
// twice in one statement.
std::string numberedPlaceholders(std::size_t first, std::size_t count) {
    std::string text;
    for (std::size_t index = 0; index < count; ++index) {
        if (index != 0) text += ", ";
        text += '?' + std::to_string(first + index);
    }
    return text;
}

// Runs a job and names its failure: OperationCancelled passes, every other
// failure becomes DatabaseException prefix + its text.
template <typename Job>
QCoro::Task<std::invoke_result_t<Job&, SqlDatabase&>> runPartnerJob(DatabaseService& service, std::string prefix,
                                                                    Job job) {
    try {
        auto running = service.run(std::move(job));
        co_return co_await running;
    } catch (const OperationCancelled&) {
        throw;
    } catch (const std::exception& error) {
        throw DatabaseException(prefix + error.what());
    }
}

}  // namespace

std::string ConversationPartners::partnersQuery(std::size_t hiddenMessageIds, std::size_t hiddenSenders,
                                                std::size_t partners) {
    // Hidden content never hides what this device wrote.
    std::string filter;
    if (hiddenMessageIds != 0 || hiddenSenders != 0) {
        filter = " AND (sent = 1 OR (1";
        if (hiddenMessageIds != 0) filter += " AND uniqueId NOT IN (" + numberedPlaceholders(2, hiddenMessageIds) + ")";
        if (hiddenSenders != 0) {
            filter += " AND fromDeviceId NOT IN (" + numberedPlaceholders(2 + hiddenMessageIds, hiddenSenders) + ")";
        }
        filter += "))";
    }
    const std::string shownRows =
        "SELECT latest.partner, shown.dateTime, latest.unread, shown.message, shown.fileName, "
        "shown.express, shown.messageType, COALESCE(device_info.username, CASE WHEN shown.fromDeviceId = "
        "latest.partner THEN shown.fromDisplayName ELSE shown.toDisplayName END, latest.partner), "
        "COALESCE(device_info.age, 0), COALESCE(device_info.gender, 'unspecified') "
        "FROM latest JOIN messages AS shown ON shown.id = latest.row_id "
        "LEFT JOIN device_info ON device_info.device_id = latest.partner "
        "ORDER BY shown.dateTime DESC, latest.partner ASC";
    const std::string unread =
        "(SELECT COUNT(*) FROM messages WHERE conversationId IS NULL AND toDeviceId = ?1 AND fromDeviceId = "
        "partner AND sent = 0 AND isRead = 0" +
        filter + ") AS unread";
    if (partners == 0 && filter.empty()) {
        // Every partner without hidden content: each step of the two walks
        // lands on the first entry of the next conversation in the
        // newest-first index, which is that direction's latest row, so the
        // step that finds a partner finds its end too, and the row it reads
        // by its id gives the next step's device and the end's time. Seeking each end again from the partner cost four to
        // five more index seeks per partner, the most of the read. A
        // recipient's first entry is another sender's when this device is
        // not the lowest sender to it (this device itself among the
        // recipients, or rows between other devices); its end is then
        // sought. Of the two ends the later is shown, the higher id among
        // equal times. (Every stored id is text, and none is below ''.)
        const char* order = "dateTime DESC, id DESC LIMIT 1";
        return std::string("WITH RECURSIVE ") +
               "sent_walk(device, landing, sender, time) AS (SELECT toDeviceId, id, fromDeviceId, dateTime FROM "
               "messages WHERE id = (SELECT id FROM messages WHERE conversationId IS NULL AND toDeviceId >= '' "
               "ORDER BY toDeviceId, fromDeviceId, " + order + ") UNION ALL SELECT step.toDeviceId, step.id, "
               "step.fromDeviceId, step.dateTime FROM sent_walk JOIN messages AS step ON step.id = (SELECT id FROM "
               "messages WHERE conversationId IS NULL AND toDeviceId > sent_walk.device ORDER BY toDeviceId, "
               "fromDeviceId, " + order + ")), "
               "heard_walk(device, landing, time) AS (SELECT fromDeviceId, id, dateTime FROM messages WHERE id = "
               "(SELECT id FROM messages WHERE conversationId IS NULL AND toDeviceId = ?1 ORDER BY fromDeviceId, " +
               order + ") UNION ALL SELECT step.fromDeviceId, step.id, step.dateTime FROM heard_walk JOIN messages "
               "AS step ON step.id = (SELECT id FROM messages WHERE conversationId IS NULL AND toDeviceId = ?1 AND "
               "fromDeviceId > heard_walk.device ORDER BY fromDeviceId, " + order + ")), "
               "ends(partner, row_id, time) AS (SELECT device, landing, time FROM sent_walk WHERE sender = ?1 "
               "UNION ALL SELECT sent_walk.device, sought.id, sought.dateTime FROM sent_walk JOIN messages AS "
               "sought ON sought.id = (SELECT id FROM messages WHERE conversationId IS NULL AND toDeviceId = "
               "sent_walk.device AND fromDeviceId = ?1 ORDER BY " + order + ") WHERE sent_walk.sender != ?1 "
               "UNION ALL SELECT device, landing, time FROM heard_walk), "
               "ranked AS (SELECT partner, row_id, row_number() OVER (PARTITION BY partner ORDER BY time DESC, "
               "row_id DESC) AS rank FROM ends), "
               "latest AS (SELECT partner, row_id, " + unread + " FROM ranked WHERE rank = 1) " + shownRows;
    }
    // With hidden content, the partners: each one this device wrote to or heard from. Both are
    // found by stepping from one device to the next through the private
    // rows' index, one seek per device (and one more per recipient, whether
    // this device wrote to it), so the history's length never enters. Or the
    // partners asked for.
    std::string partnerList;
    if (partners == 0) {
        partnerList =
            "recipients(device) AS (SELECT (SELECT MIN(toDeviceId) FROM messages WHERE conversationId IS NULL) "
            "UNION ALL SELECT (SELECT MIN(toDeviceId) FROM messages WHERE conversationId IS NULL AND toDeviceId > "
            "recipients.device) FROM recipients WHERE recipients.device IS NOT NULL), "
            "heard_from(device) AS (SELECT (SELECT MIN(fromDeviceId) FROM messages WHERE conversationId IS NULL AND "
            "toDeviceId = ?1) UNION ALL SELECT (SELECT MIN(fromDeviceId) FROM messages WHERE conversationId IS NULL "
            "AND toDeviceId = ?1 AND fromDeviceId > heard_from.device) FROM heard_from WHERE heard_from.device IS "
            "NOT NULL), "
            "partners(partner) AS (SELECT device FROM recipients WHERE device IS NOT NULL AND EXISTS (SELECT 1 FROM "
            "messages WHERE conversationId IS NULL AND toDeviceId = recipients.device AND fromDeviceId = ?1) UNION "
            "SELECT device FROM heard_from WHERE device IS NOT NULL), ";
    } else {
        const std::size_t first = 2 + hiddenMessageIds + hiddenSenders;
        partnerList = "partners(partner) AS (SELECT DISTINCT value FROM (SELECT ?" + std::to_string(first) +
                      " AS value";
        for (std::size_t index = 1; index < partners; ++index) {
            partnerList += " UNION ALL SELECT ?" + std::to_string(first + index);
        }
        partnerList += ")), ";
    }
    // Per partner, the latest visible row of each direction, the first of
    // its run in the newest-first index (the highest id among equal times),
    // and the unread rows counted in their own index. Without hidden
    // content each end's time is read from the same index entry and the
    // later end chosen from those times and ids, so of the table only the
    // shown row is read: choosing it by reading both rows cost two more
    // table lookups per partner, which at 100,000 messages mostly missed
    // the page cache. With hidden content every end checks its rows in the
    // table anyway, and reading the end twice would double that: the two
    // rows are compared there. (Every partner without hidden content is
    // read by the walks above.)
    const auto end = [&filter](const char* column, const char* direction) {
        return std::string("(SELECT ") + column + " FROM messages WHERE conversationId IS NULL AND " + direction +
               filter + " ORDER BY dateTime DESC, id DESC LIMIT 1)";
    };
    const char* sent = "fromDeviceId = ?1 AND toDeviceId = partner";
    const char* heard = "toDeviceId = ?1 AND fromDeviceId = partner";
    std::string ends;
    if (filter.empty()) {
        ends = "ends AS (SELECT partner, " + end("id", sent) + " AS sent_id, " + end("dateTime", sent) +
               " AS sent_time, " + end("id", heard) + " AS heard_id, " + end("dateTime", heard) + " AS heard_time, " +
               unread +
               " FROM partners), "
               "latest AS (SELECT partner, unread, CASE WHEN heard_id IS NULL THEN sent_id WHEN sent_id IS NULL "
               "THEN heard_id WHEN sent_time IS heard_time THEN MAX(sent_id, heard_id) WHEN heard_time IS NULL OR "
               "sent_time > heard_time THEN sent_id ELSE heard_id END AS row_id FROM ends) ";
    } else {
        ends = "ends AS (SELECT partner, " + end("id", sent) + " AS sent_id, " + end("id", heard) + " AS heard_id, " +
               unread +
               " FROM partners), "
               "latest AS (SELECT partner, unread, (SELECT id FROM messages WHERE id IN (sent_id, heard_id) "
               "ORDER BY dateTime DESC, id DESC LIMIT 1) AS row_id FROM ends) ";
    }
    return "WITH RECURSIVE " + partnerList + ends + shownRows;
}

QCoro::Task<std::vector<ConversationSummary>> ConversationPartners::getConversationPartners(
    std::string localDevice, std::vector<std::string> hiddenMessageIds, std::vector<std::string> hiddenSenders,
    std::optional<std::vector<std::string>> partners) {
    std::vector<ConversationSummary> none;
    if (partners && partners->empty()) co_return none;
    auto job = [localDevice = std::move(localDevice), hiddenIds = distinct(hiddenMessageIds),
                hiddenFrom = distinct(hiddenSenders),
                only = partners ? distinct(*partners) : std::vector<std::string>{}](SqlDatabase& db) {
        const std::string sql = partnersQuery(hiddenIds.size(), hiddenFrom.size(), only.size());
        auto statement = db.prepare(sql);
        int index = 0;
        statement.bind(++index, localDevice);
        for (const auto& id : hiddenIds) statement.bind(++index, id);
        for (const auto& sender : hiddenFrom) statement.bind(++index, sender);
        for (const auto& partner : only) statement.bind(++index, partner);
        std::vector<ConversationSummary> summaries;
        while (statement.step()) {
            ConversationSummary summary;
            summary.deviceId = statement.text(0);
            summary.lastActivity = statement.optionalText(1);
            summary.unread = statement.integer(2);
            summary.preview = statement.optionalText(3);
            summary.fileName = statement.optionalText(4);
            summary.express = statement.optionalInteger(5);
            summary.messageType = statement.optionalText(6);
            summary.username = statement.text(7);
            summary.age = statement.integer(8);
            summary.gender = statement.text(9);
            summaries.push_back(std::move(summary));
        }
        return summaries;
    };
    auto running = runPartnerJob(m_service, "Failed to get conversation partners: ", std::move(job));
    co_return co_await running;
}

QCoro::Task<void> ConversationPartners::upsertDeviceInfo(Device device) {
    auto job = [device = std::move(device), now = formatLocalIsoDateTime(m_service.now())](SqlDatabase& db) {
        auto statement = db.prepare(
            "INSERT OR REPLACE INTO device_info (device_id, username, age, gender, last_updated) "
            "VALUES (?1, ?2, ?3, ?4, ?5)");
        statement.bindAll(device.id, device.username, device.age, genderName(device.gender), now);
        statement.run();
    };
    auto running = runPartnerJob(m_service, "Failed to upsert device info: ", std::move(job));
    co_await running;
}

QCoro::Task<void> ConversationPartners::saveConnection(std::string deviceId, std::string endpointId,
                                                       std::string endpointName) {
    auto job = [deviceId = std::move(deviceId), endpointId = std::move(endpointId),
                endpointName = std::move(endpointName),
                now = formatLocalIsoDateTime(m_service.now())](SqlDatabase& db) {
        // A replaced endpoint row is deleted first: it gets a new id and created_at.
        auto statement = db.prepare(
            "INSERT OR REPLACE INTO connections (endpoint_id, device_id, endpoint_name, last_known_endpoint_name, "
            "auth_token, shared_key, is_incoming, created_at, updated_at) VALUES (?1, ?2, ?3, ?3, NULL, NULL, 0, ?4, "
            "?4)");
        statement.bindAll(endpointId, deviceId, endpointName, now);
        statement.run();
    };
    auto running = runPartnerJob(m_service, "Failed to save connection: ", std::move(job));
    co_await running;
}

QCoro::Task<void> ConversationPartners::updateConnection(std::string endpointId, std::string previousDeviceId,
                                                         std::string newDeviceId) {
    auto job = [endpointId = std::move(endpointId), previousDeviceId = std::move(previousDeviceId),
                newDeviceId = std::move(newDeviceId), now = formatLocalIsoDateTime(m_service.now())](SqlDatabase& db) {
        auto statement = db.prepare(
            "UPDATE connections SET device_id = ?1, updated_at = ?2 WHERE endpoint_id = ?3 AND device_id = ?4");
        statement.bindAll(newDeviceId, now, endpointId, previousDeviceId);
        statement.run();
    };
    auto running = runPartnerJob(m_service, "Failed to update connection: ", std::move(job));
    co_await running;
}

QCoro::Task<void> ConversationPartners::removeConnection(std::string endpointId) {
    auto job = [endpointId = std::move(endpointId)](SqlDatabase& db) {
        auto statement = db.prepare("DELETE FROM connections WHERE endpoint_id = ?1");
        statement.bind(1, endpointId).run();
    };
    auto running = runPartnerJob(m_service, "Failed to remove connection: ", std::move(job));
    co_await running;
}

}  // namespace ulvox
