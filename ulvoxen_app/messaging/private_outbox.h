// PrivateOutbox: the durable record of each outgoing private message in
// the feature store's "private_outbox" namespace, keyed by the message's
// unique id. The record says when the message last entered the outbox (its
// 24-hour lifetime counts from there, on the protocol clock), the consent
// fingerprint of a text bound to a consented session, the prepared file's
// facts, and the end of its current mesh deposit. Members this class does
// not know (the file attempt state) survive every rewrite.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QCoroFwd>

#include "ulvox_protocol/protocol_clock.h"
#include "ulvox_protocol/value.h"
#include "ulvoxen_app/model/message.h"

namespace ulvox {

class DatabaseService;
class SqlDatabase;

struct OutboxRestart {
    std::optional<std::string> consentedFingerprint;
    std::optional<std::string> preparedFileHash;
    std::optional<bool> preparedVideoSafe;
};

// One outbox record: typed access to the members sending uses, the rest
// kept as read.
class PrivateOutboxRecord {
public:
    // An object's members; any other stored text reads as an empty record,
    // which has no start and so no lifetime left.
    static PrivateOutboxRecord read(const std::string& text);
    std::string write() const;

    std::optional<ProtocolTime> started() const { return time("started"); }
    void setStarted(ProtocolTime at) { setTime("started", at); }
    std::optional<ProtocolTime> depositUntil() const { return time("depositUntil"); }
    void setDepositUntil(ProtocolTime at) { setTime("depositUntil", at); }
    bool removeDepositUntil() { return m_members.erase("depositUntil"); }
    std::optional<std::string> consentedFingerprint() const;
    void setText(const char* name, const std::string& value) { m_members.set(Value(name), Value(value)); }
    void setFlag(const char* name, bool value) { m_members.set(Value(name), Value(value)); }
    bool removeMember(const char* name) { return m_members.erase(name); }
    // Forgets when and how the next file attempt may run.
    void removeFileScheduling();
    // Enters the outbox again at `at`: the file scheduling forgotten, the
    // given facts in place of the stored ones.
    void restart(const OutboxRestart& facts, ProtocolTime at);
    const ValueMap& members() const { return m_members; }

private:
    std::optional<ProtocolTime> time(const char* name) const;
    void setTime(const char* name, ProtocolTime at);

    ValueMap m_members;
};

class PrivateOutbox {
public:
    static constexpr const char* kNamespace = "private_outbox";
    static constexpr std::chrono::seconds kLifetime{86400};
    static constexpr std::int64_t kMaxRetryCount = 8;
    // The mesh lifetime of a send while an earlier deposit is still live.
    static constexpr std::chrono::seconds kLiveDepositLifetime{60};

    PrivateOutbox(std::shared_ptr<DatabaseService> database, ProtocolClockFunction now);

    QCoro::Task<std::optional<PrivateOutboxRecord>> record(std::string uniqueId);
    QCoro::Task<void> write(std::string uniqueId, PrivateOutboxRecord record);
    // The message enters the outbox again now: its file scheduling is
    // forgotten, the given facts replace the stored ones.
    QCoro::Task<void> restart(std::string uniqueId, OutboxRestart facts = {});
    // The same restart as a step of a job of the history connection, for the
    // transaction that stores the message's row: the time is taken now, on
    // the loop thread. StateError when the outbox has no database.
    std::function<void(SqlDatabase& database)> restartInJob(std::string uniqueId, OutboxRestart facts = {}) const;
    // 0 <= now - start < 24 h and at most 8 retries; the start is the
    // record's (none parsable: not within), or the message's time without
    // a record.
    bool withinLifetime(const Message& message, const std::optional<PrivateOutboxRecord>& record) const;
    QCoro::Task<bool> permits(Message message);
    // The mesh lifetime of a send to a peer served by mesh delivery: 60 s
    // while a deposit is live, else 24 h after writing the new deposit.
    QCoro::Task<std::chrono::seconds> depositLifetime(Message message);
    // Removes the deposit of a send that failed with a fresh one.
    QCoro::Task<void> releaseFailedDeposit(std::string uniqueId);

    ProtocolTime now() const { return m_now(); }

private:
    std::shared_ptr<DatabaseService> m_database;
    ProtocolClockFunction m_now;
};

}  // namespace ulvox
