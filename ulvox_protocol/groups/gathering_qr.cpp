#include "ulvox_protocol/groups/gathering_qr.h"

#include <algorithm>
#include <map>
#include <optional>
#include <vector>

#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/inventory_ids.h"
#include "ulvox_protocol/lan/lan_uri.h"

namespace ulvox {

namespace {

constexpr const char* kUnsupportedGathering = "Unsupported gathering invitation";

// Percent escapes decoded; readLanUri has checked that each is whole.
std::string decodeGatheringComponent(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            out.push_back(static_cast<char>(lanUriHexValue(text[i + 1]) * 16 + lanUriHexValue(text[i + 2])));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

std::map<std::string, std::vector<std::string>> readGatheringQuery(std::string_view text) {
    std::map<std::string, std::vector<std::string>> parameters;
    std::size_t start = 0;
    while (start <= text.size()) {
        const auto end = std::min(text.find('&', start), text.size());
        const auto element = text.substr(start, end - start);
        const auto equals = element.find('=');
        const auto key = decodeGatheringComponent(element.substr(0, equals));
        const auto value =
            equals == std::string_view::npos ? std::string() : decodeGatheringComponent(element.substr(equals + 1));
        parameters[key].push_back(value);
        start = end + 1;
    }
    return parameters;
}

std::string lowerGatheringAscii(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

}  // namespace

GatheringQr::GatheringQr(std::string group, std::string token, bool open, InvitationKeys keys)
    : m_group(std::move(group)), m_token(std::move(token)), m_open(open), m_keys(std::move(keys)) {
    if (!InventoryIds::isValid(m_group) || !InventoryIds::isValid(m_token)) {
        throw FormatError("Invalid gathering invitation IDs");
    }
}

GatheringQr GatheringQr::parse(std::string_view text) {
    // The bound counts characters; a text of at most 65536 characters may
    // have more bytes, each of which starts a character or continues one.
    if (text.size() > kMaxLength &&
        std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }) >
            static_cast<std::ptrdiff_t>(kMaxLength)) {
        throw FormatError("Oversized gathering invitation");
    }
    const auto uri = readLanUri(text);
    // Scheme and host compare without case, as URIs define them; the
    // canonical check below then refuses any other spelling.
    if (!uri || lowerGatheringAscii(uri->scheme) != "ulvox" || !uri->hasAuthority || lowerGatheringAscii(uri->host) != "gathering" ||
        !uri->query) {
        throw FormatError(kUnsupportedGathering);
    }
    const std::string_view path = uri->path;
    const std::string_view prefix = "/v1/";
    if (path.substr(0, prefix.size()) != prefix || path.find('/', prefix.size()) != std::string_view::npos) {
        throw FormatError(kUnsupportedGathering);
    }
    const auto parameters = readGatheringQuery(*uri->query);
    const auto single = [&parameters](const char* key) -> const std::string* {
        const auto found = parameters.find(key);
        return found == parameters.end() || found->second.size() != 1 ? nullptr : &found->second.front();
    };
    const auto* token = single("token");
    const auto* open = single("open");
    const auto* signing = single("signing");
    const auto* recipient = single("recipient");
    if (parameters.size() != 4 || !token || !open || (*open != "0" && *open != "1") || !signing || !recipient) {
        throw FormatError(kUnsupportedGathering);
    }
    InvitationKeys keys(*signing, *recipient);
    GatheringQr code(std::string(path.substr(prefix.size())), *token, *open == "1", std::move(keys));
    if (code.encode() != text) throw FormatError("Non-canonical gathering invitation");
    return code;
}

std::string GatheringQr::encode() const {
    return "ulvox://gathering/v1/" + m_group + "?token=" + m_token + "&open=" + (m_open ? "1" : "0") +
           "&signing=" + m_keys.signing() + "&recipient=" + m_keys.recipient();
}

std::string GatheringQr::discoveryId() const {
    return hexEncode(crypto::sha256(*tryBase64Decode(m_keys.signing() + "=")));
}

}  // namespace ulvox
