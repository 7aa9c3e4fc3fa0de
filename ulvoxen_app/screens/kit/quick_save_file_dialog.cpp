/*
 * Runs one save dialog at a time as a coroutine. chooseSavePath builds the QML dialog, stores a
 * shared result in m_answer and waits on it; the accepted and rejected slots and the destructor
 * all end the wait through answer(). m_answer is set exactly while a request is open, so it serves
 * both as the guard against a second request and as the filter for late answers.
 */
#include "ulvoxen_app/screens/kit/quick_save_file_dialog.h"

#include <QCoroTask>
#include <QDir>
#include <QFileInfo>
#include <QMimeDatabase>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickWindow>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QWindow>

#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/kernel/app_ui.h"
#include "ulvoxen_app/kernel/platform/app_log.h"
#include "ulvoxen_app/l10n/app_localizations.h"
#include "ulvoxen_app/l10n/locale_resolution.h"
#include "ulvoxen_app/screens/kit/app_graph.h"

namespace ulvox {
namespace {

const QUrl& saveDialogSource() {
    static const QUrl source(QStringLiteral("qrc:/qt-project.org/imports/Ulvoxen/Kit/SaveFileDialog.qml"));
    return source;
}

QString saveDialogStartFolder() {
    auto folder = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    // The documents location can be empty or name a folder that does not exist; the home folder
    // stands in for both.
    if (folder.isEmpty() || !QFileInfo(folder).isDir()) folder = QDir::homePath();
    return folder;
}

// The texts of the graph whose engine made the dialog, else the system's.
AppLocalizations saveDialogTexts(const QObject* dialog) {
    if (AppServices* services = AppGraph::of(dialog)) return graphTexts(*services);
    return systemLocalizations();
}

}  // namespace

QuickSaveFileDialog::QuickSaveFileDialog(QQmlEngine& engine, QQuickWindow& window, QObject* parent)
    : QObject(parent), m_engine(engine), m_window(&window), m_folder(saveDialogStartFolder()) {}

QuickSaveFileDialog::~QuickSaveFileDialog() {
    // If closing makes the dialog emit rejected, that already answers the request, and the call
    // below finds m_answer empty and does nothing.
    if (m_dialog) QMetaObject::invokeMethod(m_dialog, "close");
    answer(std::nullopt);
}

QString QuickSaveFileDialog::fileNameOf(const std::string& suggestedName) {
    QString name = QString::fromStdString(suggestedName);
    // "a/b\c.txt" becomes "a_b_c.txt". A name of one or two dots passes this loop unchanged, so it
    // is replaced below along with the empty name.
    for (auto& character : name) {
        if (character == u'/' || character == u'\\' || character.category() == QChar::Other_Control) {
            character = u'_';
        }
    }
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String("..")) return QStringLiteral("export");
    return name;
}

QStringList QuickSaveFileDialog::nameFiltersFor(const QString& fileName) {
    static const QRegularExpression plainExtension(QStringLiteral("^[A-Za-z0-9]{1,16}$"));
    const QString allFiles = QStringLiteral("All files (*)");
    const auto extension = QFileInfo(fileName).suffix();
    // Only letters and digits go into the pattern, so an extension cannot bring in wildcards or
    // parentheses of its own.
    if (!plainExtension.match(extension).hasMatch()) return {allFiles};
    const auto type = QMimeDatabase().mimeTypeForFile(fileName, QMimeDatabase::MatchExtension);
    // Parentheses would end the description early in the filter's syntax.
    auto description = type.isDefault() ? QString() : type.comment();
    description.remove(u'(').remove(u')');
    // An extension without a usable description names itself: "q7", if the MIME database does not
    // know it, gives "Q7 (*.q7)".
    if (description.trimmed().isEmpty()) description = extension.toUpper();
    return {description.trimmed() + QStringLiteral(" (*.") + extension + u')', allFiles};
}

QCoro::Task<std::optional<std::string>> QuickSaveFileDialog::chooseSavePath(std::string title,
                                                                            std::string suggestedName) {
    if (m_answer) throw StateError("Save dialog already open");
    if (m_window.isNull()) throw StateError("Save dialog unavailable");
    QQmlComponent component(&m_engine, saveDialogSource());
    QPointer<QObject> dialog = component.create();
    if (dialog.isNull()) {
        qCWarning(lcPlatform) << "save dialog could not be created:" << component.errorString();
        throw StateError("Save dialog unavailable");
    }
    // C++ ownership keeps the QML engine's garbage collector from deleting the dialog while it is
    // open; the window as parent deletes it if the window goes first.
    QQmlEngine::setObjectOwnership(dialog, QQmlEngine::CppOwnership);
    dialog->setParent(m_window);
    m_dialog = dialog;

    const auto name = fileNameOf(suggestedName);
    const QDir folder(m_folder);
    dialog->setProperty("parentWindow", QVariant::fromValue(static_cast<QWindow*>(m_window.data())));
    dialog->setProperty("title", QString::fromStdString(title));
    // Qt's own form names its accept button "Open" in every mode.
    dialog->setProperty("acceptLabel", saveDialogTexts(dialog).saveFile());
    dialog->setProperty("currentFolder", QUrl::fromLocalFile(folder.absolutePath()));
    dialog->setProperty("selectedFile", QUrl::fromLocalFile(folder.absoluteFilePath(name)));
    dialog->setProperty("nameFilters", nameFiltersFor(name));
    dialog->setProperty("defaultSuffix", QFileInfo(name).suffix());
    connect(dialog, SIGNAL(accepted()), this, SLOT(dialogAccepted()));
    connect(dialog, SIGNAL(rejected()), this, SLOT(dialogRejected()));

    SharedResult<std::optional<QUrl>> answered;
    // Must be set before "open" is invoked, since answer() drops whatever comes while m_answer is
    // empty. The coroutine waits on its local copy, not on the member.
    m_answer = answered;
    QMetaObject::invokeMethod(dialog, "open");
    // Nothing of this object is touched after the wait: it may be gone.
    const std::optional<QUrl> chosen = co_await answered;
    // The local QPointer is null if the dialog was deleted meanwhile. Deferred deletion lets a
    // signal the dialog is still emitting finish first.
    if (dialog) dialog->deleteLater();
    if (!chosen) co_return std::nullopt;
    if (!chosen->isLocalFile()) throw StateError("Save location is not a local file");
    std::optional<std::string> path(chosen->toLocalFile().toStdString());
    co_return path;
}

void QuickSaveFileDialog::dialogAccepted() {
    if (m_dialog.isNull()) return;
    const auto chosen = m_dialog->property("selectedFile").toUrl();
    // Acceptance without a file counts as a cancellation.
    answer(chosen.isEmpty() ? std::nullopt : std::optional<QUrl>(chosen));
}

void QuickSaveFileDialog::dialogRejected() { answer(std::nullopt); }

// The first answer wins. The request is moved out, m_answer cleared and the dialog disconnected
// before complete() is called, so code that resumes there may start a new request or destroy this
// object; no member may be touched after that call.
void QuickSaveFileDialog::answer(std::optional<QUrl> chosen) {
    if (!m_answer) return;
    auto answered = std::move(*m_answer);
    m_answer.reset();
    if (m_dialog) m_dialog->disconnect(this);
    m_dialog = nullptr;
    answered.complete(std::move(chosen));
}

}  // namespace ulvox
