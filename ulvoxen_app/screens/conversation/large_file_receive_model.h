// LargeFileReceiveModel: the "Receive file" button under a large incoming
// file. Busy from the press until the consent flow ends, so a second press
// never opens a second dialog; once the file is accepted the messaging marks
// it and the progress indicator takes the button's place.
#pragma once

#include <memory>

#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include "ulvox_async/task_owner.h"
#include "ulvoxen_app/screens/conversation/attachment_notices.h"

namespace ulvox {

class AppUi;

class LargeFileReceiveModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString label READ label NOTIFY changed)
    Q_PROPERTY(bool busy READ busy NOTIFY changed)
public:
    explicit LargeFileReceiveModel(QObject* parent = nullptr);
    ~LargeFileReceiveModel() override;

    void bind(std::shared_ptr<AppUi> ui, LargeFileReceivePorts ports, LargeFileOffer offer);
    QString label() const { return m_label; }
    bool busy() const { return m_busy; }
    Q_INVOKABLE void press();

Q_SIGNALS:
    void changed();

private:
    std::shared_ptr<AppUi> m_ui;
    LargeFileReceivePorts m_ports;
    LargeFileOffer m_offer;
    QString m_label;
    bool m_busy = false;
    std::shared_ptr<const int> m_alive;
    TaskOwner m_tasks;
};

}  // namespace ulvox
