// What the content callbacks of a LAN host answer: LanContent, one answer
// held in memory, and LanStreamContent, a download of declared length whose
// bytes come from a stream opened for that one response. The host pulls the
// stream's chunks only as fast as the client takes them, so a client that
// stops reading stops the source.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QCoroFwd>

#include "ulvox_protocol/bytes.h"

class QUrl;

namespace ulvox {

struct LanContent {
    Bytes body;
    std::string contentType;
};

// One reader's stream of byte chunks. The host is its only reader: it asks
// for the next chunk only after the previous one went to the socket.
class LanByteStream {
public:
    virtual ~LanByteStream();
    // The next chunk, or none at the end of the content. A failure ends the
    // download early.
    virtual QCoro::Task<std::optional<Bytes>> next() = 0;
    // Gives the source back before its end; called at most once, and only
    // when the download stops early. The default has nothing to give back.
    virtual QCoro::Task<void> cancel();
};

class LanStreamContent {
public:
    static constexpr const char* kContentType = "application/vnd.android.package-archive";
    using Open = std::function<std::unique_ptr<LanByteStream>()>;

    // ArgumentError "Invalid length: must not be negative" for a negative
    // length.
    LanStreamContent(std::int64_t length, Open open);

    std::int64_t length() const { return m_length; }
    const std::string& contentType() const { return m_contentType; }
    // A fresh stream whose chunks must add up to length().
    std::unique_ptr<LanByteStream> open() const;

private:
    std::int64_t m_length;
    std::string m_contentType = kContentType;
    Open m_open;
};

// The content callbacks: given the request URI of a GET or HEAD, the answer
// or none (404).
using LanContentCallback = std::function<QCoro::Task<std::optional<LanContent>>(QUrl)>;
using LanStreamContentCallback = std::function<QCoro::Task<std::optional<LanStreamContent>>(QUrl)>;

}  // namespace ulvox
