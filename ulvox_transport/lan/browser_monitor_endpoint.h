// BrowserMonitorHttpEndpoint: the one POST endpoint a browser monitor page,
// opened from a local file, talks to on its own LAN host. The host admits a
// request only while `current` holds and hands each body to `respond`, whose
// reply (or none) it sends back.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include <QCoroFwd>

#include "ulvox_protocol/bytes.h"

namespace ulvox {

class BrowserMonitorHttpEndpoint {
public:
    using Current = std::function<bool()>;
    using Respond = std::function<QCoro::Task<std::optional<Bytes>>(Bytes)>;

    static constexpr const char* kPathPrefix = "/ulvox/monitor/v1/";

    // FormatError "Invalid monitor session ID" unless the identifier is 24
    // base64url characters.
    BrowserMonitorHttpEndpoint(Current current, Respond respond, std::string sessionId);

    bool current() const;
    QCoro::Task<std::optional<Bytes>> respond(Bytes body) const;
    const std::string& sessionId() const { return m_sessionId; }
    // kPathPrefix followed by the session identifier.
    std::string path() const { return kPathPrefix + m_sessionId; }

private:
    Current m_current;
    Respond m_respond;
    std::string m_sessionId;
};

}  // namespace ulvox
