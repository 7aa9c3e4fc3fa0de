/*
 * Binds the group conversation's ports to the services in the registry, so that attachments can be
 * picked, posted, previewed, saved and stopped through plain functions. The coroutines at the top
 * do the work behind those functions. The post, preview and stop paths hold their service weakly
 * and lock it when they run, so a bound port doesn't keep a service alive; a vanished service ends
 * in an exception or an empty result. The registry itself is held as a plain pointer and must
 * outlive the ports bound here.
 */
#include "ulvoxen_app/screens/groups/group_chat_media.h"

#include <optional>
#include <utility>
#include <vector>

#include <QCoroTask>
#include <QFileInfo>
#include <QImage>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>

#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/groups/group_errors.h"
#include "ulvoxen_app/files/attachments/attachment_source.h"
#include "ulvoxen_app/files/attachments/attachment_store.h"
#include "ulvoxen_app/files/export/export_saver.h"
#include "ulvoxen_app/groups/group_media_service.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/kernel/app_ui.h"
#include "ulvoxen_app/screens/bubbles/preview_decoding.h"
#include "ulvoxen_app/screens/kit/alert_dialog.h"
#include "ulvoxen_app/screens/kit/quick_save_file_dialog.h"
#include "ulvoxen_app/screens/messages/conversation_ports.h"
#include "ulvoxen_app/transport_service/core/transport_groups.h"

namespace ulvox {
namespace {

QCoro::Task<void> postOn(std::weak_ptr<GroupMediaService> weak, std::string groupId, GroupPickedFile file,
                         std::function<bool()> current) {
    // The locked pointer stays in the coroutine's frame, so the service lives until the post has
    // finished. As this is a coroutine, the exception for a vanished service reaches the caller
    // when it awaits the task, not at the call.
    const auto media = weak.lock();
    if (!media) throw GroupAdmissionCancelled();
    std::shared_ptr<const AttachmentSource> source =
        std::make_shared<const NamedPathFile>(file.path.toStdString(), file.name.toStdString());
    auto posting = media->post(std::move(groupId), std::move(source), std::move(current));
    co_await posting;
}

QCoro::Task<QImage> previewOn(std::weak_ptr<AttachmentStore> weak, std::string path) {
    const auto store = weak.lock();
    // A vanished store, or one that was never registered, gives a null image rather than an error,
    // so a row without a preview is an ordinary outcome.
    if (!store) co_return QImage();
    auto reading = readPreviewBytes(store, std::move(path));
    const std::shared_ptr<const Bytes> bytes = co_await reading;
    auto decoding = decodePreviewOffLoop(bytes, kBubblePreviewWidth);
    QImage image = co_await decoding;
    co_return image;
}

// The complete file saved where the user chooses, over the conversation's
// window.
QCoro::Task<bool> saveOn(AppServices* services, std::function<QQuickItem*()> view, Bytes bytes, std::string name,
                         std::string title, std::function<bool()> current) {
    // The page is looked up at the moment of saving, not when the port is bound. Without a page, a
    // window or a QML engine there is nothing to open the dialog over, and the result is false,
    // the same as for a save that did not happen.
    QQuickItem* item = view ? view() : nullptr;
    if (item == nullptr || !item->window() || !qmlEngine(item)) co_return false;
    // The dialog lives in the coroutine's frame and is passed on by reference, so it has to stay
    // there until the awaited save is done.
    QuickSaveFileDialog dialog(*qmlEngine(item), *item->window());
    auto saving =
        saveExport(std::move(bytes), dialog, std::move(name), *services, std::move(title), std::move(current));
    const bool saved = co_await saving;
    co_return saved;
}

QCoro::Task<void> stopOn(std::weak_ptr<GroupMediaService> weak, std::string groupId, std::string postId) {
    const auto media = weak.lock();
    // Unlike a missing preview, a stop that can't be carried out is an error the caller hears of.
    if (!media) throw StateError(GroupMediaService::kClosed);
    auto stopping = media->stopFile(std::move(groupId), std::move(postId));
    co_await stopping;
}

QCoro::Task<bool> confirmStopOn(std::weak_ptr<AppUi> weakUi, QString title, QString fileName, QString cancel,
                                QString stop) {
    const auto ui = weakUi.lock();
    if (!ui) co_return false;
    std::vector<AlertAction> actions{{QStringLiteral("cancel"), std::move(cancel)},
                                     {QStringLiteral("stop"), std::move(stop), QStringLiteral("filled")}};
    auto asking = showAlertDialogBox(*ui, std::move(title), std::move(fileName), std::move(actions));
    const std::optional<QString> answer = co_await asking;
    // Any answer but "stop" counts as a refusal: "cancel", and also an empty optional, which never
    // equals a string.
    co_return answer == QStringLiteral("stop");
}

}  // namespace

QCoro::Task<std::optional<GroupPickedFile>> pickGroupFile(AppServices& services, std::function<QQuickItem*()> view) {
    AppServices* graph = &services;
    if (!graph->contains<ConversationPickers>()) throw StateError("File picker unavailable");
    const std::shared_ptr<ConversationPickers> pickers = graph->read<ConversationPickers>();
    // Without a usable window the pick still goes ahead; the pickers then keep whatever window
    // they had.
    if (QQuickItem* item = view ? view() : nullptr; item != nullptr && item->window() && qmlEngine(item)) {
        pickers->setWindow(qmlEngine(item), item->window());
    }
    auto picking = graph->runFileOperation([pickers]() { return pickers->pickFiles(); });
    const std::optional<std::vector<PickedConversationFile>> picked = co_await picking;
    std::optional<GroupPickedFile> file;
    // An operation that gave no result and a pick of zero files both end as an empty optional. Of
    // several picked files the first is used and the rest are dropped.
    if (!picked || picked->empty()) co_return file;
    // The size decides the limit before anything is read.
    const QFileInfo info(QString::fromStdString(picked->front().path));
    // A missing path and a folder both fail here, before a size is taken from them.
    if (!info.isFile()) throw FormatError("Unreadable attachment");
    file = GroupPickedFile{info.absoluteFilePath(), QString::fromStdString(picked->front().name), info.size()};
    co_return file;
}

// The receiver is also the context of each connection, so destroying it ends the calls, and a
// `refresh` that captures the receiver can't run after it is gone.
void followGroupChanges(transport::TransportGroups& cells, QObject* receiver, std::function<void()> refresh) {
    QObject::connect(&cells, &transport::TransportGroups::groupsChanged, receiver, refresh);
    QObject::connect(&cells, &transport::TransportGroups::groupsReadyChanged, receiver, refresh);
    QObject::connect(&cells, &transport::TransportGroups::engineChanged, receiver, refresh);
}

void bindGroupChatMedia(GroupChatPorts& ports, AppServices& services, std::string groupId,
                        std::function<QQuickItem*()> view) {
    // Leaves every port as it was when the service is missing, so callers can test the ports for
    // being set.
    if (!services.contains<GroupMediaService>()) return;
    const std::weak_ptr<GroupMediaService> weak = services.read<GroupMediaService>();
    // Wraps the reader that is already there, so `ports.read` has to be set before this call; an
    // unset one stays unset. `mediaStarted` is sampled anew at each read and does not announce its
    // own changes, which is why followGroupMediaStart is needed besides.
    if (ports.read) {
        ports.read = [read = std::move(ports.read), weak] {
            GroupChatSnapshot snapshot = read();
            const auto media = weak.lock();
            snapshot.mediaStarted = media && media->started();
            return snapshot;
        };
    }
    AppServices* graph = &services;
    ports.pickFile = [graph, view] { return pickGroupFile(*graph, view); };
    ports.postFile = [weak, groupId](GroupPickedFile file, std::function<bool()> current) {
        return postOn(weak, groupId, std::move(file), std::move(current));
    };
    // May be empty without harm: the pointer is locked per preview, and previewOn answers a null
    // image.
    const std::weak_ptr<AttachmentStore> store =
        services.contains<AttachmentStore>() ? services.read<AttachmentStore>() : nullptr;
    // Each call builds a new tile and row, so rows share no model. The tile gets the saving
    // function and the row the preview function.
    ports.makeAttachmentRow = [graph, store, view] {
        auto tile = std::make_unique<GroupAttachmentTileModel>();
        tile->attach(
            *graph, [graph, view](Bytes bytes, std::string name, std::string title, std::function<bool()> current) {
                return saveOn(graph, view, std::move(bytes), std::move(name), std::move(title), std::move(current));
            });
        return std::make_unique<GroupAttachmentRowModel>(
            std::move(tile), [store](std::string path) { return previewOn(store, std::move(path)); });
    };
}

void followGroupMediaStart(AppServices& services, GroupChatController& controller) {
    if (!services.contains<GroupMediaService>()) return;
    const auto media = services.read<GroupMediaService>();
    // The connection does not keep the service alive, and it ends when either the service or the
    // controller is destroyed.
    QObject::connect(media.get(), &GroupMediaService::startedChanged, &controller, &GroupChatController::refresh);
}

GroupFileStop groupMediaStop(AppServices& services) {
    // The empty function is the signal that bindGroupBubbleStop checks for, which then leaves both
    // the stop and its confirmation unbound.
    if (!services.contains<GroupMediaService>()) return {};
    const std::weak_ptr<GroupMediaService> weak = services.read<GroupMediaService>();
    return
        [weak](std::string groupId, std::string postId) { return stopOn(weak, std::move(groupId), std::move(postId)); };
}

void bindGroupBubbleStop(GroupBubbleMenuPorts& menu, GroupFileStop stop, std::weak_ptr<AppUi> ui) {
    if (!stop) return;
    menu.stopFile = std::move(stop);
    menu.confirmStop = [ui](QString title, QString fileName, QString cancel, QString stopLabel) {
        return confirmStopOn(ui, std::move(title), std::move(fileName), std::move(cancel), std::move(stopLabel));
    };
}

}  // namespace ulvox
