// HttpRequestHead: the head of one HTTP/1.x request (request line and header
// fields) as a LAN host reads it off a socket from anyone on the network.
//
// The reader is strict and bounded: the head may take at most 16 KiB and 64
// header fields; lines end in CR LF only; field names are tokens, values
// visible text, no folded lines, no control characters; the request target
// is visible ASCII. A declared body length must be plain decimal and agree
// with itself when repeated. Whatever fails is refused with a FormatError
// naming what was wrong, never read loosely: a front that reads requests
// loosely is where request smuggling starts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ulvox_protocol/bytes.h"

namespace ulvox {

struct HttpHeaderField {
    // Lower case.
    std::string name;
    // Without the blanks around it.
    std::string value;
};

class HttpRequestHead {
public:
    static constexpr std::size_t kMaxHeadBytes = 16384;
    static constexpr std::size_t kMaxHeaderFields = 64;
    static constexpr std::size_t kMaxMethodBytes = 16;

    static constexpr const char* kHeadTooLarge = "HTTP request head too large";
    static constexpr const char* kMalformedRequestLine = "Malformed HTTP request line";
    static constexpr const char* kUnsupportedVersion = "Unsupported HTTP version";
    static constexpr const char* kMalformedHeader = "Malformed HTTP header field";
    static constexpr const char* kTooManyHeaders = "Too many HTTP header fields";
    static constexpr const char* kInvalidContentLength = "Invalid HTTP content length";

    // The size of the head at the front of `received` (through the blank
    // line that ends it) once it is all there; none while more bytes may
    // complete it. FormatError kHeadTooLarge when kMaxHeadBytes have arrived
    // without an end, so a reader never holds more than that.
    static std::optional<std::size_t> findEnd(ByteView received);

    // Reads a whole head as findEnd delimits it (the blank line included).
    static HttpRequestHead read(ByteView head);

    const std::string& method() const { return m_method; }
    // As sent: origin form ("/path?query"), absolute form or "*".
    const std::string& target() const { return m_target; }
    // "HTTP/1.1" or "HTTP/1.0".
    const std::string& version() const { return m_version; }
    const std::vector<HttpHeaderField>& fields() const { return m_fields; }
    std::size_t size() const { return m_size; }

    // The value of the first field of that (lower-case) name.
    std::optional<std::string_view> field(std::string_view name) const;
    // Whether any field of that name lists `token` among its comma-separated
    // elements, in any case ("Connection: keep-alive, Upgrade").
    bool hasToken(std::string_view name, std::string_view token) const;
    // The declared body length, if any.
    std::optional<std::uint64_t> contentLength() const { return m_contentLength; }
    // Whether a transfer coding was named; this reader does not decode one.
    bool hasTransferEncoding() const { return m_transferEncoding; }
    // HTTP/1.1 without "Connection: close", or HTTP/1.0 with "keep-alive".
    bool keepAlive() const;

private:
    HttpRequestHead() = default;

    std::string m_method;
    std::string m_target;
    std::string m_version;
    std::vector<HttpHeaderField> m_fields;
    std::size_t m_size = 0;
    std::optional<std::uint64_t> m_contentLength;
    bool m_transferEncoding = false;
};

}  // namespace ulvox
