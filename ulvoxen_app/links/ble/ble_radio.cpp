// The radio port's availability mapping.
#include "ulvoxen_app/links/ble/ble_radio.h"

namespace ulvox {

// Folds the radio's states into the coarser availability through a switch without a default, so a
// compiler that warns about unhandled enumerators can point at a new state; the last return gives
// off for values outside the enumeration.
BleAvailability bleAvailabilityOf(BleRadioState state) {
    switch (state) {
        case BleRadioState::poweredOn: return BleAvailability::ready;
        case BleRadioState::unauthorized: return BleAvailability::denied;
        case BleRadioState::unsupported: return BleAvailability::unsupported;
        case BleRadioState::unknown:
        case BleRadioState::resetting:
        case BleRadioState::poweredOff: return BleAvailability::off;
    }
    return BleAvailability::off;
}

BleRadio::BleRadio(QObject* parent) : QObject(parent) {}

BleRadio::~BleRadio() = default;

}  // namespace ulvox
