/*
 * Supplies the fixed English wording for error messages; a field added to ErrorTexts and not set
 * here would come out as an empty string.
 */
#include "ulvoxen_app/service/errors/app_ui.h"

namespace ulvox {

ErrorTexts ErrorTexts::english() {
    return ErrorTexts{
        .error = "Error",
        .errorConnection = "Connection failed. Please try again.",
        .errorBluetooth = "Bluetooth is unavailable. Check its settings.",
        .errorPermission = "Permission is required to continue.",
        .errorDatabase = "Unable to save data. Please try again.",
        .errorEncryption = "Unable to secure the connection. Pair again.",
    };
}

}  // namespace ulvox
