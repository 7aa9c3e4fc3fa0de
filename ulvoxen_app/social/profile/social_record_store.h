// The feature records the social profile's services keep (the local profile,
// the sociable choice, the public photo withdrawal), behind one small port so
// that a service can be run over a store that fails where a test wants it.
// `commitRecord` is the one way they write: a guarded commit whose failure is
// forgiven when the record reads back as it was meant to be.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <QCoroFwd>

#include "ulvoxen_app/model/message_admission.h"
#include "ulvoxen_app/storage/history/feature_store.h"

namespace ulvox {

class DatabaseService;

class SocialRecordStore {
public:
    virtual ~SocialRecordStore();

    virtual QCoro::Task<std::optional<std::string>> read(std::string nameSpace, std::string id) = 0;
    // One transaction: the deletions, then the upserts; `canCommit` is asked
    // before and after the writes (FeatureAdmissionCancelled when it answers
    // false, and nothing remains).
    virtual QCoro::Task<void> commit(std::string nameSpace, FeatureUpserts upserts, FeatureDeletes deletes,
                                     AdmissionCheck canCommit) = 0;
    // The database the records live in; services of one account must share it.
    virtual const void* database() const = 0;
};

class FeatureSocialRecordStore final : public SocialRecordStore {
public:
    explicit FeatureSocialRecordStore(std::shared_ptr<FeatureStore> store);

    QCoro::Task<std::optional<std::string>> read(std::string nameSpace, std::string id) override;
    QCoro::Task<void> commit(std::string nameSpace, FeatureUpserts upserts, FeatureDeletes deletes,
                             AdmissionCheck canCommit) override;
    const void* database() const override;

    const std::shared_ptr<FeatureStore>& store() const { return m_store; }

private:
    std::shared_ptr<FeatureStore> m_store;
};

// Writes `text` as the record `id` (or deletes it when `text` is none) under
// `guard`. A commit that fails while the guard still holds is read back: when
// the stored record is what was meant (the text, or no record for a
// deletion) and the guard still holds, the write counts as done; otherwise
// the commit's failure stands, also when the read-back fails. After the write
// the guard must still hold, else FeatureAdmissionCancelled.
QCoro::Task<void> commitRecord(SocialRecordStore& store, std::string nameSpace, std::string id,
                               std::optional<std::string> text, AdmissionCheck guard);

}  // namespace ulvox
