/*
 * Lists the contacts of one selection as rows and lets picks and the confirmation through a common
 * gate. items() keeps the candidates it listed, and toggle() looks the audience up among them, so
 * a toggle before the first listing finds nothing. The gate, gesture(), may itself close the
 * selection. Closing is final, and after a confirmation no further gesture is taken.
 */
#include "ulvoxen_app/screens/social/moment_audience_picker.h"

#include <algorithm>
#include <utility>

#include "ulvoxen_app/social/moments/moment_audience_selection.h"

namespace ulvox {

MomentAudienceOffer::~MomentAudienceOffer() = default;

namespace {

// A check that throws counts as a no, so a failing offer disables the page.
template <typename F>
bool answered(F&& check) {
    try {
        return check();
    } catch (...) {
        return false;
    }
}

}  // namespace

std::vector<MomentAudienceItem> visibleAudienceItems(const std::vector<MomentAudienceItem>& items,
                                                     const QString& query) {
    // The query "  An " becomes "an" and finds both "Joanna" and "ANDY"; one made of spaces shows
    // every item.
    const QString wanted = query.trimmed().toLower();
    if (wanted.isEmpty()) return items;
    std::vector<MomentAudienceItem> shown;
    std::copy_if(items.begin(), items.end(), std::back_inserter(shown),
                 [&](const MomentAudienceItem& item) { return item.name.toLower().contains(wanted); });
    return shown;
}

MomentAudiencePickerState::MomentAudiencePickerState(std::shared_ptr<MomentAudienceOffer> offer,
                                                     std::function<void()> changed, std::function<void()> finished)
    : m_offer(std::move(offer)), m_changed(std::move(changed)), m_finished(std::move(finished)) {}

MomentAudiencePickerState::~MomentAudiencePickerState() { close(); }

void MomentAudiencePickerState::notify() {
    if (m_changed && m_mounted) m_changed();
}

void MomentAudiencePickerState::setMounted(bool mounted) {
    if (m_mounted == mounted) return;
    m_mounted = mounted;
    if (!mounted) close();
}

void MomentAudiencePickerState::setRouteCurrent(bool current) {
    if (m_routeCurrent == current) return;
    m_routeCurrent = current;
    notify();
}

void MomentAudiencePickerState::setResumed(bool resumed) {
    if (m_resumed == resumed) return;
    m_resumed = resumed;
    notify();
}

void MomentAudiencePickerState::selectionChanged() { notify(); }

bool MomentAudiencePickerState::foreground() {
    return m_mounted && !m_closed && m_routeCurrent && m_resumed && answered([this] { return m_offer->foreground(); });
}

bool MomentAudiencePickerState::enabled() {
    return !m_closed && answered([this] { return m_offer->current(); }) && foreground();
}

std::vector<MomentAudienceItem> MomentAudiencePickerState::items() {
    m_listing.clear();
    if (!m_closed) {
        try {
            m_listing = m_offer->candidates();
        } catch (...) {
            m_listing.clear();
        }
    }
    std::vector<MomentAudienceItem> rows;
    rows.reserve(m_listing.size());
    for (const auto& choice : m_listing) {
        // If this check throws, the row is still listed, as not chosen.
        const bool chosen = answered([&] { return m_offer->selected(choice->audience()); });
        rows.push_back({choice->audience(), QString::fromStdString(choice->name()), chosen});
    }
    return rows;
}

// A finished, closed or outdated selection refuses the gesture and is left as it is. One that is
// still current allows it in the foreground and is closed otherwise.
bool MomentAudiencePickerState::gesture() {
    if (m_done || m_closed || !answered([this] { return m_offer->current(); })) return false;
    if (foreground()) return true;
    // Out of the foreground a gesture is not the user's: the picks end.
    close();
    notify();
    return false;
}

void MomentAudiencePickerState::toggle(const MomentAudience& audience) {
    if (!gesture()) return;
    const auto found = std::find_if(m_listing.begin(), m_listing.end(),
                                    [&](const auto& choice) { return choice->audience() == audience; });
    // The choice may have gone stale since it was listed, so it is asked again. The page is
    // notified either way and can redraw the row.
    if (found != m_listing.end() && (*found)->current()) {
        m_offer->toggle(*found);
        m_offer->selectionFeedback();
    }
    notify();
}

void MomentAudiencePickerState::confirm() {
    if (!gesture()) return;
    if (!answered([this] { return m_offer->confirm(); })) {
        notify();
        return;
    }
    // Set before any callback, so a second confirm() made from within one is refused and
    // m_finished runs once.
    m_done = true;
    m_offer->selectionFeedback();
    notify();
    if (m_finished) m_finished();
}

void MomentAudiencePickerState::close() {
    if (m_closed) return;
    // Set before the offer is called, so a close() that comes back from it returns at once.
    // Unmounting, a refused gesture and the destructor can all lead here; the offer is closed
    // once.
    m_closed = true;
    m_listing.clear();
    m_offer->close();
}

}  // namespace ulvox
