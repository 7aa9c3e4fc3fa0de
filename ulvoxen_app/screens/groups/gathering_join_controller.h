// The screen that joins a gathering: the invitation field, reading the
// code from a picture, and the join itself. A text counts only as the exact
// code a host writes, and, on a screen opened for one group, only as that
// group's code; while contact access is restricted an open gathering's code
// is read but cannot be joined. A join or a picture read runs once at a
// time and disables the inputs; a picture only fills the field, joining is
// the user's. The join's participation never outlives the attempt: it is
// closed after success, after failure and when the screen goes.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QtQml/qqmlregistration.h>
#include <QCoroFwd>
#include <QObject>
#include <QString>
#include <QVariantMap>

#include "ulvox_async/shared_result.h"
#include "ulvox_async/task_owner.h"
#include "ulvox_protocol/groups/gathering_qr.h"
#include "ulvoxen_app/l10n/app_localizations.h"

namespace ulvox {

class QrDecodeJob;

inline constexpr const char* kGatheringJoinPageUrl =
    "qrc:/qt-project.org/imports/Ulvoxen/Groups/GatheringJoinPage.qml";

// The top bar of the gathering forms is 72 high once a 20-point text is
// drawn larger than 40 points; 0 keeps the toolkit's height.
int gatheringFormBarHeight(double textScale);

enum class GatheringPictureSource { camera, gallery };

// One join under way: the group it joins (its identifier), and leaving it,
// which ends its exchange.
struct GatheringJoinAttempt {
    std::function<QCoro::Task<std::string>()> joined;
    std::function<SharedResult<void>()> close;
};

struct GatheringJoinPorts {
    using Check = std::function<bool()>;
    std::function<bool()> restricted;
    // Holds while the screen's route is current and the same registry is in
    // place, with `visible` also while the visible-content guard holds;
    // once false, it stays false.
    std::function<Check(bool visible)> capture;
    // Starts the join with the host of the code; throws when it cannot.
    std::function<GatheringJoinAttempt(GatheringQr code, Check current)> join;
    // One picture as a file operation: its path, or none when cancelled.
    std::function<QCoro::Task<std::optional<QString>>(GatheringPictureSource source)> pick;
    std::function<std::shared_ptr<QrDecodeJob>(QString path)> scan;
    bool camera = false;
    bool gallery = false;
    std::function<void()> selectionClick;
    // Closes the screen with the joined group's identifier as its result.
    std::function<void(std::string groupId)> finish;
};

class GatheringJoinController : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made in C++ with its ports")
    Q_PROPERTY(QString input READ input NOTIFY changed)
    Q_PROPERTY(bool busy READ busy NOTIFY changed)
    Q_PROPERTY(bool restricted READ restricted NOTIFY changed)
    Q_PROPERTY(bool pending READ pending NOTIFY changed)
    Q_PROPERTY(QString notice READ notice NOTIFY changed)
    Q_PROPERTY(bool joinEnabled READ joinEnabled NOTIFY changed)
    Q_PROPERTY(bool readsCamera READ readsCamera CONSTANT)
    Q_PROPERTY(bool readsGallery READ readsGallery CONSTANT)
    Q_PROPERTY(QVariantMap texts READ texts CONSTANT)
public:
    GatheringJoinController(std::optional<std::string> group, GatheringJoinPorts ports, AppLocalizations texts,
                            QObject* parent = nullptr);
    // Closes a participation and cancels a scan still held, each failure
    // logged.
    ~GatheringJoinController() override;

    QString input() const { return m_input; }
    bool busy() const { return m_busy; }
    bool invalid() const { return m_invalid; }
    bool retryNear() const { return m_retryNear; }
    bool restricted() const { return m_ports.restricted && m_ports.restricted(); }
    bool pending() const { return m_participation != nullptr; }
    // The invalid-invitation line, else the move-closer line, else empty.
    QString notice() const;
    bool joinEnabled() const;
    bool readsCamera() const { return readsPictures() && m_ports.camera; }
    bool readsGallery() const { return readsPictures() && m_ports.gallery; }
    QVariantMap texts() const;
    // The code the input holds for this screen, or none.
    std::optional<GatheringQr> code() const;

    Q_INVOKABLE void setInput(const QString& text);
    Q_INVOKABLE void join();
    Q_INVOKABLE void pickCamera() { pick(GatheringPictureSource::camera); }
    Q_INVOKABLE void pickGallery() { pick(GatheringPictureSource::gallery); }
    void pick(GatheringPictureSource source);
    Q_INVOKABLE int barHeight(double textScale) const { return gatheringFormBarHeight(textScale); }
    // The restriction changed.
    Q_INVOKABLE void refresh() { Q_EMIT changed(); }

Q_SIGNALS:
    void changed();

private:
    bool readsPictures() const { return m_ports.pick && m_ports.scan; }
    QCoro::Task<void> joinSteps(GatheringQr code);
    QCoro::Task<void> pickSteps(GatheringPictureSource source);

    std::optional<std::string> m_group;
    GatheringJoinPorts m_ports;
    AppLocalizations m_texts;
    QString m_input;
    std::shared_ptr<GatheringJoinAttempt> m_participation;
    std::shared_ptr<QrDecodeJob> m_scan;
    bool m_busy = false;
    bool m_invalid = false;
    bool m_retryNear = false;
    std::shared_ptr<const int> m_alive = std::make_shared<const int>(0);
    TaskOwner m_tasks;
};

}  // namespace ulvox
