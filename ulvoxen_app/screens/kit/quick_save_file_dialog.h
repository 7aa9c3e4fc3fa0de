// The save-file dialog of exports over Qt Quick Dialogs' FileDialog, in save
// mode, over the window of the asking screen. Each request creates its own
// dialog with the title, the suggested file in the folder the dialog starts
// in, a filter for the suggested name's extension beside "All files (*)",
// an accept button that reads the catalogue's save action, and takes the
// dialog's single answer. The dialog never writes the file.
//
// The suggested name comes from received files: it is reduced to one file
// name (separators and control characters replaced) before it reaches the
// dialog, so it can never point the dialog at another folder.
#pragma once

#include <optional>
#include <string>

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QUrl>

#include "ulvox_async/shared_result.h"
#include "ulvoxen_app/files/export/export_saver.h"

class QQmlEngine;
class QQuickWindow;

namespace ulvox {

class QuickSaveFileDialog final : public QObject, public SaveFileDialog {
    Q_OBJECT
public:
    // The dialogs are created by `engine` and shown over `window`; both
    // outlive this object. The starting folder is the user's documents.
    QuickSaveFileDialog(QQmlEngine& engine, QQuickWindow& window, QObject* parent = nullptr);
    // A request still open is answered as cancelled.
    ~QuickSaveFileDialog() override;

    // StateError "Save dialog already open" while another request waits;
    // StateError "Save dialog unavailable" when the dialog cannot be made;
    // StateError "Save location is not a local file" for a chosen remote URL.
    QCoro::Task<std::optional<std::string>> chooseSavePath(std::string title, std::string suggestedName) override;

    void setFolder(const QString& folder) { m_folder = folder; }
    const QString& folder() const { return m_folder; }
    // The FileDialog of the open request, else null.
    QObject* openDialog() const { return m_dialog; }

    // The suggested name as the dialog gets it: one file name, never empty.
    static QString fileNameOf(const std::string& suggestedName);
    // "<description> (*.<extension>)" for a plain extension of one to 16
    // letters and digits, then "All files (*)".
    static QStringList nameFiltersFor(const QString& fileName);

private Q_SLOTS:
    void dialogAccepted();
    void dialogRejected();

private:
    void answer(std::optional<QUrl> chosen);

    QQmlEngine& m_engine;
    QPointer<QQuickWindow> m_window;
    QString m_folder;
    QPointer<QObject> m_dialog;
    std::optional<SharedResult<std::optional<QUrl>>> m_answer;
};

}  // namespace ulvox
