// The send-continuity marks of contact identity changes.
#include "ulvoxen_app/messaging/contact_send_continuity.h"

namespace ulvox {

// Keeps one mark per peer and hands out closures that hold the map weakly: the step that ends a
// change, and a check that compares the mark copied at capture with the one present when it runs.
ContactSendContinuity::ContactSendContinuity(std::function<bool()> closed) : m_closed(std::move(closed)) {}

std::function<void()> ContactSendContinuity::beginContactIdentityChange(const std::string& peer) {
    const auto revision = ++m_nextRevision;
    (*m_marks)[peer] = Mark{true, revision};
    return [marks = std::weak_ptr<Marks>(m_marks), peer, revision] {
        const auto held = marks.lock();
        if (!held) return;
        const auto found = held->find(peer);
        // If a change at revision 4 is overtaken by one at 5, ending the first finds 5 and leaves
        // the flag set.
        if (found != held->end() && found->second.revision == revision) found->second.changing = false;
    };
}

ContactSendContinuity::Check ContactSendContinuity::capture(const std::string& peer) const {
    std::optional<Mark> captured;
    if (const auto found = m_marks->find(peer); found != m_marks->end()) captured = found->second;
    return [closed = m_closed, marks = std::weak_ptr<Marks>(m_marks), peer, captured] {
        const auto held = marks.lock();
        if (!held || closed()) return false;
        if (captured && captured->changing) return false;
        const auto found = held->find(peer);
        // No mark now passes if there was none at capture.
        if (found == held->end()) return !captured.has_value();
        return captured.has_value() && captured->revision == found->second.revision;
    };
}

}  // namespace ulvox
