/*
 * Keeps a bounded memory of one address per contact and converts it to and from the text items of
 * a preference list. A typed address first waits in m_pending beside its session; settle passes it
 * to remember once the session's peer profile names a known contact. Position in the vectors is
 * age, oldest at the front, so trims erase at begin and a replacement is an erase followed by an
 * append. load puts the stored entries beneath those already settled.
 */
#include "ulvoxen_app/transport_service/core/transport_joined_addresses.h"

#include <algorithm>

#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/storage/settings/preferences_store.h"
#include "ulvox_transport/lan/lan_transport.h"
#include "ulvox_transport/session/secure_session.h"

namespace ulvox::transport {

namespace {

// A stored item is split at its first space, so an id holding a space would be cut in the wrong
// place. Bytes from 0x80 up fail as well, whether char is signed (negative, below 0x21) or
// unsigned (above 0x7e).
bool plainContactId(const std::string& id) {
    return !id.empty() && id.size() <= TransportJoinedAddresses::kMaxContactIdLength &&
           std::none_of(id.begin(), id.end(), [](char c) { return c == ' ' || c < 0x21 || c > 0x7e; });
}

}  // namespace

bool TransportJoinedAddresses::acceptable(const std::string& address) {
    if (address.empty() || address.size() > kMaxAddressLength) return false;
    try {
        // The text must survive parsing and printing unchanged, so an address has one stored
        // spelling. This is why noteJoin converts the typed text before asking.
        return LanTransport::parseAddress(address).toString().toStdString() == address;
    } catch (const FormatError&) {
        return false;
    }
}

std::vector<TransportJoinedAddresses::Entry> TransportJoinedAddresses::decode(const std::vector<std::string>& items,
                                                                              std::vector<std::string>* dropped) {
    std::vector<Entry> entries;
    const auto drop = [dropped](const std::string& item) {
        // Cut to 128 + 1 + 256 = 385 characters, the longest well-formed item, since load writes
        // dropped items to the log.
        if (dropped != nullptr) dropped->push_back(item.substr(0, kMaxContactIdLength + 1 + kMaxAddressLength));
    };
    for (const std::string& item : items) {
        const auto space = item.find(' ');
        if (space == std::string::npos) {
            drop(item);
            continue;
        }
        Entry entry{item.substr(0, space), item.substr(space + 1)};
        if (!plainContactId(entry.contactId) || !acceptable(entry.address)) {
            drop(item);
            continue;
        }
        // A later item of the same contact is its later join.
        std::erase_if(entries, [&](const Entry& known) { return known.contactId == entry.contactId; });
        entries.push_back(std::move(entry));
    }
    // With 66 entries the first two go, and they are reported like malformed items.
    while (entries.size() > kMaxContacts) {
        drop(entries.front().contactId + " " + entries.front().address);
        entries.erase(entries.begin());
    }
    return entries;
}

std::vector<std::string> TransportJoinedAddresses::encode(const std::vector<Entry>& entries) {
    std::vector<std::string> items;
    items.reserve(entries.size());
    for (const Entry& entry : entries) items.push_back(entry.contactId + " " + entry.address);
    return items;
}

void TransportJoinedAddresses::load(const PreferencesStore& store,
                                    const std::function<void(const std::string&)>& warn) {
    if (m_loaded) return;
    // Set before reading, so an absent or wrongly typed value is not tried again on the next call.
    m_loaded = true;
    if (!store.value(kPreferenceKey)) return;
    // The settings file keeps a list of one as a plain text, which reads
    // back as one item.
    const std::optional<std::vector<std::string>> items = store.getStringList(kPreferenceKey);
    if (!items) {
        if (warn) warn("Joined addresses ignored: not a list");
        return;
    }
    std::vector<std::string> dropped;
    std::vector<Entry> read = decode(*items, &dropped);
    for (const std::string& item : dropped) {
        if (warn) warn("Joined address dropped: " + item);
    }
    // Joins settled before the stored list was read are newer than it.
    for (Entry& entry : m_entries) {
        std::erase_if(read, [&](const Entry& known) { return known.contactId == entry.contactId; });
        // Appending makes the settled joins the newest, so the trim below takes stored entries
        // first.
        read.push_back(std::move(entry));
    }
    m_entries = std::move(read);
    while (m_entries.size() > kMaxContacts) m_entries.erase(m_entries.begin());
}

void TransportJoinedAddresses::noteJoin(QPointer<SecureSession> session, const std::string& typed) {
    if (session.isNull() || typed.size() > kMaxAddressLength) return;
    std::string address;
    try {
        address = LanTransport::parseAddress(typed).toString().toStdString();
    } catch (const FormatError&) {
        return;
    }
    // Checked again after the conversion, because the printed form can differ from the typed one.
    if (!acceptable(address)) return;
    // Joins whose session object is gone must not use up the few pending places.
    std::erase_if(m_pending, [](const Join& join) { return join.session.isNull(); });
    m_pending.push_back(Join{std::move(session), std::move(address)});
    while (m_pending.size() > kMaxPending) m_pending.erase(m_pending.begin());
}

void TransportJoinedAddresses::remember(const std::string& contactId, const std::string& address) {
    if (!plainContactId(contactId) || !acceptable(address)) return;
    std::erase_if(m_entries, [&](const Entry& known) { return known.contactId == contactId; });
    m_entries.push_back(Entry{contactId, address});
    while (m_entries.size() > kMaxContacts) m_entries.erase(m_entries.begin());
}

bool TransportJoinedAddresses::settle(const std::function<bool(const std::string&)>& knownContact) {
    // The comparison with this copy includes order: remembering an older contact again at the same
    // address moves it to the end and counts as a change.
    const std::vector<Entry> before = m_entries;
    std::vector<Join> waiting;
    for (Join& join : m_pending) {
        SecureSession* session = join.session.data();
        if (session == nullptr || session->state() == SessionState::closed) continue;
        const auto& peer = session->peerProfile();
        if (peer && knownContact(peer->id)) {
            remember(peer->id, join.address);
        } else {
            // The peer is not authenticated yet or not a contact yet, so the join stays for a
            // later settle.
            waiting.push_back(std::move(join));
        }
    }
    m_pending = std::move(waiting);
    return m_entries != before;
}

}  // namespace ulvox::transport
