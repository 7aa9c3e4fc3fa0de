// QuickPicturePicker: one picture from the files, through Qt Quick Dialogs'
// FileDialog in open mode over the window of the screen that asks. One
// request at a time; a cancelled dialog, a remote location or a screen that
// has no window answers nothing. This build has no camera, so only the
// files are offered.
#pragma once

#include <optional>

#include <QCoroFwd>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>

#include "ulvox_async/shared_result.h"

namespace ulvox {

class QuickPicturePicker final : public QObject {
    Q_OBJECT
public:
    explicit QuickPicturePicker(QObject* parent = nullptr);
    ~QuickPicturePicker() override;

    // The path of the picture chosen over the window of `view` (an item of
    // a QML engine). StateError "File picker already open" while one runs.
    QCoro::Task<std::optional<QString>> pick(QPointer<QObject> view);

    // The dialog of the open request, else null.
    QObject* openDialog() const { return m_dialog; }

private Q_SLOTS:
    void dialogAccepted();
    void dialogRejected();

private:
    void answer(std::optional<QUrl> chosen);

    QPointer<QObject> m_dialog;
    std::optional<SharedResult<std::optional<QUrl>>> m_answer;
};

}  // namespace ulvox
