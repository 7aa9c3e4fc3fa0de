// The translation views around a message's translation:
//  - TranslationSourceChoicesModel: the languages a text can be translated
//    from, filtered by a search over their names;
//  - ConversationTranslationSheetController: the sheet that sets (or
//    switches off) a conversation's automatic source language, with a
//    single-flight save that drops its answer once the sheet is gone;
//  - TranslationTransferCardController: a language pack travelling as a
//    message: install a received one, or send one that a contact asked for.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QAbstractListModel>
#include <QCoroFwd>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include "ulvox_async/task_owner.h"
#include "ulvoxen_app/l10n/app_localizations.h"
#include "ulvoxen_app/l10n/locale_lookup.h"
#include "ulvoxen_app/model/message.h"
#include "ulvoxen_app/translation/translation_preferences.h"
#include "ulvoxen_app/translation/translation_runtime.h"
#include "ulvoxen_app/translation/translation_transfers.h"

namespace ulvox {

class AppServices;
class AppUi;

class TranslationSourceChoicesModel : public QAbstractListModel {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by its sheet")
    Q_PROPERTY(QString query READ query WRITE setQuery NOTIFY queryChanged)
public:
    enum Role { TagRole = Qt::UserRole + 1, NameRole, SelectedRole };

    explicit TranslationSourceChoicesModel(QObject* parent = nullptr);

    void setChoices(QStringList offered, std::optional<QString> selected, LocaleCode locale);
    QString query() const { return m_query; }
    void setQuery(const QString& text);
    QStringList listedTags() const { return m_listed; }

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

Q_SIGNALS:
    void queryChanged();

private:
    void refilter();

    QStringList m_offered;
    QStringList m_listed;
    std::optional<QString> m_selected;
    LocaleCode m_locale;
    QString m_query;
};

class ConversationTranslationSheetController : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by showConversationTranslation")
    Q_PROPERTY(bool showSwitch READ showSwitch CONSTANT)
    Q_PROPERTY(bool saving READ saving NOTIFY changed)
    Q_PROPERTY(QString errorText READ errorText NOTIFY changed)
    Q_PROPERTY(bool availabilityKnown READ availabilityKnown NOTIFY changed)
    Q_PROPERTY(bool showChoices READ showChoices NOTIFY changed)
    Q_PROPERTY(QString unavailableText READ unavailableText NOTIFY changed)
    Q_PROPERTY(QObject* choices READ choices CONSTANT)
    Q_PROPERTY(QVariantMap texts READ texts CONSTANT)
public:
    using Check = std::function<bool()>;

    struct Inputs {
        TranslationConversationKey conversation;
        std::optional<std::string> automaticSource;
        LocaleCode locale;
        // Whether the sheet is shown and its route current.
        Check sheetCurrent;
    };

    // Reads TranslationRuntime and TranslationPreferences (both must be
    // registered: StateError otherwise) and AppUi, asks the engine and reads
    // the conversation's last manual source.
    ConversationTranslationSheetController(AppServices& services, Inputs inputs, AppLocalizations texts,
                                           QObject* parent = nullptr);
    ~ConversationTranslationSheetController() override;

    bool showSwitch() const { return m_inputs.automaticSource.has_value(); }
    bool saving() const { return m_saving; }
    bool failed() const { return m_failed; }
    QString errorText() const { return m_failed ? m_texts.error_generic() : QString(); }
    bool availabilityKnown() const { return m_availability.has_value(); }
    bool showChoices() const;
    QString unavailableText() const;
    QObject* choices() { return &m_choices; }
    TranslationSourceChoicesModel& choiceModel() { return m_choices; }
    QStringList offered() const { return m_offered; }
    std::optional<QString> selected() const { return m_selected; }
    QVariantMap texts() const;
    // The record the sheet closed with: {"source": tag or ""}; nothing
    // while it is open or when it was dismissed.
    std::optional<QVariantMap> result() const { return m_result; }

    // A tapped row (a tag) or the switch turned off (an empty tag).
    Q_INVOKABLE void save(const QString& tag);
    QCoro::Task<void> runSave(std::optional<QString> source);

Q_SIGNALS:
    void changed();
    // The sheet closes with its result.
    void closeRequested(const QVariantMap& result);

private:
    struct Live {
        ConversationTranslationSheetController* owner = nullptr;
    };

    AppLocalizations m_texts;
    Inputs m_inputs;
    std::shared_ptr<TranslationRuntime> m_runtime;
    std::shared_ptr<TranslationPreferences> m_preferences;
    std::shared_ptr<AppUi> m_ui;
    QStringList m_offered;
    std::optional<QString> m_selected;
    std::optional<bool> m_availability;
    bool m_saving = false;
    bool m_failed = false;
    std::optional<QVariantMap> m_result;
    TranslationSourceChoicesModel m_choices;
    std::shared_ptr<Live> m_live;
    TaskOwner m_tasks;
};

inline constexpr const char* kConversationTranslationPopupUrl =
    "qrc:/qt-project.org/imports/Ulvoxen/Bubbles/ConversationTranslationPopup.qml";

// Opens the conversation's translation sheet as a bottom sheet over the
// current screen: the record it closed with ({"source": tag, or "" when
// switched off}), nothing when dismissed or when no screen is mounted.
// StateError when the translation runtime or preferences are not registered.
QCoro::Task<std::optional<QVariantMap>> showConversationTranslation(AppServices& services,
                                                                    TranslationConversationKey conversation,
                                                                    std::optional<std::string> automaticSource);

// The stored automatic source of a conversation; nothing without the
// preferences service or when reading fails.
QCoro::Task<std::optional<std::string>> readConversationTranslation(AppServices& services,
                                                                    TranslationConversationKey conversation);

class TranslationTransferCardController : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("owned by its bubble")
    Q_PROPERTY(bool visible READ visible NOTIFY changed)
    Q_PROPERTY(QString pairLine READ pairLine NOTIFY changed)
    Q_PROPERTY(QString sizeText READ sizeText NOTIFY changed)
    Q_PROPERTY(QString errorText READ errorText NOTIFY changed)
    Q_PROPERTY(bool busy READ busy NOTIFY changed)
    Q_PROPERTY(bool done READ done NOTIFY changed)
    Q_PROPERTY(QString doneText READ doneText NOTIFY changed)
    Q_PROPERTY(QString buttonText READ buttonText NOTIFY changed)
public:
    using Check = std::function<bool()>;

    struct Inputs {
        Message message;
        TranslationPack pack;
        // True: send the pack to the contact who asked; false: install it.
        bool share = false;
        LocaleCode locale;
        Check routeCurrent;
    };

    TranslationTransferCardController(AppServices& services, Inputs inputs, AppLocalizations texts,
                                      QObject* parent = nullptr);
    ~TranslationTransferCardController() override;

    bool visible() const;
    QString pairLine() const;
    QString sizeText() const;
    QString errorText() const { return m_error.value_or(QString()); }
    bool busy() const { return m_busy; }
    bool done() const { return m_done || (!m_inputs.share && m_installed); }
    QString doneText() const;
    QString buttonText() const;

    Q_INVOKABLE void act();
    QCoro::Task<void> runAct();
    const Message& message() const { return m_inputs.message; }
    const TranslationPack& pack() const { return m_inputs.pack; }

Q_SIGNALS:
    void changed();

private:
    struct Live {
        TranslationTransferCardController* owner = nullptr;
    };

    AppLocalizations m_texts;
    AppServices* m_services;
    Inputs m_inputs;
    std::shared_ptr<TranslationTransfers> m_transfers;
    std::shared_ptr<AppUi> m_ui;
    bool m_installed = false;
    bool m_busy = false;
    bool m_done = false;
    std::optional<QString> m_error;
    std::shared_ptr<Live> m_live;
    TaskOwner m_tasks;
};

}  // namespace ulvox
