/*
 * Moves a live connection from a temporary device identifier to the real one and then has the
 * device mapping store record the change. Both refusals come before anything is changed, so they
 * leave the connection as it was.
 */
#include "ulvoxen_app/device_state/connections/temporary_device_ids.h"

#include <QCoroTask>
#include <QLoggingCategory>

#include "ulvoxen_app/model/device_id_manager.h"
#include "ulvoxen_app/device_state/connections/connection_service.h"
#include "ulvoxen_app/storage/history/device_service.h"

namespace ulvox {

namespace {

Q_LOGGING_CATEGORY(lcDeviceIds, "ulvox.app.deviceids")

void temporaryIdsLog(QtMsgType type, const std::string& text) {
    const QString message = QString::fromStdString(text);
    if (type == QtWarningMsg) {
        qCWarning(lcDeviceIds).noquote() << message;
    } else {
        qCInfo(lcDeviceIds).noquote() << message;
    }
}

}  // namespace

namespace DeviceIdManager {

QCoro::Task<void> updateTemporaryId(std::string temporaryId, std::string realId, DeviceService& mappings,
                                    ConnectionService& connections) {
    if (!isTemporary(temporaryId)) {
        temporaryIdsLog(QtWarningMsg, "Attempted to update non-temporary ID: " + temporaryId);
        co_return;
    }
    // Looked up first because updateMapping() removes the temporary identifier's entry.
    const auto endpoint = connections.getEndpointId(temporaryId);
    if (!endpoint) {
        temporaryIdsLog(QtWarningMsg, "Could not find endpoint for temporary ID: " + temporaryId);
        co_return;
    }
    const std::string endpointId = *endpoint;
    // The connection moves before the store is awaited, so it can be found under the real
    // identifier while the record is still being written, and a failed record does not move it
    // back.
    connections.updateMapping(endpointId, temporaryId, realId);
    auto recording = mappings.updateDeviceIdMapping(temporaryId, realId);
    co_await recording;
    temporaryIdsLog(QtInfoMsg,
                    "Updated temporary ID: " + temporaryId + " -> " + realId + " for endpoint " + endpointId);
}

}  // namespace DeviceIdManager

}  // namespace ulvox
