/*
 * Holds the presses in a vector, in the order they were added, and mirrors it to one JSON file.
 * The constructor loads the file; pending, add and removeWhere change the vector and call save
 * when its content has changed. add prunes through pending first, so expired presses do not count
 * against the limits. A failed write reaches the caller as a PlatformException.
 */
#include "shell/notification_press_journal.h"

#include <unistd.h>

#include <algorithm>

#include <QFile>
#include <QSaveFile>

#include "ulvox_protocol/json.h"
#include "ulvoxen_app/kernel/platform/app_log.h"
#include "ulvoxen_app/kernel/platform/platform_channels.h"

namespace ulvox {

NotificationPressJournal::NotificationPressJournal(QString path) : m_path(std::move(path)) { load(); }

void NotificationPressJournal::load() {
    QFile file(m_path);
    if (!file.exists()) return;
    if (!file.open(QIODevice::ReadOnly) || file.size() > static_cast<qint64>(kMaxBytes)) {
        qCWarning(lcPlatform) << "Notification presses unreadable";
        return;
    }
    try {
        const auto value = parseJson(file.readAll().toStdString());
        if (const auto* list = value.list()) {
            for (const auto& entry : *list) {
                // A longer file is cut at 64 entries, so the count limit holds from the start.
                if (m_presses.size() >= kMaxPresses) break;
                if (auto command = NotificationCommand::parse(entry)) m_presses.push_back(std::move(*command));
            }
        }
    } catch (const std::exception&) {
        qCWarning(lcPlatform) << "Notification presses unreadable";
    }
}

std::size_t NotificationPressJournal::bytes() const {
    ValueList list;
    for (const auto& press : m_presses) list.push_back(press.toJson());
    return toJsonText(Value(std::move(list))).size();
}

void NotificationPressJournal::save() const {
    ValueList list;
    for (const auto& press : m_presses) list.push_back(press.toJson());
    const auto text = toJsonText(Value(std::move(list)));
    QSaveFile file(m_path);
    // flush comes before fsync, because fsync covers only the bytes already handed to the kernel.
    // A failure before commit leaves the previous file in place.
    if (!file.open(QIODevice::WriteOnly) || file.write(text.data(), static_cast<qint64>(text.size())) < 0 ||
        !file.flush() || ::fsync(file.handle()) != 0 || !file.commit()) {
        throw PlatformException("io", "Notification presses not saved");
    }
}

std::vector<NotificationCommand> NotificationPressJournal::pending(ProtocolTime now) {
    const auto before = m_presses.size();
    // A press exactly 24 hours old goes. So does one whose context was issued after now, which a
    // clock set back can cause.
    std::erase_if(m_presses, [now](const NotificationCommand& press) {
        return now - press.gestureAt() >= kLifetime || now < press.context().issuedAt();
    });
    if (m_presses.size() != before) save();
    return m_presses;
}

bool NotificationPressJournal::add(const NotificationCommand& command, ProtocolTime now) {
    static_cast<void>(pending(now));
    if (m_presses.size() >= kMaxPresses) return false;
    m_presses.push_back(command);
    // Measured on the whole serialised list, since the limit applies to the file and not to one
    // press.
    if (bytes() > kMaxBytes) {
        m_presses.pop_back();
        return false;
    }
    try {
        save();
    } catch (const PlatformException&) {
        // Takes the press out again, so that memory keeps matching the file that was not replaced.
        m_presses.pop_back();
        throw;
    }
    return true;
}

void NotificationPressJournal::remove(const std::string& token) {
    removeWhere([&token](const NotificationCommand& press) { return press.token() == token; });
}

void NotificationPressJournal::removeWhere(const std::function<bool(const NotificationCommand&)>& predicate) {
    const auto before = m_presses.size();
    std::erase_if(m_presses, predicate);
    if (m_presses.size() != before) save();
}

}  // namespace ulvox
