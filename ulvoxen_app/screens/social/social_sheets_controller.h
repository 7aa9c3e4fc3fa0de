// SocialSheets: the editing sheets' side in QML. The sheets' texts, options
// and input rules are worked out here on each call, from the tables of
// social_profile_sheets.h and the rules of social_input_rules.h, so that a
// sheet's view only lays them out. Visibilities, availabilities, interests
// and colours travel as their positions in their enumerations.
#pragma once

#include <memory>
#include <optional>

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QQmlParserStatus>
#include <QVariant>

#include "ulvoxen_app/l10n/app_localizations.h"
#include "ulvoxen_app/screens/social/social_profile_labels.h"
#include "ulvoxen_app/screens/social/social_profile_sheets.h"

namespace ulvox {

class SocialSheetsController : public QObject, public QQmlParserStatus {
    Q_OBJECT
    Q_INTERFACES(QQmlParserStatus)
    QML_NAMED_ELEMENT(SocialSheets)
    Q_PROPERTY(QString applyText READ applyText NOTIFY changed)
    Q_PROPERTY(QString adjustedText READ adjustedText NOTIFY changed)
    Q_PROPERTY(QString symbolLabel READ symbolLabel NOTIFY changed)
    Q_PROPERTY(QString aboutTitle READ aboutTitle NOTIFY changed)
    Q_PROPERTY(QString avatarTitle READ avatarTitle NOTIFY changed)
    Q_PROPERTY(QString interestsTitle READ interestsTitle NOTIFY changed)
    Q_PROPERTY(QString availabilityTitle READ availabilityTitle NOTIFY changed)
    // Raised when the catalogue arrives: bindings over the invokables below
    // read it so that they are evaluated again.
    Q_PROPERTY(int revision READ revision NOTIFY changed)
    Q_PROPERTY(QString optionalText READ optionalText NOTIFY changed)
    Q_PROPERTY(QString saveText READ saveText NOTIFY changed)
    Q_PROPERTY(QString savingText READ savingText NOTIFY changed)
    Q_PROPERTY(QString previewText READ previewText NOTIFY changed)
public:
    explicit SocialSheetsController(QObject* parent = nullptr);
    ~SocialSheetsController() override;

    void classBegin() override {}
    void componentComplete() override;
    // For tests and for a controller made outside QML.
    void setTexts(const AppLocalizations& texts);

    int revision() const { return m_revision; }
    QString applyText() const;
    QString optionalText() const { return m_labels ? m_labels->optional : QString(); }
    QString saveText() const { return m_labels ? m_labels->save : QString(); }
    QString savingText() const { return m_labels ? m_labels->saving : QString(); }
    QString previewText() const { return m_labels ? m_labels->preview : QString(); }
    QString adjustedText() const;
    QString symbolLabel() const;
    QString aboutTitle() const;
    QString avatarTitle() const;
    QString interestsTitle() const;
    QString availabilityTitle() const;

    // {title, ageNotice, photoNotice, photoHint, hintWeight, marked, options:
    // [{value, label, marked, enabled, name}]}; `age` below 0 is none.
    Q_INVOKABLE QVariantMap visibilitySheet(int field, int current, int age, bool restricted, bool publicPhotoAllowed,
                                            const QString& photoHint, bool publicPhotoOffered) const;
    // [{value, label, ticked, name}] for every interest in enumeration order.
    Q_INVOKABLE QVariantList interestRows(const QVariantList& chosen) const;
    // `chosen` with `interest` ticked or unticked, in the order of the ticks.
    Q_INVOKABLE QVariantList toggleInterest(const QVariantList& chosen, int interest) const;

    // The field's text and caret after an edit: {text, cursor, adjusted}.
    Q_INVOKABLE QVariantMap aboutEdit(const QString& text, int cursor, bool composing) const;
    Q_INVOKABLE QVariantMap avatarEdit(const QString& text, int cursor, bool composing) const;
    // "n/140" in the locale's digits.
    Q_INVOKABLE QString aboutCounter(const QString& text) const;
    // What "Apply" gives: the sanitised about text.
    Q_INVOKABLE QString aboutResult(const QString& text) const;
    // The symbol an avatar shows: the cleaned text, else the nickname's
    // first character, else "?".
    Q_INVOKABLE QString avatarSymbol(const QString& text, const QString& nickname) const;
    Q_INVOKABLE QString cleanedSymbol(const QString& text) const;
    // [{value, label, background, foreground, name}] for every colour.
    Q_INVOKABLE QVariantList colours() const;
    Q_INVOKABLE QString fieldLabel(int field) const;
    Q_INVOKABLE QString visibilityLabel(int visibility) const;
    Q_INVOKABLE QString availabilityLabel(int availability) const;
    Q_INVOKABLE QString interestLabel(int interest) const;
    // The display view's sections: {age, about, availability, interests,
    // empty, emptyText, aboutTitle, availabilityTitle, interestsTitle,
    // showPhotoText}; `age` below 0 is none.
    Q_INVOKABLE QVariantMap displaySections(const QString& about, int age, int availability,
                                            const QVariantList& interests, bool photoOffered) const;
    // The hello button: {text, enabled, status}.
    Q_INVOKABLE QVariantMap waveState(bool pending, bool reachable, bool canWave) const;

Q_SIGNALS:
    void changed();

private:
    std::optional<AppLocalizations> m_texts;
    std::optional<SocialProfileLabels> m_labels;
    int m_revision = 0;
};

// The availability sheet's state in QML: the selected availability and
// duration, the rows shown and "Apply". The deadline it closes with is
// handed on as its start and duration in microseconds.
class SocialStatusSheetController : public QObject, public QQmlParserStatus {
    Q_OBJECT
    Q_INTERFACES(QQmlParserStatus)
    QML_NAMED_ELEMENT(SocialStatusSheetState)
    Q_PROPERTY(int availability READ availability WRITE setAvailability NOTIFY changed)
    Q_PROPERTY(int duration READ duration WRITE setDuration NOTIFY changed)
    Q_PROPERTY(QVariantList availabilities READ availabilities NOTIFY changed)
    Q_PROPERTY(QVariantList durations READ durations NOTIFY changed)
public:
    explicit SocialStatusSheetController(QObject* parent = nullptr);
    ~SocialStatusSheetController() override;

    void classBegin() override {}
    void componentComplete() override;
    void setTexts(const AppLocalizations& texts);
    // Both clocks and the zone; by default the system's.
    void setClocks(ProtocolClockFunction clock, ProtocolClockFunction wallClock, QTimeZone zone);

    int availability() const;
    void setAvailability(int availability);
    int duration() const;
    void setDuration(int duration);
    QVariantList availabilities() const;
    QVariantList durations() const;
    // {availability, hasDeadline, startsAt, duration} (microseconds), or an
    // empty map when the sheet stays open.
    Q_INVOKABLE QVariantMap apply();
    const std::optional<SocialStatusDraft>& lastDraft() const { return m_lastDraft; }

Q_SIGNALS:
    void changed();

private:
    std::optional<AppLocalizations> m_texts;
    std::unique_ptr<SocialStatusSheet> m_sheet;
    std::optional<SocialStatusDraft> m_lastDraft;
    int m_initial = 0;
};

}  // namespace ulvox
