/*
 * Keeps alarms as feature-store records whose id is the alarm's key, and load hands that id back
 * to fromData to rebuild the alarm.
 */
#include "ulvoxen_app/safety/arrival_watch/arrival_alarm_ledger.h"

#include <QCoroTask>

#include "ulvoxen_app/storage/history/feature_store.h"

namespace ulvox::arrival {

QCoro::Task<std::vector<StoredArrivalAlarm>> FeatureArrivalAlarmLedger::load() {
    std::vector<StoredArrivalAlarm> alarms;
    for (const auto& record : co_await m_store->list(m_nameSpace)) {
        if (auto alarm = StoredArrivalAlarm::fromData(record.id, record.data)) alarms.push_back(std::move(*alarm));
    }
    co_return alarms;
}

QCoro::Task<void> FeatureArrivalAlarmLedger::put(StoredArrivalAlarm alarm) {
    co_await m_store->put(m_nameSpace, alarm.key, alarm.toData());
}

QCoro::Task<void> FeatureArrivalAlarmLedger::remove(std::vector<std::string> keys) {
    // The removals go into one commit with nothing to write, instead of one store call per key.
    co_await m_store->commit(m_nameSpace, {}, std::move(keys));
}

}  // namespace ulvox::arrival
