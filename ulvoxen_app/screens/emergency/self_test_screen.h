// The connection self-test screen: the local checks of this device, then a
// real exchange with a second phone that has the same screen open (directly
// over each medium, then optionally through a third phone). What the screen
// shows is one ordered list of rows built from the controller's and the
// run's state (selfTestRows, one function, tested as a table); the screen
// controller turns taps into the controller's and the run's calls and keeps
// the one flag of its own, whether the application is in the foreground.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <vector>

#include <QAbstractListModel>
#include <QObject>
#include <QString>
#include <QVariantList>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include "ulvox_protocol/mesh_self_test_policy.h"
#include "ulvox_transport/mesh/mesh_self_test_session.h"
#include "ulvoxen_app/diagnostics/self_test_controller.h"
#include "ulvoxen_app/kernel/app_lifecycle_binding.h"
#include "ulvoxen_app/l10n/app_localizations.h"

namespace ulvox {

// Everything the rows depend on, read at one moment.
struct SelfTestScreenState {
    std::optional<SelfTestLocalChecks> checks;
    bool checking = false;
    bool correcting = false;
    bool failed = false;
    std::map<SelfTestMedium, SelfTestResult> direct;
    bool started = false;
    bool peerSeen = false;
    bool timedOut = false;
    bool roundsStopped = false;
    bool relayMode = false;
    std::optional<SelfTestResult> relayResult;
    bool stillDirect = false;
    bool sessionFailed = false;
    bool expired = false;
    bool contactsRestricted = false;
    bool translationAvailable = false;
};

// The kinds of row: "heading", "progress", "text", "small", "line" (a check
// with its icon, label and text), "success" (large, announced), "button"
// (with its variant "filled", "outlined" or "text"), "divider".
struct SelfTestRow {
    QString kind;
    // The identifier tests and the accessibility tree find; a button's
    // action.
    QString key;
    QString label;
    QString text;
    bool ok = false;
    QString variant;
    bool enabled = true;
    bool operator==(const SelfTestRow&) const = default;
};

// "It works · Response in 0.4 s", the number in the locale with one decimal.
QString selfTestPassedText(const SelfTestResult& result, const AppLocalizations& texts);

std::vector<SelfTestRow> selfTestRows(const SelfTestScreenState& state, const AppLocalizations& texts);

// What the screen needs beyond the controller: the contact policy, the
// connection panel and the offline translation screen.
class SelfTestScreenHost {
public:
    virtual ~SelfTestScreenHost() = default;
    virtual bool contactsRestricted() const = 0;
    virtual bool translationAvailable() const = 0;
    virtual void openConnectionOptions() = 0;
    virtual void openTranslation() = 0;
};

// Whether this device may answer or send test probes: the screen is shown,
// the application is in the foreground and the screen's route is on top.
// Shared between the run (which asks it at every round) and the screen.
struct SelfTestVisibility {
    bool mounted = true;
    bool lifecycleVisible = true;
    std::function<bool()> focus;
    std::function<bool()> onTop;
    bool allowed() const;
};

// The rows as a list model that changes in place: while the same rows stand
// (the same keys in the same order) only the rows that changed are told,
// so a button keeps its item (and a screen reader its place) while the run
// ticks; another set of rows resets the list.
class SelfTestRowModel : public QAbstractListModel {
    Q_OBJECT
public:
    enum Role { kind = Qt::UserRole + 1, key, label, text, ok, variant, enabled };
    using QAbstractListModel::QAbstractListModel;
    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;
    void setRows(std::vector<SelfTestRow> rows);
    const std::vector<SelfTestRow>& rows() const { return m_rows; }

private:
    std::vector<SelfTestRow> m_rows;
};

class SelfTestScreenController : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by showSelfTest")
    Q_PROPERTY(QVariantMap texts READ texts CONSTANT)
    // {kind, key, label, text, ok, variant, enabled} in order.
    Q_PROPERTY(QVariantList rows READ rows NOTIFY changed)
    // The same rows as a model the page's list keeps its items over.
    Q_PROPERTY(QObject* rowModel READ rowModel CONSTANT)
public:
    // `session` is the run the controller owns; the screen drives its
    // relay test.
    SelfTestScreenController(std::unique_ptr<SelfTestController> controller, MeshSelfTestSession& session,
                             std::shared_ptr<SelfTestVisibility> visibility, std::shared_ptr<SelfTestScreenHost> host,
                             AppLocalizations texts, QObject* parent = nullptr);
    ~SelfTestScreenController() override;

    QVariantMap texts() const { return m_textMap; }
    QVariantList rows() const;
    QObject* rowModel() { return &m_model; }
    SelfTestScreenState state() const;
    const SelfTestController& controller() const { return *m_controller; }

    // A tap on the button of that key; a disabled or absent one does nothing.
    Q_INVOKABLE void act(const QString& key);
    // The first frame was drawn: the local checks are taken.
    Q_INVOKABLE void shown();
    // Resumed: the screen is visible again and the checks are taken again;
    // any other state hides it from the run.
    void setLifecycle(AppLifecycleState state);
    // The screen closed: the controller is disposed, which closes the run.
    void close();

Q_SIGNALS:
    void changed();
    void closeRequested();

private:
    std::unique_ptr<SelfTestController> m_controller;
    MeshSelfTestSession& m_session;
    std::shared_ptr<SelfTestVisibility> m_visibility;
    std::shared_ptr<SelfTestScreenHost> m_host;
    AppLocalizations m_texts;
    QVariantMap m_textMap;
    SelfTestRowModel m_model;
    TaskOwner m_tasks;
};

}  // namespace ulvox
