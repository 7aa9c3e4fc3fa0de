// MessageTranslationController: the translation of one message's text
// inside its bubble, owned by the bubble. It decides whether translation is
// offered (a runtime registered, the engine available for the interface
// language, the host allowing it), which source language applies (the one
// the user chose here, else the conversation's automatic source unless the
// message is an SOS), runs the translation and says what the action line
// offers next.
//
// Every wait re-checks that the same text of the same conversation is still
// shown on the current page with the content visible, and that nothing
// cleared the view meanwhile; otherwise the result is dropped. Hiding the
// content clears the view.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QCoroFwd>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QtQml/qqmlregistration.h>

#include "ulvox_async/task_owner.h"
#include "ulvoxen_app/l10n/app_localizations.h"
#include "ulvoxen_app/l10n/locale_lookup.h"
#include "ulvoxen_app/translation/translation_preferences.h"
#include "ulvoxen_app/translation/translation_runtime.h"
#include "ulvoxen_app/translation/translation_transfers.h"

namespace ulvox {

class AppServices;
class AppUi;
class TranslationPackPages;

class MessageTranslationController : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("owned by its bubble")
    // "original" (the text only), "offer" (a Translate button under it) or
    // "translated" (the translated view).
    Q_PROPERTY(QString mode READ mode NOTIFY changed)
    Q_PROPERTY(bool canTranslate READ canTranslate NOTIFY changed)
    Q_PROPERTY(bool showOriginal READ showOriginal NOTIFY changed)
    Q_PROPERTY(bool showTranslation READ showTranslation NOTIFY changed)
    Q_PROPERTY(bool safety READ safety NOTIFY changed)
    Q_PROPERTY(QString translation READ translation NOTIFY changed)
    Q_PROPERTY(QString sourceLine READ sourceLine NOTIFY changed)
    Q_PROPERTY(QString possibleErrors READ possibleErrors NOTIFY changed)
    // "working", "prepare", "toggle", "failed" or "translate".
    Q_PROPERTY(QString action READ action NOTIFY changed)
    Q_PROPERTY(QString actionText READ actionText NOTIFY changed)
    Q_PROPERTY(QString failedText READ failedText NOTIFY changed)
    Q_PROPERTY(bool originalRightToLeft READ originalRightToLeft NOTIFY changed)
    Q_PROPERTY(bool translationRightToLeft READ translationRightToLeft NOTIFY changed)
    Q_PROPERTY(QString translationLocale READ translationLocale NOTIFY changed)
public:
    using Check = std::function<bool()>;
    // Opens the source choice with the offered tags and the selected one;
    // the tapped tag, or nothing when dismissed.
    using SourceChooser =
        std::function<QCoro::Task<std::optional<QString>>(QStringList offered, std::optional<QString> selected)>;
    using PackOpener = std::function<void(std::vector<TranslationPack> packs)>;

    struct Inputs {
        QString text;
        TranslationConversationKey conversation;
        std::optional<std::string> automaticSource;
        bool safety = false;
        Check mayTranslate;
    };
    struct Options {
        LocaleCode locale;
        // Whether the bubble's route is the current one; current when none.
        Check routeCurrent;
        SourceChooser chooseSource;
        // Opens the offline translation page for the missing packs; when
        // none is given, the graph's TranslationPackPages (if registered).
        PackOpener openPacks;
    };

    MessageTranslationController(AppLocalizations texts, QObject* parent = nullptr);
    ~MessageTranslationController() override;

    // Reads the runtime (when registered), the preferences and AppUi.
    void attach(AppServices& services, Options options);
    // New input: another text or conversation forgets the manual source; a
    // changed text, pair or runtime clears the translated view.
    void setInputs(Inputs inputs);

    QString mode() const;
    bool canTranslate() const;
    bool showOriginal() const { return !showTranslation() || m_inputs.safety; }
    bool showTranslation() const { return m_showing && m_translation.has_value(); }
    bool safety() const { return m_inputs.safety; }
    QString translation() const { return m_translation.value_or(QString()); }
    QString sourceLine() const;
    QString possibleErrors() const { return m_texts.translationPossibleErrors(); }
    QString action() const;
    QString actionText() const;
    QString failedText() const { return m_failed ? m_texts.translationUnavailable() : QString(); }
    bool originalRightToLeft() const;
    bool translationRightToLeft() const;
    QString translationLocale() const;

    TranslationDirection pair() const;
    std::optional<QString> manualSource() const { return m_manualSource; }
    const std::vector<TranslationPack>& missingPacks() const { return m_missing; }
    bool busy() const { return m_busy; }
    bool failed() const { return m_failed; }
    bool choosing() const { return m_choosing; }

    // The Translate button of the slot: the source choice, then a manual
    // translation.
    Q_INVOKABLE void chooseSource();
    QCoro::Task<void> runChooseSource();
    // The action line's buttons.
    Q_INVOKABLE void translate();
    Q_INVOKABLE void toggle();
    Q_INVOKABLE void prepareLanguages();
    // The packs found missing may have been installed since (the host's
    // route is current again): the action line offers Translate again.
    void forgetMissingPacks();
    QCoro::Task<void> runTranslate(bool automatic);

Q_SIGNALS:
    void changed();

private:
    struct Live {
        MessageTranslationController* owner = nullptr;
    };

    Check capture();
    std::optional<QString> source() const;
    bool offerAutomaticFlag() const;
    bool hasRoute() const;
    void clear();
    void offerAutomatic();
    void askAvailability();
    void onContentVisibility(bool visible);

    AppLocalizations m_texts;
    AppServices* m_services = nullptr;
    std::uint64_t m_servicesGeneration = 0;
    std::shared_ptr<AppUi> m_ui;
    QMetaObject::Connection m_uiConnection;
    std::shared_ptr<TranslationRuntime> m_runtime;
    std::shared_ptr<TranslationPreferences> m_preferences;
    std::shared_ptr<TranslationPackPages> m_packPages;
    Options m_options;
    Inputs m_inputs;
    std::uint64_t m_inputGeneration = 0;
    std::optional<QString> m_manualSource;
    bool m_available = false;
    bool m_choosing = false;

    std::optional<QString> m_translation;
    std::vector<TranslationPack> m_missing;
    bool m_busy = false;
    bool m_showing = false;
    bool m_failed = false;
    bool m_automaticStarted = false;
    std::uint64_t m_generation = 0;

    std::shared_ptr<Live> m_live;
    TaskOwner m_tasks;
};

}  // namespace ulvox
