// The browser monitor's endpoint on its LAN host.
#include "ulvox_transport/lan/browser_monitor_endpoint.h"

#include <utility>

#include <QCoroTask>

#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/inventory_ids.h"

namespace ulvox {

BrowserMonitorHttpEndpoint::BrowserMonitorHttpEndpoint(Current current, Respond respond, std::string sessionId)
    : m_current(std::move(current)), m_respond(std::move(respond)), m_sessionId(std::move(sessionId)) {
    // The member is checked, not the parameter, which the initializer list has already moved from.
    if (!InventoryIds::isValid(m_sessionId)) throw FormatError("Invalid monitor session ID");
}

// An empty callback counts as not current, so such an endpoint is refused by
// openBrowserMonitorHost.
bool BrowserMonitorHttpEndpoint::current() const { return m_current && m_current(); }

QCoro::Task<std::optional<Bytes>> BrowserMonitorHttpEndpoint::respond(Bytes body) const {
    // Without a callback the caller gets the same answer as from a callback that has no reply.
    if (!m_respond) co_return std::nullopt;
    auto reply = co_await m_respond(std::move(body));
    co_return reply;
}

}  // namespace ulvox
