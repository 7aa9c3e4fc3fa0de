// The backend's event stream and the out-of-line destructors of the two
// backend interfaces.
#include "ulvoxen_app/links/ble/ble_backend.h"

#include "ulvoxen_app/links/ble/bitchat_ble_backend.h"

namespace ulvox {

BleEventStream::BleEventStream(QObject* parent) : QObject(parent) {}

BleEventStream::~BleEventStream() = default;

void BleEventStream::publish(const BleEvent& event) {
    if (!m_closed) Q_EMIT received(event);
}

void BleEventStream::publishError(const std::exception_ptr& error) {
    if (!m_closed) Q_EMIT failed(error);
}

BleBackend::~BleBackend() = default;

BitchatBleBackend::~BitchatBleBackend() = default;

}  // namespace ulvox
