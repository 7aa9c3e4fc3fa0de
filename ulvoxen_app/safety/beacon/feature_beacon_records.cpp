/*
 * Maps reading, saving and removing the beacon record onto one fixed key of the feature store,
 * passing the caller's commit check along with both kinds of change.
 */
#include "ulvoxen_app/safety/beacon/feature_beacon_records.h"

#include <utility>

#include <QCoroTask>

namespace ulvox::safety {

QCoro::Task<std::optional<std::string>> FeatureBeaconRecords::read() {
    auto reading = m_store.read(kBeaconNamespace, kBeaconRecordId);
    co_return co_await reading;
}

QCoro::Task<void> FeatureBeaconRecords::save(std::string data, AdmissionCheck canCommit) {
    // The empty third argument is the list of removals, which remove() fills instead.
    auto writing = m_store.commitGuarded(kBeaconNamespace, {{kBeaconRecordId, std::move(data)}}, {}, std::move(canCommit));
    co_await writing;
}

QCoro::Task<void> FeatureBeaconRecords::remove(AdmissionCheck canCommit) {
    auto removing = m_store.commitGuarded(kBeaconNamespace, {}, {kBeaconRecordId}, std::move(canCommit));
    co_await removing;
}

}  // namespace ulvox::safety
