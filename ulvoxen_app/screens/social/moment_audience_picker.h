// The moment audience picker's page state: the contacts the selection
// offers as rows, toggled and confirmed only while the page is the current,
// resumed, focused page of a selection that is still current. A gesture
// that comes while the page is not in the foreground closes the selection
// for good: the list empties and nothing can be chosen on return. The
// search is the view's: a case-insensitive "contains" over the names that
// never changes what is chosen.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <QString>

#include "ulvox_protocol/social/signed_moment.h"

namespace ulvox {

class MomentAudienceChoice;

// What the page reads and asks of its one selection.
class MomentAudienceOffer {
public:
    virtual ~MomentAudienceOffer();
    // The selection is current.
    virtual bool current() = 0;
    virtual std::vector<std::shared_ptr<MomentAudienceChoice>> candidates() = 0;
    virtual bool selected(const MomentAudience& audience) = 0;
    virtual void toggle(const std::shared_ptr<MomentAudienceChoice>& choice) = 0;
    // Confirms the picks into a plan the offer keeps; false when none came.
    virtual bool confirm() = 0;
    virtual void close() = 0;
    // The application shell's foreground gate (no report: true).
    virtual bool foreground() = 0;
    virtual void selectionFeedback() = 0;
};

struct MomentAudienceItem {
    MomentAudience audience;
    QString name;
    bool selected = false;
};

// The items whose name holds the trimmed query, ignoring case (all of them
// for an empty query).
std::vector<MomentAudienceItem> visibleAudienceItems(const std::vector<MomentAudienceItem>& items,
                                                     const QString& query);

class MomentAudiencePickerState {
public:
    // `finished` runs once, when a plan was confirmed.
    MomentAudiencePickerState(std::shared_ptr<MomentAudienceOffer> offer, std::function<void()> changed,
                              std::function<void()> finished);
    ~MomentAudiencePickerState();

    void setMounted(bool mounted);
    void setRouteCurrent(bool current);
    void setResumed(bool resumed);
    // The selection told of a change: the rows are listed again.
    void selectionChanged();

    bool foreground();
    // The rows may be acted on.
    bool enabled();
    // Lists the candidates afresh (kept for the next toggle) and answers
    // their rows.
    std::vector<MomentAudienceItem> items();
    void toggle(const MomentAudience& audience);
    void confirm();
    bool done() const { return m_done; }
    // Closes the selection (the page went).
    void close();

private:
    bool gesture();
    void notify();

    std::shared_ptr<MomentAudienceOffer> m_offer;
    std::function<void()> m_changed;
    std::function<void()> m_finished;
    std::vector<std::shared_ptr<MomentAudienceChoice>> m_listing;
    bool m_mounted = true;
    bool m_routeCurrent = false;
    bool m_resumed = true;
    bool m_done = false;
    bool m_closed = false;
};

}  // namespace ulvox
