// The offline translation page and the sheet of one language pack.
//  - OfflineTranslationController: the page. It asks once whether the
//    engine can run, lists the packs (the ones a message needs in their
//    order, else the catalogue's, those into the interface language first,
//    then those out of it, then by their labels) with whether each is
//    installed, and says so when no pack translates into the interface
//    language. A closed sheet makes its row ask again.
//  - LanguagePackSheetController: downloads, deletes, shares or asks for
//    one pack, one operation at a time; an operation's answer counts only
//    while the sheet is shown, on top, and the application's content stayed
//    visible since it started.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QAbstractListModel>
#include <QCoroFwd>
#include <QObject>
#include <QString>
#include <QVariantList>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include "ulvox_async/cancellation.h"
#include "ulvox_async/task_owner.h"
#include "ulvoxen_app/l10n/app_localizations.h"
#include "ulvoxen_app/l10n/locale_lookup.h"
#include "ulvoxen_app/model/device.h"
#include "ulvoxen_app/translation/translation_preferences.h"
#include "ulvoxen_app/translation/translation_runtime.h"
#include "ulvoxen_app/translation/translation_transfers.h"

namespace ulvox {

class AppServices;

// "<source name> → <target name>" in the interface language.
QString translationPackLabel(const TranslationPack& pack, const LocaleCode& locale);

// The packs in the order the page lists them.
std::vector<TranslationPack> orderedTranslationPacks(const TranslationCatalogue& catalogue,
                                                     const std::optional<std::vector<TranslationPack>>& forMessage,
                                                     const LocaleCode& locale);

class LanguagePackSheetController : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by its page")
    Q_PROPERTY(QString title READ title CONSTANT)
    Q_PROPERTY(QString sizeText READ sizeText CONSTANT)
    Q_PROPERTY(QString errorText READ errorText NOTIFY changed)
    Q_PROPERTY(bool busy READ busy NOTIFY changed)
    Q_PROPERTY(bool needsWifi READ needsWifi NOTIFY changed)
    Q_PROPERTY(bool installed READ installed NOTIFY changed)
    Q_PROPERTY(bool fits READ fits CONSTANT)
    Q_PROPERTY(QVariantMap texts READ texts CONSTANT)
public:
    using Check = std::function<bool()>;

    struct Inputs {
        TranslationPack pack;
        bool installed = false;
        LocaleCode locale;
        std::shared_ptr<TranslationRuntime> runtime;
        std::shared_ptr<TranslationTransfers> transfers;
        // The known devices, in the devices controller's order.
        std::function<std::vector<Device>()> knownDevices;
        // The sheet's route is the topmost one.
        Check sheetCurrent;
        // The application's visibility guard, captured at each operation.
        std::function<Check()> captureVisibleContent;
        // The list of eligible devices; the chosen one, none when dismissed.
        std::function<QCoro::Task<std::optional<Device>>(std::vector<Device> devices)> chooseDevice;
    };

    LanguagePackSheetController(Inputs inputs, AppLocalizations texts, QObject* parent = nullptr);
    ~LanguagePackSheetController() override;

    QString title() const { return translationPackLabel(m_inputs.pack, m_inputs.locale); }
    QString sizeText() const;
    QString errorText() const { return m_error.value_or(QString()); }
    bool busy() const { return m_busy; }
    bool needsWifi() const { return m_needsWifi; }
    bool installed() const { return m_installed; }
    bool fits() const { return TranslationTransfers::fitsAttachmentLimit(m_inputs.pack); }
    QVariantMap texts() const;
    const TranslationPack& pack() const { return m_inputs.pack; }

    // "Download" and "Use mobile data".
    Q_INVOKABLE void download();
    Q_INVOKABLE void remove();
    Q_INVOKABLE void cancelWifi();
    // "Share with someone nearby" and "Ask someone nearby".
    Q_INVOKABLE void askOrShare();

    QCoro::Task<void> runDownload();
    QCoro::Task<void> runRemove();
    QCoro::Task<void> runFriend();

Q_SIGNALS:
    void changed();
    // The pack went to (or was asked of) a device: the sheet closes.
    void closeRequested();

private:
    struct Live {
        LanguagePackSheetController* owner = nullptr;
    };
    Check capture() const;
    // The operation under the busy flag, with its failures shown while
    // `current`; true when it succeeded and `current` still holds.
    QCoro::Task<bool> run(Check current, std::function<QCoro::Task<void>()> operation);

    Inputs m_inputs;
    AppLocalizations m_texts;
    bool m_installed = false;
    bool m_busy = false;
    bool m_needsWifi = false;
    std::optional<QString> m_error;
    std::shared_ptr<Live> m_live;
    TaskOwner m_tasks;
};

// The rows of the page: the note (a row without a pack) and one per pack.
class TranslationPackListModel : public QAbstractListModel {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by its page")
public:
    enum Role { KeyRole = Qt::UserRole + 1, TitleRole, SubtitleRole, InstalledRole, TappableRole, NoteRole };
    struct Row {
        QString key;
        QString title;
        QString subtitle;
        bool installed = false;
        bool tappable = false;
        bool note = false;
        bool operator==(const Row&) const = default;
    };

    explicit TranslationPackListModel(QObject* parent = nullptr) : QAbstractListModel(parent) {}
    void reset(std::vector<Row> rows);
    void update(int row, Row value);
    const std::vector<Row>& rows() const { return m_rows; }

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

private:
    std::vector<Row> m_rows;
};

class OfflineTranslationController : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by showOfflineTranslation")
    Q_PROPERTY(QString title READ title CONSTANT)
    Q_PROPERTY(bool availabilityKnown READ availabilityKnown NOTIFY changed)
    Q_PROPERTY(bool available READ available NOTIFY changed)
    Q_PROPERTY(QString unavailableText READ unavailableText CONSTANT)
    Q_PROPERTY(QObject* packs READ packs CONSTANT)
public:
    struct Inputs {
        std::shared_ptr<TranslationRuntime> runtime;
        std::optional<std::vector<TranslationPack>> forMessage;
        LocaleCode locale;
        // Shows the pack's sheet and completes when it closed, or when the
        // token (the page's) is cancelled.
        std::function<QCoro::Task<void>(TranslationPack pack, bool installed, CancellationToken page)> openSheet;
    };

    OfflineTranslationController(Inputs inputs, AppLocalizations texts, QObject* parent = nullptr);
    ~OfflineTranslationController() override;

    QString title() const { return m_texts.offlineTranslation(); }
    bool availabilityKnown() const { return m_available.has_value(); }
    bool available() const { return m_available.value_or(false); }
    QString unavailableText() const { return m_texts.translationUnavailable(); }
    QObject* packs() { return &m_rows; }
    TranslationPackListModel& rows() { return m_rows; }

    // Asks the engine once.
    void start();
    // A tapped row, by its pack's id.
    Q_INVOKABLE void open(const QString& id);

Q_SIGNALS:
    void changed();

private:
    QCoro::Task<void> availabilitySteps();
    QCoro::Task<void> sheetSteps(TranslationPack pack, bool installed);
    void rebuild();
    TranslationPackListModel::Row packRow(const TranslationPack& pack);

    Inputs m_inputs;
    AppLocalizations m_texts;
    std::optional<bool> m_available;
    std::vector<TranslationPack> m_listed;
    TranslationPackListModel m_rows;
    // The installed answers, one per listed pack; a closed sheet drops its own.
    std::map<std::string, bool> m_installedChecks;
    std::shared_ptr<const int> m_alive = std::make_shared<const int>(0);
    TaskOwner m_tasks;
};

inline constexpr const char* kOfflineTranslationPageUrl =
    "qrc:/qt-project.org/imports/Ulvoxen/SettingsTab/OfflineTranslationPage.qml";
inline constexpr const char* kLanguagePackSheetUrl =
    "qrc:/qt-project.org/imports/Ulvoxen/SettingsTab/LanguagePackSheet.qml";
inline constexpr const char* kLanguagePackDevicesSheetUrl =
    "qrc:/qt-project.org/imports/Ulvoxen/SettingsTab/LanguagePackDevicesSheet.qml";

// Pushes the page over the current screen and completes when it closed;
// at once when translation or a screen is missing.
QCoro::Task<void> showOfflineTranslation(AppServices& services,
                                         std::optional<std::vector<TranslationPack>> forMessage = std::nullopt);

// Registers what a message's "Prepare languages" opens (the bubbles'
// TranslationPackPages): this page for the packs it lacks, started on the
// root navigator. Nothing when the graph holds one already.
void registerOfflineTranslationPages(AppServices& services);

}  // namespace ulvox
