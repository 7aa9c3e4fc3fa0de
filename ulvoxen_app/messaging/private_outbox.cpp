// The private outbox records.
#include "ulvoxen_app/messaging/private_outbox.h"

#include <QCoroTask>

#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/json.h"
#include "ulvoxen_app/model/message_time.h"
#include "ulvoxen_app/storage/history/database_service.h"
#include "ulvoxen_app/storage/history/feature_store.h"

namespace ulvox {

PrivateOutboxRecord PrivateOutboxRecord::read(const std::string& text) {
    PrivateOutboxRecord record;
    try {
        auto value = parseJson(text);
        // JSON that parses but is no map, such as [1], also leaves the record empty.
        if (value.isMap()) record.m_members = value.asMap();
    } catch (const FormatError&) {
        // A damaged record counts as one without a start.
    }
    return record;
}

// The whole map is kept, so members that no accessor here knows survive a read followed by a
// write.
std::string PrivateOutboxRecord::write() const { return toJsonText(Value(m_members)); }

std::optional<std::string> PrivateOutboxRecord::consentedFingerprint() const {
    const auto* value = m_members.find("consentedFingerprint");
    if (value == nullptr || !value->isText()) return std::nullopt;
    return value->asText();
}

void PrivateOutboxRecord::removeFileScheduling() {
    m_members.erase("fileNextAttempt");
    m_members.erase("fileFastRetryBase");
    m_members.erase("fileAvailabilityRetries");
}

// A missing member, one that is not text and a text that is no valid date all give the same
// answer: none.
std::optional<ProtocolTime> PrivateOutboxRecord::time(const char* name) const {
    const auto* value = m_members.find(name);
    if (value == nullptr || !value->isText()) return std::nullopt;
    return tryParseIsoDateTime(value->asText());
}

void PrivateOutboxRecord::setTime(const char* name, ProtocolTime at) {
    m_members.set(Value(name), Value(encodeMessageTimestamp(at)));
}

PrivateOutbox::PrivateOutbox(std::shared_ptr<DatabaseService> database, ProtocolClockFunction now)
    : m_database(std::move(database)), m_now(std::move(now)) {}

// None means no database or no row. A damaged row gives an empty record instead, and
// withinLifetime treats the two differently.
QCoro::Task<std::optional<PrivateOutboxRecord>> PrivateOutbox::record(std::string uniqueId) {
    if (!m_database) co_return std::nullopt;
    FeatureStore store(*m_database);
    auto reading = store.read(kNamespace, std::move(uniqueId));
    const auto text = co_await std::move(reading);
    if (!text) co_return std::nullopt;
    co_return PrivateOutboxRecord::read(*text);
}

// Unlike record, which answers none without a database, a write raises, so a caller cannot take a
// lost record for a stored one.
QCoro::Task<void> PrivateOutbox::write(std::string uniqueId, PrivateOutboxRecord record) {
    if (!m_database) throw StateError("Private outbox unavailable");
    FeatureStore store(*m_database);
    auto writing = store.put(kNamespace, std::move(uniqueId), record.write());
    co_await std::move(writing);
}

// Facts that are absent leave the stored value alone: a restart without consentedFingerprint keeps
// the earlier one. The file scheduling goes in any case, and the lifetime counts anew from `at`.
void PrivateOutboxRecord::restart(const OutboxRestart& facts, ProtocolTime at) {
    removeFileScheduling();
    if (facts.preparedFileHash) setText("preparedFileHash", *facts.preparedFileHash);
    if (facts.preparedVideoSafe) setFlag("preparedVideoSafe", *facts.preparedVideoSafe);
    if (facts.consentedFingerprint) setText("consentedFingerprint", *facts.consentedFingerprint);
    setStarted(at);
}

QCoro::Task<void> PrivateOutbox::restart(std::string uniqueId, OutboxRestart facts) {
    auto reading = record(uniqueId);
    auto stored = (co_await std::move(reading)).value_or(PrivateOutboxRecord());
    stored.restart(facts, m_now());
    auto writing = write(std::move(uniqueId), std::move(stored));
    co_await std::move(writing);
}

std::function<void(SqlDatabase&)> PrivateOutbox::restartInJob(std::string uniqueId, OutboxRestart facts) const {
    if (!m_database) throw StateError("Private outbox unavailable");
    // Both times are taken when the step is built, not when the job runs. The closure does not
    // capture this object, so it may outlive it; reading and writing happen inside the caller's
    // job.
    return [uniqueId = std::move(uniqueId), facts = std::move(facts), at = m_now(),
            updated = m_database->nowMilliseconds()](SqlDatabase& database) {
        const auto text = FeatureStore::readInJob(database, kNamespace, uniqueId);
        auto stored = text ? PrivateOutboxRecord::read(*text) : PrivateOutboxRecord();
        stored.restart(facts, at);
        FeatureStore::putInJob(database, kNamespace, uniqueId, stored.write(), updated);
    };
}

bool PrivateOutbox::withinLifetime(const Message& message, const std::optional<PrivateOutboxRecord>& record) const {
    std::optional<ProtocolTime> start = message.dateTime;
    // An existing record replaces the message's date even if it has no start, and the message is
    // then refused. The date counts only when there is no record at all.
    if (record) start = record->started();
    if (!start) return false;
    const auto age = m_now() - *start;
    // A start in the future gives a negative age and is refused. An age of exactly kLifetime is
    // too old, while a retryCount equal to kMaxRetryCount still passes.
    return age >= ProtocolTime::duration::zero() && age < kLifetime && message.retryCount <= kMaxRetryCount;
}

QCoro::Task<bool> PrivateOutbox::permits(Message message) {
    auto reading = record(message.uniqueId);
    const auto stored = co_await std::move(reading);
    co_return withinLifetime(message, stored);
}

QCoro::Task<std::chrono::seconds> PrivateOutbox::depositLifetime(Message message) {
    auto reading = record(message.uniqueId);
    auto stored = co_await std::move(reading);
    if (!stored) {
        stored = PrivateOutboxRecord();
        // The new record needs a start, since withinLifetime would refuse the message once a
        // record without one exists.
        stored->setStarted(message.dateTime);
    }
    const auto now = m_now();
    // While an earlier deposit runs, the short answer is given and nothing is written. At the
    // exact moment `until` is reached the comparison fails, and a new full period begins.
    if (const auto until = stored->depositUntil(); until && *until > now) co_return kLiveDepositLifetime;
    stored->setDepositUntil(now + kLifetime);
    // Stored before the lifetime is returned, so a failed write gives the caller no lifetime to
    // deposit with.
    auto writing = write(message.uniqueId, std::move(*stored));
    co_await std::move(writing);
    co_return kLifetime;
}

QCoro::Task<void> PrivateOutbox::releaseFailedDeposit(std::string uniqueId) {
    auto reading = record(uniqueId);
    auto stored = co_await std::move(reading);
    // Nothing is written when there was no deposit time to remove. After a removal, the next
    // depositLifetime call grants the full kLifetime again.
    if (!stored || !stored->removeDepositUntil()) co_return;
    auto writing = write(std::move(uniqueId), std::move(*stored));
    co_await std::move(writing);
}

}  // namespace ulvox
