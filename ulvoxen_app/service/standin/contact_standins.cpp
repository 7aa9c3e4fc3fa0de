/*
 * Builds the contact details profile by moving the device identifier, the check behind current()
 * and the shared feature store into its members.
 */
#include "ulvoxen_app/service/standin/contact_standins.h"

#include "ulvoxen_app/service/storage/history/feature_store.h"

namespace ulvox {

ContactDetailsProfile::ContactDetailsProfile(std::string deviceId, std::function<bool()> current,
                                             std::shared_ptr<FeatureStore> store)
    : m_deviceId(std::move(deviceId)), m_current(std::move(current)), m_store(std::move(store)) {}

}  // namespace ulvox
