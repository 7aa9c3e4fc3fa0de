// PrivateTransferControl: the request channel between two contacts inside
// their private session over which fast lanes are negotiated. A request
// names a method and carries a body map; the peer answers with a reply map
// or with nothing.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include <QCoroFwd>

#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/value.h"

namespace ulvox {

inline constexpr const char* kPrivateTransferControlUnavailable = "Private transfer control unavailable";
inline constexpr const char* kOversizedPrivateTransferControl = "Oversized private transfer control";
inline constexpr const char* kPrivateTransferControlTimedOut = "Private transfer control timed out";

inline constexpr std::size_t kPrivateTransferControlMaxRequest = 6144;
inline constexpr std::chrono::milliseconds kPrivateTransferControlTimeout = std::chrono::seconds(10);

class PrivateTransferControl {
public:
    virtual ~PrivateTransferControl();

    // StateError "Private transfer control unavailable",
    // PrivateTransferControlThrottled, FormatError "Oversized private
    // transfer control" past 6144 encoded bytes, TimeoutError after 10 s.
    virtual QCoro::Task<std::optional<ValueMap>> request(std::string peerId, std::string method, ValueMap body) = 0;
};

}  // namespace ulvox
