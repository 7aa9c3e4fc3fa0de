/*
 * Builds the JSON arrays the client sends to a relay and sorts each received text into one
 * RelayIncoming alternative, by its first item, its item count and the types of the rest.
 */
#include "ulvox_protocol/private_internet/relay_frames.h"

#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/json.h"
#include "ulvox_protocol/private_internet/nostr_gift_wrap.h"

namespace ulvox::private_internet {

std::string relayEventFrame(const NostrEvent& event) { return "[\"EVENT\"," + event.toJsonText() + "]"; }

std::string relayRequestFrame(std::string_view receiveKey) {
    // The subscription name is spelled out here and in relayCloseFrame. It must stay equal to
    // kRelaySubscription, or readRelayFrame would drop the relay's events and closures.
    std::string out = "[\"REQ\",\"private\",{\"kinds\":[1059],\"#p\":[";
    appendNostrJsonString(out, receiveKey);
    out += "]}]";
    return out;
}

std::string relayAuthFrame(const NostrEvent& event) { return "[\"AUTH\"," + event.toJsonText() + "]"; }

std::string relayCloseFrame() { return "[\"CLOSE\",\"private\"]"; }

std::optional<RelayIncoming> readRelayFrame(std::string_view text, std::size_t contentLimit) {
    Value frame;
    try {
        frame = parseSignedJson(text);
    } catch (const FormatError&) {
        return std::nullopt;
    }
    const Value::List* items = frame.list();
    if (items == nullptr || items->empty() || !(*items)[0].isText()) return std::nullopt;
    const std::string& type = *(*items)[0].text();
    // Does no range check, so each use follows a size test in the same condition. The result is a
    // pointer, tested before it is read.
    const auto text_at = [&](std::size_t index) { return (*items)[index].text(); };
    if (type == "OK" && items->size() == 4 && text_at(1) && (*items)[2].isBool() && text_at(3)) {
        return RelayOk{*text_at(1), *(*items)[2].boolean(), *text_at(3)};
    }
    if (type == "EVENT" && items->size() == 3 && (*items)[1] == Value(kRelaySubscription)) {
        try {
            return RelayWrap{NostrEvent::fromJson((*items)[2], kGiftWrapKind, contentLimit, 2, true)};
        } catch (const FormatError&) {
            // Reported rather than ignored, so the caller can tell a bad event on its own
            // subscription from unrelated traffic.
            return RelayMalformedWrap{};
        }
    }
    if (type == "AUTH" && items->size() == 2 && text_at(1) && !text_at(1)->empty()) {
        return RelayAuthChallenge{*text_at(1)};
    }
    if (type == "CLOSED" && items->size() == 3 && (*items)[1] == Value(kRelaySubscription) && text_at(2)) {
        return RelayClosed{*text_at(2)};
    }
    return std::nullopt;
}

}  // namespace ulvox::private_internet
