// Responses of the LAN host's front.
#include "ulvox_transport/lan/lan_http_exchange.h"

#include <QByteArray>

namespace ulvox {

// Builds the text of HTTP/1.1 answers and queues it on the client's socket. The caller collects
// headers on the exchange, then calls respond, which adds the length and close headers from the
// exchange's own state. A status without an entry here still gets a valid status line, with
// "Error" as its reason.
const char* lanStatusText(int status) {
    switch (status) {
        case 101: return "Switching Protocols";
        case 200: return "OK";
        case 204: return "No Content";
        case 400: return "Bad Request";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 429: return "Too Many Requests";
        case 503: return "Service Unavailable";
        default: return "Error";
    }
}

std::optional<std::string> LanHttpExchange::path() const {
    const auto& target = head.target();
    if (target.empty() || target.front() != '/') return std::nullopt;
    return target.substr(0, target.find_first_of("?#"));
}

bool LanHttpExchange::hasQuery() const { return head.target().find('?') != std::string::npos; }

void LanHttpExchange::respond(int status, const Bytes& body, std::optional<std::uint64_t> declaredLength) {
    headersSent = true;
    if (!socket) return;
    std::string text = "HTTP/1.1 " + std::to_string(status) + " " + lanStatusText(status) + "\r\n";
    for (const auto& [name, value] : headers) text += name + ": " + value + "\r\n";
    // A 204 carries no length. A declared length wins over the body's size, so a streamed download
    // of 5000 bytes announces 5000 with an empty body here and its bytes follow later.
    if (status != 204) text += "Content-Length: " + std::to_string(declaredLength.value_or(body.size())) + "\r\n";
    if (!keepAlive) text += "Connection: close\r\n";
    text += "\r\n";
    socket->write(text.data(), static_cast<qint64>(text.size()));
    if (!isHead() && !body.empty()) socket->write(reinterpret_cast<const char*>(body.data()), static_cast<qint64>(body.size()));
}

}  // namespace ulvox
