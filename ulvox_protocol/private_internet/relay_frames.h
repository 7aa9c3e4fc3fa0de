// The NIP-01 and NIP-42 frames between the relay client and a relay: the
// four the client sends, and the reader of the five it acts on. Everything
// else a relay sends (notices, end of stored events, other subscriptions,
// malformed frames) reads as nothing and is ignored.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "ulvox_protocol/private_internet/nostr_event.h"

namespace ulvox::private_internet {

// The one subscription a relay connection holds.
inline constexpr const char* kRelaySubscription = "private";
inline constexpr std::int64_t kRelayAuthenticationKind = 22242;

std::string relayEventFrame(const NostrEvent& event);
std::string relayRequestFrame(std::string_view receiveKey);
std::string relayAuthFrame(const NostrEvent& event);
std::string relayCloseFrame();

struct RelayOk {
    std::string eventId;
    bool accepted = false;
    std::string message;
};
// ["EVENT", "private", event] with an event the gift-wrap reader took.
struct RelayWrap {
    NostrEvent event;
};
struct RelayAuthChallenge {
    std::string challenge;
};
struct RelayClosed {
    std::string message;
};
// ["EVENT", "private", ...] whose event the reader refused.
struct RelayMalformedWrap {};

using RelayIncoming = std::variant<RelayOk, RelayWrap, RelayAuthChallenge, RelayClosed, RelayMalformedWrap>;

// Reads one text frame; nothing for what the client ignores. Gift wraps are
// read with at most `contentLimit` characters of content. Never throws for
// what a relay sends.
std::optional<RelayIncoming> readRelayFrame(std::string_view text, std::size_t contentLimit);

}  // namespace ulvox::private_internet
