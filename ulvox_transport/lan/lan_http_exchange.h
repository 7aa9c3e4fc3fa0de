// One request and its answer on a LAN host's connection: the request head,
// the client's address, and the writing of the response head and body, with
// whether the connection stays open for the next request. Internal to lan/.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <QPointer>
#include <QTcpSocket>

#include "ulvox_protocol/bytes.h"
#include "ulvox_protocol/http_request_head.h"

namespace ulvox {

struct LanHttpExchange {
    LanHttpExchange(QTcpSocket* connection, HttpRequestHead request, std::string remote)
        : socket(connection), head(std::move(request)), remoteAddress(std::move(remote)), keepAlive(head.keepAlive()) {}

    QPointer<QTcpSocket> socket;
    HttpRequestHead head;
    std::string remoteAddress;
    // The path of an origin-form target, without query or fragment; none
    // for another form.
    std::optional<std::string> path() const;
    bool hasQuery() const;
    bool isHead() const { return head.method() == "HEAD"; }

    // Whether the connection may carry another request after this one.
    bool keepAlive;
    bool headersSent = false;
    std::vector<std::pair<std::string, std::string>> headers;

    void addHeader(std::string name, std::string value) { headers.emplace_back(std::move(name), std::move(value)); }
    // Writes the status line and headers (with Content-Length and, when the
    // connection is to close, "Connection: close"), then the body unless
    // this is a HEAD request.
    void respond(int status, const Bytes& body = {}, std::optional<std::uint64_t> declaredLength = std::nullopt);
};

const char* lanStatusText(int status);

}  // namespace ulvox
