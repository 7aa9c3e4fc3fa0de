#include "ulvoxen_app/migration/profile_migration_journal.h"

#include <algorithm>
#include <charconv>
#include <memory>
#include <utility>

#include <QCoroTask>

#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/json.h"
#include "ulvox_protocol/migration/profile_migration_manifest.h"
#include "ulvoxen_app/files/attachments/attachment_store.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"
#include "ulvoxen_app/storage/history/database_service.h"
#include "ulvoxen_app/storage/sql/sql_database.h"
#include "ulvoxen_app/storage/sql/sql_statement.h"
#include "ulvoxen_app/storage/sql/sql_transaction.h"

namespace ulvox {

namespace {

using J = ProfileMigrationJournal;

constexpr const char* kNext = "next";
constexpr const char* kCompleteRow = "complete";
constexpr const char* kInstalledRow = "installed";

void requireJournal(const ProfileMigrationGuard& guard) {
    if (!guard || !guard()) throw FeatureAdmissionCancelled();
}


void ask(const AdmissionCheck& check) {
    if (!check || !check()) throw FeatureAdmissionCancelled();
}

std::optional<std::string> readRow(SqlDatabase& db, const std::string& ns, const std::string& id) {
    auto statement = db.prepare("SELECT data FROM feature_records WHERE namespace = ?1 AND id = ?2");
    statement.bindAll(ns, id);
    if (!statement.step()) return std::nullopt;
    return statement.text(0);
}

void insertRow(SqlDatabase& db, const std::string& ns, const std::string& id, const std::string& data,
               std::int64_t now) {
    db.prepare("INSERT INTO feature_records (namespace, id, data, updated) VALUES (?1, ?2, ?3, ?4)")
        .bindAll(ns, id, data, now)
        .run();
}

void replaceRow(SqlDatabase& db, const std::string& ns, const std::string& id, const std::string& data,
                std::int64_t now) {
    db.prepare("INSERT OR REPLACE INTO feature_records (namespace, id, data, updated) VALUES (?1, ?2, ?3, ?4)")
        .bindAll(ns, id, data, now)
        .run();
}

void wipeText(std::string& text) {
    if (!text.empty()) wipeProfileMigrationSecret(std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(text.data()), text.size()));
}

void wipeText(std::optional<std::string>& text) {
    if (text) wipeText(*text);
}

std::string completionText(std::int64_t count, ByteView digest) {
    return toJsonText(Value(Value::List{Value(count), Value(base64Encode(digest))}));
}

}  // namespace

void ProfileMigrationStoredRecord::wipe() { wipeProfileMigrationSecret(bytes); }

ProfileMigrationJournal::ProfileMigrationJournal(DatabaseService& database, std::string key)
    : m_database(database), m_key(std::move(key)), m_namespace(namespaceOf(m_key)) {}

std::string ProfileMigrationJournal::namespaceOf(const std::string& key) { return kNamespacePrefix + key; }

std::int64_t ProfileMigrationJournal::parseNext(const std::optional<std::string>& text) {
    if (!text) return 0;
    std::int64_t value = 0;
    const char* begin = text->data();
    const char* end = begin + text->size();
    const auto [stop, error] = std::from_chars(begin, end, value);
    if (error != std::errc() || stop != end || value <= 0 || std::to_string(value) != *text) {
        throw FormatError(kIndexUnavailable);
    }
    return value;
}

std::string ProfileMigrationJournal::recordText(ProfileMigrationRecordType type, ByteView bytes,
                                                const std::optional<std::string>& installedAttachment) {
    return toJsonText(Value(Value::List{Value(static_cast<std::int64_t>(type)), Value(base64Encode(bytes)),
                                        installedAttachment ? Value(*installedAttachment) : Value()}));
}

ProfileMigrationStoredRecord ProfileMigrationJournal::parseRecord(const std::optional<std::string>& text) {
    if (!text) throw FormatError(kRecordUnavailable);
    Value parsed;
    try {
        parsed = parseJson(*text);
    } catch (const Error&) {
        throw FormatError(kRecordUnavailable);
    }
    const Value::List* items = parsed.list();
    if (items == nullptr || items->size() != 3 || !(*items)[0].isInteger() || !(*items)[1].isText()) {
        throw FormatError(kRecordUnavailable);
    }
    const std::int64_t code = (*items)[0].asInteger();
    if (code < 0 || code > 2) throw FormatError(kRecordUnavailable);
    ProfileMigrationStoredRecord record;
    record.type = static_cast<ProfileMigrationRecordType>(code);
    auto bytes = decodeCanonicalBase64((*items)[1].asText());
    wipeText(const_cast<std::string&>((*items)[1].asText()));
    if (!bytes || bytes->empty() || bytes->size() > static_cast<std::size_t>(ProfileMigrationLimits::kRecordBytes)) {
        if (bytes) wipeProfileMigrationSecret(*bytes);
        throw FormatError(kRecordUnavailable);
    }
    record.bytes = std::move(*bytes);
    const Value& reference = (*items)[2];
    if (reference.isText()) {
        if (reference.asText().empty() || record.type != ProfileMigrationRecordType::message) {
            record.wipe();
            throw FormatError(kRecordUnavailable);
        }
        record.installedAttachment = reference.asText();
    } else if (!reference.isNull()) {
        record.wipe();
        throw FormatError(kRecordUnavailable);
    }
    return record;
}

QCoro::Task<std::vector<std::string>> ProfileMigrationJournal::keys(DatabaseService& database) {
    auto reading = database.run([](SqlDatabase& db) {
        std::vector<std::string> keys;
        const std::string prefix = kNamespacePrefix;
        auto statement = db.prepare(
            "SELECT DISTINCT namespace FROM feature_records WHERE substr(namespace, 1, length(?1)) = ?1 "
            "ORDER BY namespace");
        statement.bindAll(prefix);
        while (statement.step()) keys.push_back(statement.text(0).substr(prefix.size()));
        return keys;
    });
    co_return co_await reading;
}

QCoro::Task<void> ProfileMigrationJournal::append(std::int64_t index, ProfileMigrationRecordType type, Bytes bytes,
                                                  ProfileMigrationGuard guard,
                                                  std::optional<std::string> installedAttachment) {
    requireJournal(guard);
    const bool profile = type == ProfileMigrationRecordType::profile;
    if (index < 0 || bytes.empty() || bytes.size() > static_cast<std::size_t>(ProfileMigrationLimits::kRecordBytes) ||
        (installedAttachment && (installedAttachment->empty() || type != ProfileMigrationRecordType::message))) {
        if (profile) wipeProfileMigrationSecret(bytes);
        throw FormatError(kInvalidRecord);
    }
    auto text = std::make_shared<std::string>(recordText(type, bytes, installedAttachment));
    if (profile) wipeProfileMigrationSecret(bytes);
    const DatabaseService::MessageMutation mutation(m_database);
    // The job asks the guard on the loop while this coroutine holds it.
    const auto held = std::make_shared<const AdmissionCheck>(guard);
    auto job = [ns = m_namespace, index, type, text, check = m_database.checkOnLoop(held),
                now = m_database.nowMilliseconds()](SqlDatabase& db) {
        SqlTransaction transaction(db);
        ask(check);
        const std::int64_t next = parseNext(readRow(db, ns, kNext));
        ask(check);
        const std::string id = std::to_string(index);
        if (index < next) {
            auto stored = readRow(db, ns, id);
            const bool same = stored && *stored == *text;
            wipeText(stored);
            if (!same) throw FormatError(kRecordChanged);
            return;
        }
        if (index > next) throw FormatError(kGap);
        if (readRow(db, ns, kCompleteRow)) throw FormatError(kComplete);
        if (next > 0) {
            auto previous = parseRecord(readRow(db, ns, std::to_string(next - 1)));
            previous.wipe();
            if (previous.type == ProfileMigrationRecordType::profile && type == ProfileMigrationRecordType::profile) {
                throw FormatError(kInvalidOrder);
            }
            if (type == ProfileMigrationRecordType::profile || type < previous.type) throw FormatError(kInvalidOrder);
        } else if (type != ProfileMigrationRecordType::profile) {
            throw FormatError(kInvalidOrder);
        }
        if (readRow(db, ns, id)) throw FormatError(kUnexpectedRecord);
        ask(check);
        insertRow(db, ns, id, *text, now);
        ask(check);
        replaceRow(db, ns, kNext, std::to_string(next + 1), now);
        ask(check);
        auto written = readRow(db, ns, id);
        const bool confirmed = written && *written == *text && readRow(db, ns, kNext) == std::to_string(next + 1);
        wipeText(written);
        if (!confirmed) throw FormatError(kUnconfirmedRecord);
        ask(check);
        transaction.commit();
    };
    std::exception_ptr failure;
    try {
        auto running = m_database.run(std::move(job));
        co_await running;
    } catch (...) {
        failure = std::current_exception();
    }
    if (profile) wipeText(*text);
    if (failure) std::rethrow_exception(failure);
    requireJournal(guard);
}

QCoro::Task<std::int64_t> ProfileMigrationJournal::written(ProfileMigrationGuard guard) {
    requireJournal(guard);
    auto reading = m_database.run([ns = m_namespace](SqlDatabase& db) { return parseNext(readRow(db, ns, kNext)); });
    const std::int64_t next = co_await reading;
    requireJournal(guard);
    co_return next;
}

QCoro::Task<ProfileMigrationStoredRecord> ProfileMigrationJournal::record(std::int64_t index,
                                                                         ProfileMigrationGuard guard) {
    requireJournal(guard);
    auto reading = m_database.run([ns = m_namespace, index](SqlDatabase& db) {
        auto text = readRow(db, ns, std::to_string(index));
        std::exception_ptr failure;
        ProfileMigrationStoredRecord record;
        try {
            record = parseRecord(text);
        } catch (...) {
            failure = std::current_exception();
        }
        wipeText(text);
        if (failure) std::rethrow_exception(failure);
        return record;
    });
    ProfileMigrationStoredRecord record = co_await reading;
    if (!guard || !guard()) {
        record.wipe();
        throw FeatureAdmissionCancelled();
    }
    co_return record;
}

QCoro::Task<std::vector<ProfileMigrationStoredRecord>> ProfileMigrationJournal::records(std::int64_t count,
                                                                                       ProfileMigrationGuard guard) {
    auto counting = written(guard);
    if (co_await counting != count || count <= 0) throw FormatError(kIncomplete);
    std::vector<ProfileMigrationStoredRecord> out;
    try {
        for (std::int64_t index = 0; index < count; ++index) {
            auto reading = record(index, guard);
            out.push_back(co_await reading);
        }
        auto again = written(guard);
        if (co_await again != count) throw FormatError(kChanged);
    } catch (...) {
        for (auto& record : out) record.wipe();
        throw;
    }
    co_return out;
}

QCoro::Task<Bytes> ProfileMigrationJournal::seal(std::int64_t count, ProfileMigrationGuard guard) {
    auto counting = written(guard);
    if (co_await counting != count || count <= 0) throw FormatError(kIncomplete);
    // One record at a time: record 0 is wiped as soon as it was hashed.
    ProfileMigrationManifest manifest;
    for (std::int64_t index = 0; index < count; ++index) {
        auto reading = record(index, guard);
        ProfileMigrationStoredRecord stored = co_await reading;
        try {
            manifest.add(stored.type, stored.bytes);
        } catch (...) {
            stored.wipe();
            throw;
        }
        stored.wipe();
    }
    const Bytes digest = manifest.finish();
    const std::string completion = completionText(count, digest);
    const DatabaseService::MessageMutation mutation(m_database);
    const auto held = std::make_shared<const AdmissionCheck>(guard);
    auto job = [ns = m_namespace, count, completion, check = m_database.checkOnLoop(held),
                now = m_database.nowMilliseconds()](SqlDatabase& db) {
        SqlTransaction transaction(db);
        ask(check);
        const auto complete = readRow(db, ns, kCompleteRow);
        const std::int64_t next = parseNext(readRow(db, ns, kNext));
        if (next != count || (complete && *complete != completion)) throw FormatError(kChanged);
        ask(check);
        if (!complete) insertRow(db, ns, kCompleteRow, completion, now);
        if (readRow(db, ns, kCompleteRow) != completion) throw FormatError(kUnconfirmed);
        ask(check);
        transaction.commit();
    };
    auto running = m_database.run(std::move(job));
    co_await running;
    requireJournal(guard);
    co_return digest;
}

QCoro::Task<void> ProfileMigrationJournal::markInstalled(ProfileMigrationGuard guard) {
    requireJournal(guard);
    const DatabaseService::MessageMutation mutation(m_database);
    auto job = [ns = m_namespace, now = m_database.nowMilliseconds()](SqlDatabase& db) {
        SqlTransaction transaction(db);
        if (!readRow(db, ns, kCompleteRow)) throw FormatError(kIncomplete);
        replaceRow(db, ns, kInstalledRow, "1", now);
        transaction.commit();
    };
    auto running = m_database.run(std::move(job));
    co_await running;
}

QCoro::Task<ProfileMigrationJournal::State> ProfileMigrationJournal::state(DatabaseService& database, std::string key) {
    auto reading = database.run([ns = namespaceOf(key)](SqlDatabase& db) {
        State state;
        state.sealed = readRow(db, ns, kCompleteRow).has_value();
        state.installed = readRow(db, ns, kInstalledRow).has_value();
        return state;
    });
    co_return co_await reading;
}

QCoro::Task<void> ProfileMigrationJournal::remove() { return remove(m_database, m_key); }

QCoro::Task<void> ProfileMigrationJournal::remove(DatabaseService& database, std::string key) {
    const DatabaseService::MessageMutation mutation(database);
    auto job = [ns = namespaceOf(key)](SqlDatabase& db) {
        // The rows held the account's seeds: their pages are overwritten,
        // not only unlinked.
        db.execute("PRAGMA secure_delete = ON");
        SqlTransaction transaction(db);
        db.prepare("DELETE FROM feature_records WHERE namespace = ?1").bindAll(ns).run();
        transaction.commit();
    };
    auto running = database.run(std::move(job));
    co_await running;
}

QCoro::Task<void> discardProfileMigration(DatabaseService& database, AttachmentStore& attachments, std::string key,
                                          std::vector<std::string> installed) {
    auto reading = database.run([ns = ProfileMigrationJournal::namespaceOf(key)](SqlDatabase& db) {
        std::vector<std::string> references;
        auto statement =
            db.prepare("SELECT data FROM feature_records WHERE namespace = ?1 AND id NOT IN ('next', 'complete', 'installed')");
        statement.bindAll(ns);
        while (statement.step()) {
            std::optional<std::string> text = statement.text(0);
            try {
                auto record = ProfileMigrationJournal::parseRecord(text);
                if (record.installedAttachment) references.push_back(*record.installedAttachment);
                record.wipe();
            } catch (const FormatError&) {
                // A row that does not read references nothing to remove.
            }
            wipeText(text);
        }
        return references;
    });
    std::vector<std::string> references = co_await reading;
    references.insert(references.end(), installed.begin(), installed.end());
    std::sort(references.begin(), references.end());
    references.erase(std::unique(references.begin(), references.end()), references.end());
    for (const std::string& path : references) {
        try {
            auto removing = attachments.remove(path);
            co_await removing;
        } catch (const Error&) {
            // Already gone, or never published.
        }
    }
    auto removing = ProfileMigrationJournal::remove(database, std::move(key));
    co_await removing;
}

QCoro::Task<std::vector<std::string>> sweepProfileMigrationJournals(DatabaseService& database,
                                                                    AttachmentStore& attachments, bool keepSealed) {
    std::vector<std::string> removed;
    auto listing = ProfileMigrationJournal::keys(database);
    for (const std::string& key : co_await listing) {
        auto reading = ProfileMigrationJournal::state(database, key);
        const ProfileMigrationJournal::State state = co_await reading;
        if (state.installed) {
            auto removing = ProfileMigrationJournal::remove(database, key);
            co_await removing;
        } else if (keepSealed && state.sealed) {
            continue;
        } else {
            auto discarding = discardProfileMigration(database, attachments, key);
            co_await discarding;
        }
        removed.push_back(key);
    }
    co_return removed;
}

}  // namespace ulvox
