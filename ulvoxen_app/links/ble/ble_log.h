// The logging category of the Bluetooth transport: background failures it
// ignores by design (a clean-up that failed after a disconnect, a late
// outcome of a bounded radio command). Device identifiers may appear, never
// payloads.
#pragma once

#include <QLoggingCategory>

namespace ulvox {

Q_DECLARE_LOGGING_CATEGORY(lcBluetooth)

}  // namespace ulvox
