/*
 * Closes the transfer the service currently has, holding it by shared pointer across the wait, and
 * returns at once when there is none.
 */
#include "ulvoxen_app/area_voice/area_voice_feature.h"

#include <QCoroTask>

#include "ulvox_transport/area/area_voice_transfer.h"
#include "ulvoxen_app/area_voice/area_voice_service.h"

namespace ulvox {

QCoro::Task<void> AreaVoiceFeature::close() {
    const auto service = m_service.lock();
    if (!service || !service->transfer()) co_return;
    const auto transfer = service->transfer();
    auto closing = transfer->close();
    co_await closing;
}

}  // namespace ulvox
