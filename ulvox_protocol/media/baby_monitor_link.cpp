// The baby monitor's replay window, session link, invitation and grant.
#include "ulvox_protocol/media/baby_monitor_link.h"

#include <array>
#include <utility>
#include <vector>

#include "ulvox_protocol/bytes.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/inventory_ids.h"
#include "ulvox_protocol/media/baby_monitor_signal.h"
#include "ulvox_protocol/tokens.h"

namespace ulvox {
namespace {
namespace monitor_link {

// Checks the link a listener scans, admits one listener on the strength of it, and filters the
// signals that follow. BabyMonitorInvitation makes a session id, wraps it in a BabyMonitorQr and
// keeps one shared State; consume compares a presented code with that id and hands out a
// BabyMonitorGrant on the same State. The owner and peer checks are asked again on later calls,
// and a failed one sets a retired flag that is not cleared again. BabyMonitorSignalWindow stands
// apart from that State and tracks the sequence numbers of one peer and session.
constexpr const char* kUnsupported = "Unsupported monitor invitation";

bool peerLength(std::string_view text) {
    // The byte bound is a cheap first test that refuses no valid text: 256 UTF-16 units take at
    // most 768 bytes of UTF-8.
    if (text.empty() || text.size() > 4 * 256 || !isValidUtf8(text)) return false;
    return utf16Length(text) <= 256;
}

void requireSessionId(const std::string& id) {
    // The packed result is dropped; packing serves only to make InventoryIds throw on an id it
    // does not accept.
    const std::array<std::string, 1> ids{id};
    InventoryIds::pack(ids);
}

bool unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

// Query-component encoding: unreserved bytes as they are, space as "+",
// every other byte as %XX.
std::string encodeComponent(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (unreserved(c)) {
            out += ch;
        } else if (c == ' ') {
            out += '+';
        } else {
            out += '%';
            // High four bits first, then the low four: "&" is byte 0x26 and becomes "%26", so it
            // cannot split the query.
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The decoded component, or none for a broken escape or bytes that are not
// UTF-8 once decoded.
std::optional<std::string> decodeComponent(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '+') {
            out += ' ';
        } else if (c == '%') {
            // Both digits must lie inside the text: for "%4" at i = 0, 2 >= 2 ends the decoding
            // before text[2] is read.
            if (i + 2 >= text.size()) return std::nullopt;
            const int high = hexValue(text[i + 1]);
            const int low = hexValue(text[i + 2]);
            if (high < 0 || low < 0) return std::nullopt;
            // "%2B" gives 2 * 16 + 11 = 43, a literal plus, while a bare "+" has already become a
            // space.
            out += static_cast<char>(high * 16 + low);
            i += 2;
        } else {
            out += c;
        }
    }
    // Tested on the whole result, because one character may be spread over several escapes.
    if (!isValidUtf8(out)) return std::nullopt;
    return out;
}

std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        // Only ASCII letters change, so the result does not depend on the locale.
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

}  // namespace monitor_link
}  // namespace

using namespace monitor_link;

// --- replay window -------------------------------------------------------------

BabyMonitorSignalWindow::BabyMonitorSignalWindow(BabyMonitorCheck isCurrent, std::string scope, std::string session)
    : m_isCurrent(std::move(isCurrent)), m_scope(std::move(scope)), m_session(std::move(session)) {
    if (!peerLength(m_scope)) throw ArgumentError("Invalid monitor replay scope");
    requireSessionId(m_session);
}

bool BabyMonitorSignalWindow::receive(std::string_view peer, const BabyMonitorSignal& signal) {
    // The flag is sticky: after one false answer the check is not asked again. An empty check
    // counts as current.
    if (!m_retired && m_isCurrent && !m_isCurrent()) m_retired = true;
    if (m_retired) return false;
    // A signal of another peer or session leaves the window untouched, so it cannot use up
    // sequence numbers.
    if (peer != m_scope || signal.session() != m_session) return false;
    const std::int64_t sequence = signal.sequence();
    if (m_seen.count(sequence) != 0) return false;
    // Handled before the lower bound, so a late stop still counts: number 3 is accepted with the
    // highest at 40, where another method would be refused.
    if (signal.method() == BabyMonitorMethod::stop) {
        m_retired = true;
        return true;
    }
    // With the highest at 20 the bound is 4: number 4 is refused and 5 may still arrive late. The
    // initial -1 puts the bound at -17, so a first signal passes with any valid number.
    if (sequence <= m_highest - kSize) return false;
    if (sequence > m_highest) m_highest = sequence;
    // Numbers at or below the bound are refused without the set, so dropping them keeps it at 16
    // entries or fewer.
    m_seen.erase(m_seen.begin(), m_seen.upper_bound(m_highest - kSize));
    m_seen.insert(sequence);
    return true;
}

// --- link --------------------------------------------------------------------

BabyMonitorQr::BabyMonitorQr(std::string from, std::string id) : m_from(std::move(from)), m_id(std::move(id)) {
    if (!peerLength(m_from)) throw FormatError("Invalid monitor alias");
    requireSessionId(m_id);
}

std::string BabyMonitorQr::encode() const {
    return "ulvoxen://monitor?v=1&from=" + encodeComponent(m_from) + "&id=" + encodeComponent(m_id);
}

BabyMonitorQr BabyMonitorQr::parse(std::string_view text) {
    // Size comes before the UTF-8 test, so a text that is both too long and malformed reports the
    // oversize message.
    if (text.size() > kMaxLinkLength || (isValidUtf8(text) && utf16Length(text) > kMaxLinkLength)) {
        throw FormatError("Oversized monitor invitation");
    }
    if (!isValidUtf8(text)) throw FormatError(kUnsupported);
    const std::size_t colon = text.find(':');
    // The scheme compares without regard to case, as does the host below.
    if (colon == std::string_view::npos || lower(text.substr(0, colon)) != "ulvoxen") throw FormatError(kUnsupported);
    std::string_view rest = text.substr(colon + 1);
    if (rest.substr(0, 2) != "//") throw FormatError(kUnsupported);
    rest.remove_prefix(2);
    if (rest.find('#') != std::string_view::npos) throw FormatError(kUnsupported);
    const std::size_t authorityEnd = rest.find_first_of("/?");
    const std::string_view authority = rest.substr(0, authorityEnd);
    // No user information, no port: the host alone.
    if (authority.find_first_of("@:[]%") != std::string_view::npos || lower(authority) != "monitor") {
        throw FormatError(kUnsupported);
    }
    // The query must follow the host directly; "monitor/?v=1" stops at the slash and is refused.
    if (authorityEnd == std::string_view::npos || rest[authorityEnd] != '?') throw FormatError(kUnsupported);
    const std::string_view query = rest.substr(authorityEnd + 1);
    std::optional<std::string> version, from, id;
    int keys = 0;
    std::size_t at = 0;
    // The <= lets a trailing "&" yield one more, empty pair. For "v=1&" the second round starts at
    // 4, finds an empty key and is refused.
    while (at <= query.size()) {
        // Without a further "&" find returns npos, and min turns that into the end of the query.
        const std::size_t end = std::min(query.find('&', at), query.size());
        const std::string_view pair = query.substr(at, end - at);
        at = end + 1;
        const std::size_t equals = pair.find('=');
        const std::optional<std::string> key = decodeComponent(pair.substr(0, equals));
        const std::optional<std::string> value =
            decodeComponent(equals == std::string_view::npos ? std::string_view{} : pair.substr(equals + 1));
        if (!key || !value) throw FormatError(kUnsupported);
        ++keys;
        // Keys are compared after decoding, so "%76=1" also sets the version. Their order is free.
        std::optional<std::string>* slot = *key == "v" ? &version : *key == "from" ? &from : *key == "id" ? &id : nullptr;
        if (slot == nullptr || slot->has_value()) throw FormatError(kUnsupported);
        *slot = *value;
    }
    if (keys != 3 || !version || *version != "1" || !from || !id) throw FormatError(kUnsupported);
    // The constructor still checks both values, so its own errors can come out of parse as well.
    return BabyMonitorQr(std::move(*from), std::move(*id));
}

// --- invitation and grant -------------------------------------------------

struct BabyMonitorInvitation::State {
    BabyMonitorQr qr;
    PeerCheck peerAllowed;
    BabyMonitorCheck ownerCurrent;
    BabyMonitorClock now;
    std::chrono::microseconds createdAt;
    // Shared by the invitation and its grant, and final once set.
    bool retired = false;
    std::optional<std::string> consumer;
    // The id of the grant in force; a BabyMonitorGrant counts only while its own id equals this.
    std::optional<std::uint64_t> grant;
    bool activated = false;
    std::uint64_t grants = 0;

    // The limit itself is expired: a reading exactly 120 seconds after createdAt gives true.
    bool expired() const { return now() - createdAt >= kLifetime; }
};

BabyMonitorInvitation::BabyMonitorInvitation(std::string ownIdentity, PeerCheck peerAllowed,
                                             BabyMonitorCheck ownerCurrent, BabyMonitorClock now,
                                             std::function<std::string()> makeToken) {
    std::string token = makeToken ? makeToken() : newToken();
    // The clock must be read here, before now is moved into the State below.
    const std::chrono::microseconds createdAt = now();
    m_state = std::make_shared<State>(State{BabyMonitorQr(std::move(ownIdentity), std::move(token)),
                                            std::move(peerAllowed), std::move(ownerCurrent), std::move(now),
                                            createdAt, false, std::nullopt, std::nullopt, false, 0});
}

const BabyMonitorQr& BabyMonitorInvitation::qr() const { return m_state->qr; }

bool BabyMonitorInvitation::available() const {
    State& s = *m_state;
    // Asking can retire the invitation, although the method is const. Age counts only while there
    // is no consumer; after that the grant judges it.
    if (!s.ownerCurrent() || (!s.consumer && s.expired())) s.retired = true;
    return !s.retired && !s.consumer;
}

std::optional<BabyMonitorGrant> BabyMonitorInvitation::consume(const std::string& peer, std::string_view code) {
    // The order matters: peerAllowed is asked only for an open invitation and a peer id of valid
    // length.
    if (!available() || !peerLength(peer) || !m_state->peerAllowed(peer)) return std::nullopt;
    const std::string& id = m_state->qr.id();
    if (code.size() != id.size() ||
        !sameBytes(ByteView(reinterpret_cast<const std::uint8_t*>(code.data()), code.size()),
                   ByteView(reinterpret_cast<const std::uint8_t*>(id.data()), id.size()))) {
        return std::nullopt;
    }
    // The consumer is never cleared, so a second consume fails in available(), even for the same
    // peer.
    m_state->consumer = peer;
    m_state->grant = ++m_state->grants;
    m_state->activated = false;
    return BabyMonitorGrant(m_state, peer, *m_state->grant);
}

BabyMonitorGrant::BabyMonitorGrant(std::shared_ptr<BabyMonitorInvitation::State> state, std::string peer,
                                   std::uint64_t id)
    : m_state(std::move(state)), m_peer(std::move(peer)), m_id(id) {}

bool BabyMonitorGrant::current() const {
    BabyMonitorInvitation::State& s = *m_state;
    const bool mine = s.grant == m_id;
    // Activation lifts only the time limit. A failing owner or peer check retires the shared State
    // for good, even if that check would later pass again.
    if (!s.ownerCurrent() || !s.peerAllowed(m_peer) || (!(mine && s.activated) && s.expired())) s.retired = true;
    return !s.retired && mine && s.consumer == m_peer;
}

bool BabyMonitorGrant::activate() {
    if (activated()) return false;
    if (!current()) return false;
    m_state->activated = true;
    return true;
}

// Says only that activation took place and stays true after retirement; current() tells whether
// the grant still holds.
bool BabyMonitorGrant::activated() const { return m_state->grant == m_id && m_state->activated; }

std::optional<BabyMonitorSoundSelection> BabyMonitorSoundSelection::parse(std::int64_t code) {
    if (code < 0 || code > 11) return std::nullopt;
    // Code 7 gives sound 7 / 3 = 2, brownNoise, and duration 7 % 3 = 1, thirtyMinutes; code()
    // returns 2 * 3 + 1 = 7.
    return BabyMonitorSoundSelection{static_cast<BabyMonitorCalmingSound>(code / 3),
                                     static_cast<BabyMonitorSoundDuration>(code % 3)};
}

}  // namespace ulvox
