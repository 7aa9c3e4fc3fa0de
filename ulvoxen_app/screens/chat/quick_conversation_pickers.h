// QuickConversationPickers: the picture and file pickers of a conversation
// over Qt Quick Dialogs' FileDialog, in open mode, over the window of the
// conversation screen that is shown (it hands its window over when it
// starts). One request at a time; a picture comes from the files as this
// build has no camera (a camera request answers nothing). It also answers
// whether the transport reaches a contact over a secure transport.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <QObject>
#include <QPointer>
#include <QStandardPaths>
#include <QString>
#include <QStringList>
#include <QUrl>

#include "ulvox_async/shared_result.h"
#include "ulvoxen_app/screens/messages/conversation_ports.h"

class QQmlEngine;
class QQuickWindow;

namespace ulvox {

class QuickConversationPickers final : public QObject, public ConversationPickers {
    Q_OBJECT
public:
    explicit QuickConversationPickers(std::function<bool(const std::string&)> secureTransport, QObject* parent = nullptr);
    ~QuickConversationPickers() override;

    // The engine and window the dialogs are made in; a screen that goes
    // takes them with it.
    void setWindow(QQmlEngine* engine, QQuickWindow* window) override;

    QCoro::Task<std::optional<PickedConversationFile>> pickImage(ConversationImageSource source) override;
    QCoro::Task<std::vector<PickedConversationFile>> pickFiles() override;
    bool usesSecureTransport(const std::string& deviceId) const override;

    // The FileDialog of the open request, else null.
    QObject* openDialog() const { return m_dialog; }

private Q_SLOTS:
    void dialogAccepted();
    void dialogRejected();

private:
    QCoro::Task<std::optional<std::string>> pick(QStringList nameFilters, QStandardPaths::StandardLocation start);
    void answer(std::optional<QUrl> chosen);

    std::function<bool(const std::string&)> m_secureTransport;
    QPointer<QQmlEngine> m_engine;
    QPointer<QQuickWindow> m_window;
    QPointer<QObject> m_dialog;
    std::optional<SharedResult<std::optional<QUrl>>> m_answer;
};

}  // namespace ulvox
