// ResetDialogController: the local-data reset confirmation's state. It runs
// its reset action once at a time; while the action runs the dialog cannot
// be closed, and a failure shows "storageUnavailableBody" inside it until the
// next attempt. Its owner gives the texts and the action.
#pragma once

#include <functional>

#include <QCoroFwd>
#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include "ulvox_async/task_owner.h"

namespace ulvox {

class ResetDialogController : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Created with its texts and action.")
    Q_PROPERTY(QString title READ title NOTIFY changed)
    Q_PROPERTY(QString semanticLabel READ semanticLabel NOTIFY changed)
    Q_PROPERTY(QString explanation READ explanation NOTIFY changed)
    Q_PROPERTY(QString actionText READ actionText NOTIFY changed)
    Q_PROPERTY(QString cancelText READ cancelText NOTIFY changed)
    Q_PROPERTY(bool busy READ busy NOTIFY changed)
    Q_PROPERTY(QString errorText READ errorText NOTIFY changed)
public:
    struct Texts {
        QString title;          // may be empty
        QString semanticLabel;  // may be empty
        QString explanation;
        QString action;
        QString cancel;
        QString failure;        // storageUnavailableBody
    };
    using Action = std::function<QCoro::Task<void>()>;

    ResetDialogController(Texts texts, Action action, QObject* parent = nullptr);
    // Configured later by a subclass that reads its graph.
    explicit ResetDialogController(QObject* parent = nullptr);
    ~ResetDialogController() override;

    QString title() const { return m_texts.title; }
    // The semantic label, else the title, else the action label.
    QString semanticLabel() const;
    QString explanation() const { return m_texts.explanation; }
    QString actionText() const { return m_texts.action; }
    QString cancelText() const { return m_texts.cancel; }
    bool busy() const { return m_busy; }
    QString errorText() const { return m_error; }

    Q_INVOKABLE void reset();

Q_SIGNALS:
    void changed();

protected:
    void configure(Texts texts, Action action);

private:
    Texts m_texts;
    Action m_action;
    bool m_busy = false;
    QString m_error;
    TaskOwner m_tasks;
};

}  // namespace ulvox
