// The desktop alarms' ledger in the feature store: one record per key in its
// own namespace (one per alarm instance), so the alarms of a profile outlive
// the process. Records that do not read are skipped and left for the next
// schedule of their key to replace.
#pragma once

#include <memory>
#include <string>

#include "ulvoxen_app/safety/arrival_watch/platform_arrival_alarm.h"

namespace ulvox {

class FeatureStore;

namespace arrival {

inline constexpr const char* kWatchAlarmNamespace = "arrival_alarms";
inline constexpr const char* kJourneyAlarmNamespace = "journey_alarms";

class FeatureArrivalAlarmLedger final : public ArrivalAlarmLedger {
public:
    FeatureArrivalAlarmLedger(std::shared_ptr<FeatureStore> store, std::string nameSpace)
        : m_store(std::move(store)), m_nameSpace(std::move(nameSpace)) {}

    QCoro::Task<std::vector<StoredArrivalAlarm>> load() override;
    QCoro::Task<void> put(StoredArrivalAlarm alarm) override;
    QCoro::Task<void> remove(std::vector<std::string> keys) override;

private:
    std::shared_ptr<FeatureStore> m_store;
    std::string m_nameSpace;
};

}  // namespace arrival
}  // namespace ulvox
