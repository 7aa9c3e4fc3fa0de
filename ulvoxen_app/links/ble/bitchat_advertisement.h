// BitchatAdvertisement: the native advertising of the Bitchat service a
// BitchatPeripheral serves, named towards the native side by its own token.
// It is retired through its peripheral; its close stops native advertising
// when it was started, and a failed close can be retried, which sends the
// retry form of the stop.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QCoroFwd>

#include "ulvox_async/shared_result.h"
#include "ulvox_protocol/value.h"
#include "ulvoxen_app/links/ble/bitchat_advertising_channel.h"
#include "ulvox_async/retryable_close.h"

namespace ulvox {

inline constexpr const char* kInvalidBleAdvertisingClosure = "Invalid BLE advertising closure";

// Which Bitchat service the native side serves and advertises.
enum class BitchatAdvertisementService { production };

std::string_view bitchatAdvertisementServiceName(BitchatAdvertisementService service);

class BitchatAdvertisement {
public:
    // `extended`: whether the native side may use extended advertising.
    // `life` turns false when the backend that owns it is gone.
    BitchatAdvertisement(BitchatAdvertisingChannel& channel, TimerFactory& timers, std::shared_ptr<const bool> life,
                         std::string peripheralToken, std::function<bool()> current, bool extended);
    BitchatAdvertisement(const BitchatAdvertisement&) = delete;
    BitchatAdvertisement& operator=(const BitchatAdvertisement&) = delete;

    const std::string& token() const { return m_token; }
    bool isRetired() const { return m_retired; }
    void retire() { m_retired = true; }
    bool isAdvertising() const { return m_advertising; }

    // Starts native advertising ("start"); the opening is this side's own
    // request, not one of the native contract's closes.
    QCoro::Task<void> start();
    SharedResult<void> close();
    SharedResult<void> retryClose();

private:
    QCoro::Task<void> closeSteps(bool retryOfEarlier);

    BitchatAdvertisementService m_serviceKind = BitchatAdvertisementService::production;
    std::shared_ptr<const bool> m_life;
    std::string m_token;
    std::string m_peripheralToken;
    std::function<bool()> m_current;
    bool m_extended;
    BitchatChannelRequests m_requests;
    std::optional<SharedResult<Value>> m_starting;
    bool m_advertising = false;
    BitchatNativeClose m_stop{"stop", "retryStop", kInvalidBleAdvertisingClosure};
    bool m_retired = false;
    RetryableClose m_close;
};

}  // namespace ulvox
