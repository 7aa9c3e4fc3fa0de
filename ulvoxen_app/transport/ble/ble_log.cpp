/*
 * Defines the "ulvox.ble" logging category, under which Bluetooth messages can be filtered.
 */
#include "ulvoxen_app/transport/ble/ble_log.h"

namespace ulvox {

Q_LOGGING_CATEGORY(lcBluetooth, "ulvox.ble")

}  // namespace ulvox
