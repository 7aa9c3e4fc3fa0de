// BitchatPeripheral: the Bitchat GATT service the native shell serves for
// this device, named towards the native side by its token, with its
// advertising (BitchatAdvertisement). Its currency follows its owner's
// predicate (the host's); once not current it stays retired. Its close
// closes the advertising, then the native service when it was opened, waits
// for every request in flight, and can be retried after a failure.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QCoroFwd>

#include "ulvox_async/shared_result.h"
#include "ulvox_protocol/value.h"
#include "ulvoxen_app/links/ble/bitchat_advertisement.h"
#include "ulvoxen_app/links/ble/bitchat_advertising_channel.h"
#include "ulvox_async/retryable_close.h"

namespace ulvox {

inline constexpr const char* kInvalidBleServiceClosure = "Invalid BLE service closure";

class BitchatPeripheral {
public:
    BitchatPeripheral(BitchatAdvertisingChannel& channel, TimerFactory& timers, std::shared_ptr<const bool> life,
                      std::function<bool()> current);
    BitchatPeripheral(const BitchatPeripheral&) = delete;
    BitchatPeripheral& operator=(const BitchatPeripheral&) = delete;

    const std::string& token() const { return m_token; }
    bool current();
    void retire();
    bool isRetired() const { return m_retired; }
    // The native service closed completely.
    bool isClosed() const { return m_closed; }

    // Opens the native service ("openService") and starts its advertising.
    QCoro::Task<void> open();
    SharedResult<void> close();
    SharedResult<void> retryClose();
    // A request of this peripheral's (a claim or a client close), tracked.
    SharedResult<Value> request(std::string method, ValueMap arguments);

private:
    QCoro::Task<void> closeSteps(bool retryOfEarlier);

    BitchatAdvertisementService m_serviceKind = BitchatAdvertisementService::production;
    std::shared_ptr<const bool> m_life;
    std::string m_token;
    std::function<bool()> m_current;
    BitchatChannelRequests m_requests;
    BitchatAdvertisement m_advertisement;
    std::optional<SharedResult<Value>> m_opening;
    bool m_serviceOpen = false;
    BitchatNativeClose m_serviceClose{"closeService", "retryCloseService", kInvalidBleServiceClosure};
    bool m_retired = false;
    bool m_checking = false;
    bool m_closed = false;
    RetryableClose m_close;
};

}  // namespace ulvox
