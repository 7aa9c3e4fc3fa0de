/*
 * Drives the form that creates a private room or joins one by its link, which may also be read
 * from a picture. press() and scanImage() go through action(), which lets one piece of work run at
 * a time, and runAction() turns an exception that reaches it into the failed state. Joining takes
 * two presses: the first opens the link into m_preview, the second submits that preview, and an
 * edit drops it. After an await the steps test m_alive, and mostly the captured check, before they
 * touch the controller again, because the page may have closed meanwhile.
 */
#include "ulvoxen_app/screens/rooms/private_room_entry_controller.h"

#include <exception>
#include <utility>

#include <QCoreApplication>
#include <QCoroTask>
#include <QDebug>

#include "ulvox_async/async_log.h"
#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/utils/qr/portable_qr.h"

namespace ulvox {

PrivateRoomEntryController::PrivateRoomEntryController(std::shared_ptr<PrivateRoomService> service, bool join,
                                                       PrivateRoomScreenPorts ports, AppLocalizations texts,
                                                       QObject* parent)
    : QObject(parent),
      m_service(std::move(service)),
      m_join(join),
      m_ports(std::move(ports)),
      m_texts(std::move(texts)) {
    // The service's availability decides the button.
    connect(m_service.get(), &PrivateRoomService::availabilityChanges, this, &PrivateRoomEntryController::changed);
}

PrivateRoomEntryController::~PrivateRoomEntryController() {
    // Expires the token first, so that steps resumed by the cancelling below, or later, find the
    // controller gone and leave its members alone.
    m_alive.reset();
    if (std::shared_ptr<QrDecodeJob> scan = std::move(m_scan)) {
        // Nothing waits for it: its worker ends on its own once told.
        auto cancelling = [](std::shared_ptr<QrDecodeJob> job) -> QCoro::Task<void> {
            try {
                auto stopping = job->cancel();
                co_await stopping;
            } catch (...) {
                qDebug() << "Room picture scan cancel failed:" << describeException(std::current_exception()).c_str();
            }
        };
        cancelling(std::move(scan));
    }
}

QString PrivateRoomEntryController::title() const { return m_join ? m_texts.roomJoin() : m_texts.roomCreate(); }

QString PrivateRoomEntryController::fieldLabel() const { return m_join ? m_texts.roomLink() : m_texts.roomName(); }

QString PrivateRoomEntryController::previewName() const {
    return m_preview ? QString::fromStdString(m_preview->roomName) : QString();
}

// Only an invalid link is shown at the field. Other failures set m_failed and leave this empty.
QString PrivateRoomEntryController::fieldError() const { return m_linkInvalid ? m_texts.roomLinkInvalid() : QString(); }

// When joining, the label follows the two presses: review while there is no preview, join once
// there is one.
QString PrivateRoomEntryController::buttonLabel() const {
    if (!m_join) return m_texts.roomCreate();
    return m_preview ? m_texts.connectionJoin() : m_texts.roomReview();
}

// Also the guard of press(), so a press that arrives while work runs or the service is away does
// nothing.
bool PrivateRoomEntryController::buttonEnabled() const {
    return !m_busy && !m_text.trimmed().isEmpty() && m_service->available();
}

QVariantMap PrivateRoomEntryController::texts() const {
    return {{QStringLiteral("camera"), m_texts.cameraAction()},
            {QStringLiteral("gallery"), m_texts.galleryAction()},
            {QStringLiteral("error"), m_texts.error_generic()},
            {QStringLiteral("back"), QCoreApplication::translate("QPlatformTheme", "Back")}};
}

// The preview belongs to the text it was opened from; if it stayed, the next press would join a
// room other than the one the field names. Editing is possible while work runs, which is why the
// steps compare the text again after waiting.
void PrivateRoomEntryController::edit(const QString& text) {
    m_text = text;
    m_preview.reset();
    m_linkInvalid = false;
    m_failed = false;
    Q_EMIT changed();
}

void PrivateRoomEntryController::press() {
    if (!buttonEnabled()) return;
    if (m_join && !m_preview) {
        action([this]() { return previewSteps(); });
    } else {
        action([this]() { return submitSteps(); });
    }
}

void PrivateRoomEntryController::scanImage(RoomPictureSource source) {
    if (!m_join) return;
    action([this, source]() { return scanSteps(source); });
}

// The flag is set before the work starts, so a second call is refused even while the first has not
// yet suspended. The marks of the last attempt are cleared, but the preview stays because
// submitting needs it.
void PrivateRoomEntryController::action(Work work) {
    if (m_busy) return;
    m_busy = true;
    m_linkInvalid = false;
    m_failed = false;
    Q_EMIT changed();
    m_tasks.start([this, work = std::move(work)]() { return runAction(work); }, "Private room entry");
}

QCoro::Task<void> PrivateRoomEntryController::runAction(Work work) {
    // A copy in the coroutine's frame: after an await m_alive itself may no longer exist to be
    // read.
    const std::weak_ptr<const int> alive = m_alive;
    try {
        // `work` is this coroutine's own parameter, so the closure the steps were made from lives
        // until they end.
        auto working = work();
        co_await working;
    } catch (...) {
        if (alive.expired()) co_return;
        qWarning() << "Private room entry failed:" << describeException(std::current_exception()).c_str();
        m_failed = true;
    }
    if (alive.expired()) co_return;
    m_busy = false;
    Q_EMIT changed();
}

// Answers nothing when there is no picker or scanner, no picture was picked, the check fails or
// the text was edited meanwhile. The parameters are taken by value because they are used after
// suspending.
QCoro::Task<std::optional<std::string>> PrivateRoomEntryController::readPicture(RoomPictureSource source,
                                                                                std::function<bool()> check,
                                                                                QString remembered) {
    const std::weak_ptr<const int> alive = m_alive;
    if (!m_ports.pickPicture || !m_ports.scan) co_return std::nullopt;
    auto picking = m_ports.pickPicture(source);
    const std::optional<QString> path = co_await picking;
    if (alive.expired() || !check() || !path || m_text != remembered) co_return std::nullopt;
    std::shared_ptr<QrDecodeJob> scan = m_ports.scan(*path);
    // Published so that the destructor can cancel a scan still under way.
    m_scan = scan;
    std::optional<std::string> decoded;
    std::exception_ptr failure;
    try {
        const SharedResult<std::optional<std::string>> result = scan->result();
        decoded = co_await result;
    } catch (...) {
        // The failure is held and not handled in place, because C++ forbids co_await inside a
        // catch handler and the job has to be cancelled whether it succeeded or not. It is thrown
        // again afterwards.
        failure = std::current_exception();
    }
    auto cancelling = scan->cancel();
    co_await cancelling;
    if (!alive.expired() && m_scan == scan) m_scan.reset();
    if (failure) std::rethrow_exception(failure);
    // A picture without a code answers an empty text: it is read, and shows
    // as an invalid link.
    co_return decoded.value_or(std::string());
}

QCoro::Task<void> PrivateRoomEntryController::scanSteps(RoomPictureSource source) {
    const std::weak_ptr<const int> alive = m_alive;
    // The system picker takes the focus away.
    const auto check = m_ports.capture(false);
    const QString remembered = m_text;
    auto reading = readPicture(source, check, remembered);
    const std::optional<std::string> answer = co_await reading;
    if (alive.expired() || !check() || !answer || m_text != remembered) co_return;
    if (answer->empty()) {
        m_linkInvalid = true;
        co_return;
    }
    // This copy keeps the service alive through the await, even if the controller goes away first.
    const std::shared_ptr<PrivateRoomService> service = m_service;
    try {
        auto opening = service->openInvitation(*answer);
        PrivateRoomInvitation invitation = co_await opening;
        if (alive.expired() || !check() || m_text != remembered) co_return;
        // Text and preview are set together, only after the link has opened, so a scanned link
        // that fails never replaces what was typed. edit() is not used, as it would drop the
        // preview; runAction() announces the change.
        m_text = QString::fromStdString(*answer);
        m_preview = std::move(invitation);
    } catch (const FormatError&) {
        // A malformed link is an expected answer and marks the field. Any other exception passes
        // on to runAction() and becomes the general error.
        if (!alive.expired() && check()) m_linkInvalid = true;
    }
}

QCoro::Task<void> PrivateRoomEntryController::previewSteps() {
    const std::weak_ptr<const int> alive = m_alive;
    const auto check = m_ports.capture(true);
    const QString link = m_text.trimmed();
    const std::shared_ptr<PrivateRoomService> service = m_service;
    try {
        auto opening = service->openInvitation(link.toStdString());
        PrivateRoomInvitation invitation = co_await opening;
        // Compared trimmed, so a space added while waiting does not discard the preview. If the
        // link itself changed, the result is dropped without an error and the button asks for a
        // review again.
        if (!alive.expired() && check() && m_text.trimmed() == link) m_preview = std::move(invitation);
    } catch (const FormatError&) {
        if (!alive.expired() && check()) m_linkInvalid = true;
    }
}

QCoro::Task<void> PrivateRoomEntryController::submitSteps() {
    const std::weak_ptr<const int> alive = m_alive;
    const auto check = m_ports.capture(true);
    const std::string nickname = m_ports.nickname();
    // Copied before the await, so an edit meanwhile cannot change which room is joined.
    const std::optional<PrivateRoomInvitation> invitation = m_preview;
    if (!check()) co_return;
    // Keeps a join without a preview from falling through to the branch that creates a room.
    if (m_join && !invitation) co_return;
    const std::shared_ptr<PrivateRoomService> service = m_service;
    std::optional<PrivateRoomRecord> record;
    if (invitation) {
        auto joining = service->join(*invitation, nickname, check);
        record = co_await joining;
    } else {
        auto creating = service->create(m_text.toStdString(), nickname, check);
        record = co_await creating;
    }
    // The service has finished joining or creating by now. If the page was left meanwhile, only
    // the haptic and the move to the room are skipped.
    if (alive.expired() || !check()) co_return;
    m_ports.haptic();
    if (!m_ports.replaceWithRoom) co_return;
    // Replacing the page may destroy this controller, so nothing here touches it after the await;
    // runAction() tests its token for the same reason.
    auto replacing = m_ports.replaceWithRoom(record->invitation.roomId);
    co_await replacing;
}

}  // namespace ulvox
