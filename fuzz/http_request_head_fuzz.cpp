// Feeds arbitrary bytes, as a LAN host's socket delivers them, to the reader
// of HTTP request heads, the way the host's front takes one pipelined head
// after the other.
//
// Input: the raw bytes of the connection. Only the reader's own FormatError
// may come out. A head that is read stays within its bounds, its field names
// are lower case, no prefix of it is a head already, and reading it again
// gives the same request.
#include <cstddef>
#include <cstdint>
#include <optional>

#include "fuzz/support/fuzz_support.h"
#include "ulvox_protocol/http_request_head.h"

namespace {

using ulvox::ByteView;
using ulvox::HttpRequestHead;
using ulvox::fuzz::require;

void checkHttpHead(ByteView bytes, const HttpRequestHead& head) {
    require(head.size() == bytes.size() && head.size() <= HttpRequestHead::kMaxHeadBytes);
    require(head.fields().size() <= HttpRequestHead::kMaxHeaderFields);
    require(!head.method().empty() && !head.target().empty());
    for (const auto& field : head.fields()) {
        require(!field.name.empty());
        for (const char c : field.name) require(!(c >= 'A' && c <= 'Z'));
        require(head.field(field.name).has_value());
    }
    require(!HttpRequestHead::findEnd(bytes.first(bytes.size() - 1)).has_value());
    const auto again = HttpRequestHead::read(bytes);
    require(again.target() == head.target() && again.fields().size() == head.fields().size() &&
            again.contentLength() == head.contentLength());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ByteView rest(data, size);
    for (int heads = 0; heads < 8 && !rest.empty(); ++heads) {
        std::optional<std::size_t> end;
        try {
            end = HttpRequestHead::findEnd(rest);
        } catch (const ulvox::FormatError&) {
            return 0;
        }
        if (!end) return 0;
        const auto bytes = rest.first(*end);
        try {
            checkHttpHead(bytes, HttpRequestHead::read(bytes));
        } catch (const ulvox::FormatError&) {
            return 0;
        }
        rest = rest.subspan(*end);
    }
    return 0;
}
