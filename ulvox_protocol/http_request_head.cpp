// Strict reading of HTTP/1.x request heads.
#include "ulvox_protocol/http_request_head.h"

#include <algorithm>

#include "ulvox_protocol/errors.h"

namespace ulvox {
namespace {

constexpr std::string_view kHeadLineEnd = "\r\n";
// The end of the last line followed by an empty line. A head without header fields ends this way
// too, directly after its request line.
constexpr std::string_view kHeadEnd = "\r\n\r\n";

bool isHeadTokenChar(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool isHeadToken(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), isHeadTokenChar);
}

bool isVisibleAscii(char c) { return c > 0x20 && c < 0x7f; }

// Field values: visible characters (UTF-8 bytes included), blanks and tabs.
bool isHeadValueChar(char c) {
    const auto byte = static_cast<unsigned char>(c);
    // CR and LF fall below 0x20, so a stray one inside a value is refused here instead of passing
    // as text. The unsigned conversion keeps UTF-8 bytes from turning negative and failing the
    // test.
    return byte == '\t' || (byte >= 0x20 && byte != 0x7f);
}

std::string_view trimHeadBlanks(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

// Works on ASCII letters alone, so the result does not depend on the process locale.
char httpHeadLowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return httpHeadLowerAscii(x) == httpHeadLowerAscii(y);
           });
}

std::uint64_t readContentLength(std::string_view text) {
    // Nineteen digits reach at most 9999999999999999999, which is below 2^64, so the loop cannot
    // overflow. Signs, blanks and lists such as "5, 5" fail the digit test.
    if (text.empty() || text.size() > 19) throw FormatError(HttpRequestHead::kInvalidContentLength);
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') throw FormatError(HttpRequestHead::kInvalidContentLength);
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return value;
}

}  // namespace

std::optional<std::size_t> HttpRequestHead::findEnd(ByteView received) {
    // The terminator must lie wholly within the first kMaxHeadBytes, however much has arrived.
    // Body bytes after it are left alone: for "GET / HTTP/1.1" and its blank line the match is at
    // 14 and the result is 18.
    const std::string_view text(reinterpret_cast<const char*>(received.data()),
                                std::min(received.size(), kMaxHeadBytes));
    const auto end = text.find(kHeadEnd);
    if (end != std::string_view::npos) return end + kHeadEnd.size();
    if (received.size() >= kMaxHeadBytes) throw FormatError(kHeadTooLarge);
    return std::nullopt;
}

HttpRequestHead HttpRequestHead::read(ByteView head) {
    if (head.size() > kMaxHeadBytes) throw FormatError(kHeadTooLarge);
    const auto end = findEnd(head);
    // The first blank line must be the very end of the input, so a missing end and bytes behind
    // the head are both refused.
    if (!end || *end != head.size()) throw FormatError(kMalformedRequestLine);
    // Dropping one CR LF leaves the last line with its own terminator. The field loop below
    // therefore ends on an empty rest and does not meet the blank line as a field.
    std::string_view rest(reinterpret_cast<const char*>(head.data()), head.size() - kHeadLineEnd.size());

    HttpRequestHead result;
    result.m_size = head.size();

    const auto lineEnd = rest.find(kHeadLineEnd);
    const std::string_view requestLine = rest.substr(0, lineEnd);
    rest = lineEnd == std::string_view::npos ? std::string_view() : rest.substr(lineEnd + kHeadLineEnd.size());

    // method SP target SP version, single spaces, nothing else.
    const auto firstSpace = requestLine.find(' ');
    const auto secondSpace =
        firstSpace == std::string_view::npos ? std::string_view::npos : requestLine.find(' ', firstSpace + 1);
    // Exactly two spaces may occur. A doubled space, as in "GET  / HTTP/1.1", produces a third and
    // is refused, as is a blank after the version.
    if (secondSpace == std::string_view::npos || requestLine.find(' ', secondSpace + 1) != std::string_view::npos) {
        throw FormatError(kMalformedRequestLine);
    }
    const auto method = requestLine.substr(0, firstSpace);
    const auto target = requestLine.substr(firstSpace + 1, secondSpace - firstSpace - 1);
    const auto version = requestLine.substr(secondSpace + 1);
    if (!isHeadToken(method) || method.size() > kMaxMethodBytes || target.empty() ||
        !std::all_of(target.begin(), target.end(), isVisibleAscii)) {
        throw FormatError(kMalformedRequestLine);
    }
    // The comparison is exact, so "http/1.1" in lower case is refused as well.
    if (version != "HTTP/1.1" && version != "HTTP/1.0") throw FormatError(kUnsupportedVersion);
    result.m_method = std::string(method);
    result.m_target = std::string(target);
    result.m_version = std::string(version);

    while (!rest.empty()) {
        const auto next = rest.find(kHeadLineEnd);
        const std::string_view line = rest.substr(0, next);
        rest = next == std::string_view::npos ? std::string_view() : rest.substr(next + kHeadLineEnd.size());
        // Tested before the line is parsed, so a 65th field is refused whatever it contains.
        if (result.m_fields.size() == kMaxHeaderFields) throw FormatError(kTooManyHeaders);
        const auto colon = line.find(':');
        if (colon == std::string_view::npos) throw FormatError(kMalformedHeader);
        // No blank before the colon and no folded continuation lines.
        const auto name = line.substr(0, colon);
        const auto value = line.substr(colon + 1);
        // A folded line starts with a blank, so with a colon in it the name fails the token test;
        // without one it was refused above.
        if (!isHeadToken(name) || !std::all_of(value.begin(), value.end(), isHeadValueChar)) {
            throw FormatError(kMalformedHeader);
        }
        HttpHeaderField field;
        field.name.reserve(name.size());
        for (const char c : name) field.name.push_back(httpHeadLowerAscii(c));
        field.value = std::string(trimHeadBlanks(value));
        if (field.name == "content-length") {
            const auto length = readContentLength(field.value);
            // Lengths are compared as numbers, so a repeated "7" and "007" agree, while "7" and
            // "8" are refused.
            if (result.m_contentLength && *result.m_contentLength != length) {
                throw FormatError(kInvalidContentLength);
            }
            result.m_contentLength = length;
        } else if (field.name == "transfer-encoding") {
            result.m_transferEncoding = true;
        }
        result.m_fields.push_back(std::move(field));
    }
    return result;
}

std::optional<std::string_view> HttpRequestHead::field(std::string_view name) const {
    for (const auto& field : m_fields) {
        // Names were lowered by read and are compared exactly, so a caller passing "Host" finds
        // nothing. The returned view points into this object and must not outlive it.
        if (field.name == name) return std::string_view(field.value);
    }
    return std::nullopt;
}

bool HttpRequestHead::hasToken(std::string_view name, std::string_view token) const {
    for (const auto& field : m_fields) {
        if (field.name != name) continue;
        std::string_view list = field.value;
        // Repeated fields of one name are searched in turn. For "keep-alive, Upgrade" the elements
        // compared are "keep-alive" and "Upgrade", so a token inside a longer word does not match.
        while (!list.empty()) {
            const auto comma = list.find(',');
            const auto element = trimHeadBlanks(list.substr(0, comma));
            if (equalsIgnoringCase(element, token)) return true;
            if (comma == std::string_view::npos) break;
            list.remove_prefix(comma + 1);
        }
    }
    return false;
}

bool HttpRequestHead::keepAlive() const {
    // Tested first so that "close" wins when a request names both "close" and "keep-alive".
    if (hasToken("connection", "close")) return false;
    return m_version == "HTTP/1.1" || hasToken("connection", "keep-alive");
}

}  // namespace ulvox
