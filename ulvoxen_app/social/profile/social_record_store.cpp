/*
 * Writes or deletes a single record under an admission check, and settles a reported failure by
 * reading the record back. The feature store adapter only forwards; commitRecord works over any
 * SocialRecordStore and returns normally only if the check still admits at the end.
 */
#include "ulvoxen_app/social/profile/social_record_store.h"

#include <exception>
#include <utility>

#include <QCoroTask>

#include "ulvoxen_app/kernel/errors/app_errors.h"

namespace ulvox {

SocialRecordStore::~SocialRecordStore() = default;

FeatureSocialRecordStore::FeatureSocialRecordStore(std::shared_ptr<FeatureStore> store) : m_store(std::move(store)) {}

QCoro::Task<std::optional<std::string>> FeatureSocialRecordStore::read(std::string nameSpace, std::string id) {
    const auto store = m_store;
    auto reading = store->read(std::move(nameSpace), std::move(id));
    co_return co_await std::move(reading);
}

QCoro::Task<void> FeatureSocialRecordStore::commit(std::string nameSpace, FeatureUpserts upserts,
                                                   FeatureDeletes deletes, AdmissionCheck canCommit) {
    const auto store = m_store;
    auto committing =
        store->commitGuarded(std::move(nameSpace), std::move(upserts), std::move(deletes), std::move(canCommit));
    co_await std::move(committing);
}

// Two adapters over the same service give the same address; without a store it is null.
const void* FeatureSocialRecordStore::database() const { return m_store ? &m_store->service() : nullptr; }

// A missing text deletes the record. The store is held by reference, so it must live until the
// task ends.
QCoro::Task<void> commitRecord(SocialRecordStore& store, std::string nameSpace, std::string id,
                               std::optional<std::string> text, AdmissionCheck guard) {
    if (!admits(guard)) throw FeatureAdmissionCancelled();
    std::exception_ptr refused;
    try {
        FeatureUpserts upserts;
        FeatureDeletes deletes;
        if (text) {
            upserts.emplace_back(id, *text);
        } else {
            deletes.push_back(id);
        }
        auto committing = store.commit(nameSpace, std::move(upserts), std::move(deletes), guard);
        co_await std::move(committing);
    } catch (...) {
        // A handler cannot co_await, so the failure is kept and the read-back happens after it.
        refused = std::current_exception();
    }
    if (refused) {
        if (!admits(guard)) std::rethrow_exception(refused);
        // The commit may have landed before its failure was reported: the
        // record as it reads back decides.
        bool landed = false;
        try {
            auto reading = store.read(nameSpace, id);
            const std::optional<std::string> stored = co_await std::move(reading);
            // With text "a", reading "a" counts as landed and an older "b" does not. For a delete,
            // finding no record matches the missing text.
            landed = stored == text;
        } catch (...) {
            // A failed read proves nothing, so the commit's own failure is the one reported.
            landed = false;
        }
        if (!landed || !admits(guard)) std::rethrow_exception(refused);
    }
    // The check may have changed during the awaits. Cancellation here does not undo a write that
    // landed.
    if (!admits(guard)) throw FeatureAdmissionCancelled();
}

}  // namespace ulvox
