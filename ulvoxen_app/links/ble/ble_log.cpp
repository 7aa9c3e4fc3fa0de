/*
 * Holds the single definition of the Bluetooth log category.
 */
#include "ulvoxen_app/links/ble/ble_log.h"

namespace ulvox {

// Qt's filter rules match this string, not the variable.
Q_LOGGING_CATEGORY(lcBluetooth, "ulvox.ble")

}  // namespace ulvox
