// Feeds arbitrary text to the Nostr event reader under each caller's
// limits (the first byte picks the caller). What it takes must respect
// those limits, hash to its own id and write back to a text that reads as
// the same event.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "fuzz/support/fuzz_support.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/private_internet/nostr_event.h"

namespace {

using ulvox::private_internet::NostrEvent;

struct Limits {
    std::int64_t kind;
    std::size_t content;
    std::size_t tags;
    bool requireSignature;
};

// The readers' callers: incoming wraps, seals, rumors, relay lists.
constexpr Limits kCallers[] = {{1059, 27396, 2, true}, {13, 27396, 0, true}, {14, 87380, 1, false},
                               {10050, 0, 3, true}};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const Limits& limits = kCallers[data[0] % std::size(kCallers)];
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    std::optional<NostrEvent> event;
    ulvox::fuzz::refuseOnlyWithOwnErrors([&] {
        event = NostrEvent::fromJsonText(text, limits.kind, limits.content, limits.tags, limits.requireSignature);
    });
    if (!event) return 0;
    ulvox::fuzz::require(event->kind() == limits.kind && event->tags().size() <= limits.tags &&
                         ulvox::utf16Length(event->content()) <= limits.content &&
                         event->isSigned() == limits.requireSignature);
    ulvox::fuzz::require(NostrEvent::digest(event->pubkey(), event->createdAt(), event->kind(), event->tags(),
                                            event->content()) == event->id());
    const NostrEvent again = NostrEvent::fromJsonText(event->toJsonText(), limits.kind, limits.content, limits.tags,
                                                      limits.requireSignature);
    ulvox::fuzz::require(again == *event && again.toJsonText() == event->toJsonText());
    return 0;
}
