// The browser monitor endpoint of a LAN host.
#include "ulvox_transport/lan/lan_monitor_exchange.h"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include <QCoroTask>

#include "ulvox_async/timeouts.h"
#include "ulvox_transport/lan/browser_monitor_endpoint.h"
#include "ulvox_transport/lan/lan_host_state.h"
#include "ulvox_transport/lan/lan_http_exchange.h"
#include "ulvox_transport/lan/lan_http_front.h"

namespace ulvox {
namespace {

// Strips only spaces and tabs, and lowers only A to Z, so the result does not depend on the
// locale.
std::string lowerTrimmedMonitorText(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    std::string lowered(text);
    std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    return lowered;
}

// The media type of a content type, without its parameters.
std::string monitorMediaType(std::optional<std::string_view> contentType) {
    if (!contentType) return {};
    // Without a semicolon the whole text is taken. For example, "Application/Octet-Stream; x=1"
    // gives "application/octet-stream".
    return lowerTrimmedMonitorText(contentType->substr(0, contentType->find(';')));
}

// Counts one monitor POST in progress.
class MonitorPostCount {
public:
    // Tied to scope, so the count falls again on each early return, exception or cancellation of
    // the request. Copying is disabled because a copy would lower the count without having raised
    // it.
    explicit MonitorPostCount(LanHostState& state) : m_state(state) { ++m_state.monitorPosts; }
    MonitorPostCount(const MonitorPostCount&) = delete;
    MonitorPostCount& operator=(const MonitorPostCount&) = delete;
    ~MonitorPostCount() { --m_state.monitorPosts; }

private:
    LanHostState& m_state;
};

}  // namespace

// Checks the target, then the endpoint and origin, and only then the method. The target must equal
// the endpoint's path exactly; one with a query is answered with 404.
QCoro::Task<void> LanMonitorExchange::answer(LanHostState& state, LanHttpExchange& exchange,
                                             CancellationToken token) {
    const auto& endpoint = *state.options.monitorEndpoint;
    const auto& target = exchange.head.target();
    if (target.empty() || target.front() != '/' || target.find_first_of("?#") != std::string::npos ||
        target != endpoint.path()) {
        exchange.respond(404);
        co_return;
    }
    // Browsers send the origin "null" for pages with an opaque origin, such as sandboxed ones.
    // This refusal comes before the CORS headers are added, so a page from elsewhere cannot read
    // the answer.
    if (state.closed || !endpoint.current() || exchange.head.field("origin") != "null") {
        exchange.respond(403);
        co_return;
    }
    // Added before the method is looked at, so that later error answers carry them as well.
    exchange.addHeader("Access-Control-Allow-Origin", "null");
    exchange.addHeader("Cache-Control", "no-store");
    exchange.addHeader("X-Content-Type-Options", "nosniff");
    const auto& method = exchange.head.method();
    if (method == "OPTIONS") {
        preflight(exchange);
    } else if (method == "POST") {
        co_await post(state, exchange, token);
    } else {
        exchange.respond(405);
    }
}

void LanMonitorExchange::preflight(LanHttpExchange& exchange) {
    const auto& head = exchange.head;
    const auto requested = head.field("access-control-request-headers");
    // The requested header list may be absent or name content-type alone. "Content-Type" passes
    // whatever its case, while "content-type, x-other" gets 403.
    if (head.field("access-control-request-method") != "POST" ||
        (requested && lowerTrimmedMonitorText(*requested) != "content-type")) {
        exchange.respond(403);
        return;
    }
    exchange.addHeader("Access-Control-Allow-Methods", "POST");
    exchange.addHeader("Access-Control-Allow-Headers", "Content-Type");
    // Answered only when the browser asks, which it does before a page may reach a device on the
    // local network.
    if (head.field("access-control-request-private-network") == "true") {
        exchange.addHeader("Access-Control-Allow-Private-Network", "true");
    }
    exchange.respond(204);
}

QCoro::Task<void> LanMonitorExchange::post(LanHostState& state, LanHttpExchange& exchange,
                                           CancellationToken token) {
    const auto& head = exchange.head;
    const auto length = head.contentLength();
    // The length must be declared and within both bounds, inclusive. This also limits the memory
    // reserved for the body below.
    if (!length || head.hasTransferEncoding() || *length < LanHost::kMinMonitorBody ||
        *length > LanHost::kMaxMonitorBody || monitorMediaType(head.field("content-type")) != "application/octet-stream") {
        exchange.respond(400);
        co_return;
    }
    // Tested before this request is counted. Nothing suspends between the test and the count, so
    // two requests cannot interleave there and pass the limit together.
    if (state.monitorPosts >= LanHost::kMaxMonitorPosts) {
        exchange.respond(429);
        co_return;
    }
    MonitorPostCount counted(state);
    const auto& endpoint = *state.options.monitorEndpoint;
    // Asked during the reading and again after each wait, because the host can close or the
    // endpoint lapse while this request is suspended.
    const auto current = [&state, &endpoint] { return !state.closed && endpoint.current(); };
    Bytes body;
    body.reserve(*length);
    auto reading = readLanBody(state, exchange.socket.data(), *length, &body, current, token);
    const bool whole = co_await std::move(reading);
    if (!whole || !current() || body.size() != *length) {
        exchange.respond(400);
        co_return;
    }
    auto responding = endpoint.respond(std::move(body));
    const auto reply = co_await withCancellation(token, std::move(responding));
    // A missing or oversized reply gets the same 400 as a bad request, so the page is not told
    // which of them occurred.
    if (!current() || !reply || reply->size() > LanHost::kMaxMonitorBody) {
        exchange.respond(400);
        co_return;
    }
    exchange.addHeader("content-type", "application/octet-stream");
    exchange.respond(200, *reply);
}

}  // namespace ulvox
