// The presses the user made on actionable desktop notifications, kept in a
// small private file until the application reports each one complete or
// deferred: a press survives the application being killed before it was
// carried out, and comes back under the same token, so it is carried out
// once. Bounded in count, in bytes and to a day after each press; every
// change is written whole to a new file that replaces the old one after it
// reached the disk.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include <QString>

#include "ulvox_protocol/protocol_clock.h"
#include "ulvoxen_app/model/notification_action.h"

namespace ulvox {

class NotificationPressJournal {
public:
    static constexpr std::size_t kMaxPresses = 64;
    static constexpr std::size_t kMaxBytes = 256 * 1024;
    static constexpr std::chrono::hours kLifetime{24};

    // Reads the file at `path`; an unreadable file or entry is dropped.
    explicit NotificationPressJournal(QString path);

    // The presses not yet a day old at `now`, oldest first; older ones go.
    std::vector<NotificationCommand> pending(ProtocolTime now);
    // False, and nothing kept, when the journal is full in count or bytes.
    bool add(const NotificationCommand& command, ProtocolTime now);
    void remove(const std::string& token);
    void removeWhere(const std::function<bool(const NotificationCommand&)>& predicate);
    std::size_t size() const { return m_presses.size(); }

private:
    void load();
    void save() const;
    std::size_t bytes() const;

    QString m_path;
    std::vector<NotificationCommand> m_presses;
};

}  // namespace ulvox
