// The LAN addresses at which the user joined contacts. A contact reached
// only because its address was typed is not announced over DNS-SD, and the
// mesh forgets its presence over a restart, so without this the pair never
// finds each other again until the address is typed once more.
//
// Only an address the user typed is ever remembered, and only once the
// session opened at it has turned out to be a known contact: nothing a peer
// sends adds an address. One address per contact (the latest join), at
// most kMaxContacts contacts (the oldest join goes first).
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <QPointer>

namespace ulvox {
class PreferencesStore;
class SecureSession;
}

namespace ulvox::transport {

class TransportJoinedAddresses {
public:
    static constexpr std::size_t kMaxContacts = 64;
    static constexpr std::size_t kMaxAddressLength = 256;
    static constexpr std::size_t kMaxContactIdLength = 128;
    // Joins whose peer is not known yet; the oldest go first.
    static constexpr std::size_t kMaxPending = 8;
    static constexpr const char* kPreferenceKey = "lan_joined_addresses";

    struct Entry {
        std::string contactId;
        std::string address;
        bool operator==(const Entry&) const = default;
    };

    // The entries of a stored list, oldest join first: each item is the
    // contact id, one space and the address. Items that are malformed or
    // over a bound are dropped and named in `dropped`; past kMaxContacts the
    // oldest are dropped.
    static std::vector<Entry> decode(const std::vector<std::string>& items, std::vector<std::string>* dropped = nullptr);
    static std::vector<std::string> encode(const std::vector<Entry>& entries);
    // Whether the text may be remembered: within the bound and a LAN
    // address the transport accepts.
    static bool acceptable(const std::string& address);

    // Reads the stored list once; a value of another type is ignored.
    void load(const PreferencesStore& store, const std::function<void(const std::string&)>& warn);
    bool loaded() const { return m_loaded; }

    // A session the user opened by typing `typed`; kept in the form the
    // transport dials.
    void noteJoin(QPointer<SecureSession> session, const std::string& typed);
    // Remembers the joins whose session now authenticates a known contact
    // and drops the joins whose session is gone; true when the remembered
    // entries changed.
    bool settle(const std::function<bool(const std::string&)>& knownContact);
    void remember(const std::string& contactId, const std::string& address);

    const std::vector<Entry>& entries() const { return m_entries; }

private:
    struct Join {
        QPointer<SecureSession> session;
        std::string address;
    };
    std::vector<Join> m_pending;
    std::vector<Entry> m_entries;
    bool m_loaded = false;
};

}  // namespace ulvox::transport
