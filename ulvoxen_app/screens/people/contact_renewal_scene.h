// ContactRenewalScene: what a screen that shows contact renewals (the
// conversation list and the conversation screen) remembers of renewals the
// other person cancelled. A card captures feedback for its person; the
// feedback lands a turn later, and only while the capture is still current
// (the screen mounted, the same scene token, its route current and the
// visible content unchanged), so a late cancellation for a tab that went
// away is dropped. Retiring the scene (a tab made inactive, the route
// covered) replaces the token and forgets every record.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QObject>

namespace ulvox {

class ContactRenewalScene : public QObject {
    Q_OBJECT
public:
    using Check = std::function<bool()>;

    // What the scene asks of its screen.
    struct Host {
        Check mounted;
        Check routeCurrent;
        // A guard that holds while the visible content stays the same.
        std::function<Check()> captureVisibleContent;
    };

    // The pair a renewal card is given.
    struct Feedback {
        Check current;
        std::function<void(Check cancelled)> onCancelled;
    };

    // A renewal-cancelled card to show: its current check (the record is
    // still the same one and answers true) and its dismissal.
    struct CancelledCard {
        std::string personId;
        Check current;
        std::function<void()> dismiss;
    };

    explicit ContactRenewalScene(Host host, QObject* parent = nullptr);

    Feedback captureContactRenewalFeedback(const std::string& personId);
    std::vector<std::string> cancelledContactRenewalPeople() const;
    // The card when the person's record still answers true; otherwise the
    // record is dropped and none comes back.
    std::optional<CancelledCard> cancelledContactRenewal(const std::string& personId);
    void retireContactRenewalScene();
    // The route stopped being current: the scene retires.
    void routeChanged();

Q_SIGNALS:
    void changed();

private:
    struct Record {
        std::shared_ptr<const int> identity;
        Check cancelled;
    };

    Host m_host;
    std::shared_ptr<const int> m_token;
    std::map<std::string, Record> m_records;
};

}  // namespace ulvox
