// Feeds arbitrary text, as a scanned QR code or a pasted link delivers it,
// to the reader of invitation links.
//
// Input: the text. Only the protocol's own FormatError may come out. A link
// that is read is the exact text its writer makes, names a private address
// and a written port, and its page and session address derive from it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/support/fuzz_support.h"
#include "ulvox_protocol/lan/app_invitation_qr.h"
#include "ulvox_protocol/lan_address_policy.h"

namespace {

using ulvox::AppInvitationQr;
using ulvox::fuzz::require;

void checkInvitationLink(std::string_view text, const AppInvitationQr& link) {
    require(link.encode() == text);
    require(text.size() <= AppInvitationQr::kMaxLength);
    require(link.origin().port >= 1);
    require(ulvox::isPrivateLanAddress(link.origin().host));
    require(link.origin().host.find('%') == std::string::npos);
    require(link.page() + "#" == text.substr(0, link.page().size() + 1));
    require(link.socket().rfind("ws://", 0) == 0);
    require(link.socket().size() > link.token().size() &&
            link.socket().substr(link.socket().size() - link.token().size()) == link.token());
    const auto again = AppInvitationQr::parse(link.encode());
    require(again.encode() == link.encode() && again.keys().same(link.keys()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    try {
        const auto link = AppInvitationQr::parse(text);
        checkInvitationLink(text, link);
    } catch (const ulvox::FormatError&) {
    }
    return 0;
}
