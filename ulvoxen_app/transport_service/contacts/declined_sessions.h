#pragma once

#include <algorithm>
#include <vector>

#include <QObject>
#include <QPointer>

namespace ulvox {

// Sessions the user declined, by each session's own identity: a session
// made after a declined one went may be given the very same address, and
// remembered by address it would pass for declined and have its events
// ignored. An entry is null once its session is gone, so it matches no
// later session and is dropped on the next insertion.
class DeclinedSessions {
public:
    void insert(const QObject& session) {
        if (contains(&session)) return;
        std::erase_if(m_sessions, [](const QPointer<const QObject>& known) { return known.isNull(); });
        m_sessions.emplace_back(&session);
    }
    bool contains(const QObject* session) const {
        if (session == nullptr) return false;
        return std::any_of(m_sessions.begin(), m_sessions.end(),
                           [session](const QPointer<const QObject>& known) { return known.data() == session; });
    }
    void erase(const QObject* session) {
        if (session == nullptr) return;
        std::erase_if(m_sessions, [session](const QPointer<const QObject>& known) {
            return known.isNull() || known.data() == session;
        });
    }

private:
    std::vector<QPointer<const QObject>> m_sessions;
};

}  // namespace ulvox
