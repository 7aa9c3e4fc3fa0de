// The arrival creation dialog's state: who is notified (contacts and
// private groups, in the order they were ticked), how long the trip takes
// (a chip, or minutes typed under "Other"), an optional note whose message
// must fit over Bluetooth, the review of what will be sent, and the hand-over
// to the arrival sender. Nothing is stored until the sender's create
// succeeds; then the dialog closes.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QCoroTask>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include "ulvox_async/task_owner.h"
#include "ulvoxen_app/l10n/app_localizations.h"
#include "ulvoxen_app/model/private_target.h"

namespace ulvox {

// What the dialog reads and hands its check-in to: the arrival sender, the
// contact book, the group engine and the contact policy.
class ArrivalCreationSource {
public:
    using TextFor = std::function<std::string(const ArrivalCheckIn&)>;

    virtual ~ArrivalCreationSource() = default;
    virtual std::vector<PrivateTarget> availableTargets() const = 0;
    // Only contacts met in person may be added.
    virtual bool restricted() const = 0;
    virtual std::optional<ArrivalDeliveryIssue> targetIssue(const PrivateTarget& target) const = 0;
    virtual bool hasVerifiedIdentity(const std::string& contactId) const = 0;
    // The names of the group's joined members, as its manifest lists them.
    virtual std::vector<std::string> joinedMemberNames(const std::string& groupId) const = 0;
    // Calls `changed` whenever the targets or the policy may have changed.
    virtual std::shared_ptr<void> watch(std::function<void()> changed) = 0;
    virtual QCoro::Task<void> create(std::chrono::microseconds duration, std::string note,
                                     std::vector<PrivateTarget> targets, TextFor textFor) = 0;
};

// What the review shows.
struct ArrivalReview {
    QString duration;
    QString note;
    // Each target's name; for a group, its joined members below it.
    QVariantList targets;
    bool consentWarning = false;
};

// The review dialog: true for "Entrust check-in", false otherwise.
using ArrivalReviewPort = std::function<QCoro::Task<bool>(ArrivalReview review)>;

// Whether the typed duration reads as 1 to 1440 minutes.
bool arrivalDurationValid(const QString& text);
// Whether the note leaves the message of a check-in of `minutes` (60 when
// none, held to 1..1440) within 2048 UTF-8 bytes.
bool arrivalNoteFits(const AppLocalizations& texts, std::optional<std::int64_t> minutes, const QString& note);

class ArrivalCreationController : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made in C++ by showArrivalCreation")
    Q_PROPERTY(QVariantMap texts READ texts CONSTANT)
    Q_PROPERTY(QVariantList targets READ targets NOTIFY changed)
    Q_PROPERTY(QString noTargets READ noTargets NOTIFY changed)
    Q_PROPERTY(bool chooseRecipient READ chooseRecipient NOTIFY changed)
    Q_PROPERTY(QVariantList chips READ chips NOTIFY changed)
    Q_PROPERTY(bool custom READ custom NOTIFY changed)
    Q_PROPERTY(QString durationText READ durationText NOTIFY changed)
    Q_PROPERTY(QString durationError READ durationError NOTIFY changed)
    Q_PROPERTY(QString noteText READ noteText NOTIFY changed)
    Q_PROPERTY(QString noteError READ noteError NOTIFY changed)
    Q_PROPERTY(QString error READ error NOTIFY changed)
    Q_PROPERTY(bool sending READ sending NOTIFY changed)
    Q_PROPERTY(bool reviewing READ reviewing NOTIFY changed)
    Q_PROPERTY(bool startEnabled READ startEnabled NOTIFY changed)
public:
    static constexpr std::int64_t kChips[6] = {15, 30, 60, 120, 180, 480};
    static constexpr std::size_t kMaxMessageBytes = 2048;

    ArrivalCreationController(std::shared_ptr<ArrivalCreationSource> source, ArrivalReviewPort review,
                              AppLocalizations texts, QObject* parent = nullptr);
    ~ArrivalCreationController() override;

    QVariantMap texts() const { return m_textMap; }
    QVariantList targets() const;
    QString noTargets() const;
    bool chooseRecipient() const { return !m_available.empty() && m_selected.empty(); }
    QVariantList chips() const;
    bool custom() const { return !m_chosenMinutes.has_value(); }
    QString durationText() const { return m_durationText; }
    QString durationError() const;
    QString noteText() const { return m_noteText; }
    QString noteError() const;
    QString error() const { return m_error; }
    bool sending() const { return m_sending; }
    bool reviewing() const { return m_reviewing; }
    bool startEnabled() const { return !m_sending && !m_reviewing && !m_selected.empty(); }
    // The duration in minutes: the chip's, else the typed one when it reads.
    std::optional<std::int64_t> minutes() const;
    std::vector<PrivateTarget> selected() const;

    Q_INVOKABLE void toggle(const QString& key);
    // A chip's minutes, or -1 for "Other".
    Q_INVOKABLE void choose(int minutes);
    Q_INVOKABLE void setDurationText(const QString& text);
    Q_INVOKABLE void setNoteText(const QString& text);
    // Validates, reviews and hands the check-in to the sender.
    Q_INVOKABLE void start();

Q_SIGNALS:
    void changed();
    // The check-in was created: the dialog closes.
    void closeRequested();

private:
    void reread();
    QCoro::Task<void> preview();

    std::shared_ptr<ArrivalCreationSource> m_source;
    ArrivalReviewPort m_review;
    AppLocalizations m_texts;
    QVariantMap m_textMap;
    std::vector<PrivateTarget> m_available;
    bool m_restricted = false;
    // Keys with their targets, in the order they were ticked.
    std::vector<std::pair<std::string, PrivateTarget>> m_selected;
    std::optional<std::int64_t> m_chosenMinutes = 60;
    QString m_durationText = QStringLiteral("60");
    QString m_noteText;
    bool m_sending = false;
    bool m_reviewing = false;
    QString m_error;
    std::shared_ptr<void> m_watch;
    TaskOwner m_tasks;
};

}  // namespace ulvox
