// MonitorRecordingCatalog: the monitor recordings of one account as rows of
// the history database's feature records, one row per recording, under the
// namespace "monitor_recordings_v1:" followed by the SHA-256 of the account.
// It is the only writer of those rows.
//
// Every change is one transaction on the storage worker that re-reads the
// row, compares it with the record the caller holds (samePurpose) and
// repeats the admission tests (the catalogue's admission, the account
// still signed in, the caller's own test) before the read, after it and
// after the write, so a profile switch or a store shutdown during the wait
// rolls the change back. After closeAdmission only cleanup work passes.
//
// The account's storage budget is 2,000,000,000 bytes: allocate reserves
// all that remains for the new recording, a checkpoint lowers the cost to
// the closed partial and a completion to the file's length. Nothing is ever
// evicted. No query reads more than 256 rows.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QCoroFwd>

#include "ulvoxen_app/monitor/recordings/monitor_recording.h"

namespace ulvox {

class DatabaseService;

class MonitorRecordingCatalog {
public:
    static constexpr const char* kNamespacePrefix = "monitor_recordings_v1:";
    static constexpr int kPageRows = 256;

    // Whether this account is still the one signed in; the caller's own
    // test of whether its work may go on (empty: not given).
    using CurrentTest = std::function<bool()>;
    using AdmissionTest = std::function<bool()>;
    // The identifier of a new recording: a fresh 24-character token.
    using IdSource = std::function<std::string()>;

    // ArgumentError "Invalid recording account" for an account of 0 or more
    // than 256 characters.
    MonitorRecordingCatalog(std::string account, CurrentTest current, DatabaseService& database,
                            IdSource newId = {});
    MonitorRecordingCatalog(const MonitorRecordingCatalog&) = delete;
    MonitorRecordingCatalog& operator=(const MonitorRecordingCatalog&) = delete;
    ~MonitorRecordingCatalog();

    const std::string& account() const;
    const std::string& nameSpace() const;

    // The readable record with this id, or none without a row; StateError
    // "Recording intent unreadable" for a row that exists but does not read.
    QCoro::Task<std::optional<MonitorRecording>> find(std::string id, bool cleanup = false);
    // Up to 256 rows in ascending id order after the id `cursor`; for the
    // store's walks over every recording.
    QCoro::Task<MonitorRecordingPage> page(std::optional<std::string> cursor, bool cleanup = false);
    // Up to 256 records, newest first; FormatError "Invalid recording
    // history cursor" for a cursor this listing did not write.
    QCoro::Task<MonitorRecordingPage> recentPage(std::optional<std::string> cursor);

    QCoro::Task<MonitorRecording> checkpointClosedPartial(std::string id, std::int64_t closedBytes,
                                                          AdmissionTest canAdmit, MonitorRecording expected);
    QCoro::Task<MonitorRecording> completeClosedFile(std::string id, std::int64_t bytes, AdmissionTest canAdmit,
                                                     std::int64_t durationMs, MonitorRecording expected,
                                                     std::string sha256);
    QCoro::Task<MonitorRecording> beginDelete(std::string id, MonitorRecording expected);
    QCoro::Task<void> forgetDeleted(std::string id, MonitorRecording expected);
    // A new pending record that reserves every byte the account has left.
    QCoro::Task<MonitorRecording> allocate(AdmissionTest canAdmit, ProtocolTime createdAt, MonitorRecordingKind kind,
                                           std::string peer);
    QCoro::Task<MonitorRecording> retain(std::string id, AdmissionTest canAdmit, MonitorRecording expected);

    // For good: from now on only cleanup work is accepted.
    void closeAdmission();

    struct State;

private:
    using Change = std::function<MonitorRecording(const MonitorRecording&)>;
    QCoro::Task<MonitorRecording> mutate(std::string id, Change change, MonitorRecording expected,
                                         AdmissionTest canAdmit, bool cleanup);
    void requireAdmission(const AdmissionTest& canAdmit) const;

    std::shared_ptr<State> m_state;
    DatabaseService& m_database;
    IdSource m_newId;
};

}  // namespace ulvox
