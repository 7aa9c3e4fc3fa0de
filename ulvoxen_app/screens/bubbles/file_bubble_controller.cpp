/*
 * Backs the bubble of one file message: picks a preview for the file, loads it, opens its video
 * and tells how its transfer stands. attach and setMessage may come in either order; the later one
 * starts the loading. A load keeps a weak copy of m_alive and a copy of its message, and checks
 * both after a wait before it writes to the bubble. The video flow also compares m_generation,
 * which only grows, so a flow overtaken by another file, the background or a covered page does not
 * revive. A VideoHold, shared by flow and bubble, carries what has to be released.
 */
#include "ulvoxen_app/screens/bubbles/file_bubble_controller.h"

#include <exception>
#include <memory>
#include <utility>

#include <QCoreApplication>
#include <QCoroTask>
#include <QUrl>

#include "ulvox_async/async_log.h"
#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/screens/kit/navigator.h"
#include "ulvoxen_app/screens/kit/screens_root.h"
#include "ulvoxen_app/files/attachments/attachment_store.h"
#include "ulvoxen_app/files/attachments/owned_attachment_source.h"
#include "ulvoxen_app/kernel/app_lifecycle_binding.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/kernel/app_ui.h"
#include "ulvoxen_app/kernel/platform/platform_channels.h"
#include "ulvoxen_app/media/playback/attachment_playback.h"
#include "ulvoxen_app/media/playback/attachment_playback_file.h"
#include "ulvoxen_app/media/playback/attachment_playback_sessions.h"
#include "ulvoxen_app/media/ports/media_player_ports.h"
#include "ulvoxen_app/screens/bubbles/file_transfer_view.h"
#include "ulvoxen_app/screens/bubbles/preview_decoding.h"
#include "ulvoxen_app/screens/conversation/attachment_audio_player_model.h"
#include "ulvoxen_app/screens/conversation/attachment_notices.h"
#include "ulvoxen_app/screens/conversation/attachment_video_page_model.h"
#include "ulvoxen_app/screens/conversation/large_file_receive_model.h"
#include "ulvoxen_app/utils/attachment_labels.h"

namespace ulvox {
namespace {

// Decides whether loaded previews can be kept. Only these four fields count, so a message whose
// other fields changed keeps its image and audio, while one that gains a path, say after its
// download, counts as another file and loads anew.
bool sameFileOf(const Message& a, const Message& b) {
    return a.uniqueId == b.uniqueId && a.filePath == b.filePath && a.fileSize == b.fileSize && a.fileHash == b.fileHash;
}

}  // namespace

// What one video flow has taken and must give back. Played through a session it holds video and
// playback; played from a file copy it holds video and file, the playback having been closed
// before. Releasing moves the members out, so an empty hold means nothing is left to release even
// while the flow still points to it.
struct FileBubbleController::VideoHold {
    std::unique_ptr<VideoPlayerController> video;
    std::shared_ptr<AttachmentPlayback> playback;
    std::shared_ptr<AttachmentPlaybackFile> file;
    bool empty() const { return !video && !playback && !file; }
};

// m_alive carries no value that matters: coroutines keep weak copies of it, and its expiry tells
// them that the bubble is gone.
FileBubbleController::FileBubbleController(QObject* parent)
    : QObject(parent), m_alive(std::make_shared<const int>(0)) {}

// The token goes first, so a coroutine resumed from here on sees it expired and leaves the members
// alone. A video still held is handed to a release that does not need the bubble.
FileBubbleController::~FileBubbleController() {
    m_alive.reset();
    for (const auto& connection : m_connections) disconnect(connection);
    ++m_generation;
    retireVideo();
}

void FileBubbleController::attach(AppServices& services) { attach(services, Options{}); }

// Each service is optional and stays null when it is not registered; the methods that need it then
// do nothing or settle as unavailable.
void FileBubbleController::attach(AppServices& services, Options options) {
    m_services = &services;
    m_options = std::move(options);
    m_texts = graphTexts(services);
    if (services.contains<AppUi>()) m_ui = services.read<AppUi>();
    if (services.contains<AttachmentStore>()) m_store = services.read<AttachmentStore>();
    if (services.contains<AttachmentPlaybackSessions>()) m_sessions = services.read<AttachmentPlaybackSessions>();
    if (services.contains<VideoPlayerFactory>()) m_videoPlayers = services.read<VideoPlayerFactory>();
    m_transfers = fileTransferViewOf(services);
    if (m_ui) {
        const auto state = m_ui->lifecycle().state();
        // A lifecycle that has not reported a state yet counts as foreground here, otherwise a
        // video could not be opened before the first state change.
        m_foreground = !state || *state == AppLifecycleState::resumed;
        m_connections.push_back(connect(&m_ui->lifecycle(), &AppLifecycleBinding::stateChanged, this,
                                        [this] { lifecycleChanged(); }));
    }
    if (m_transfers) {
        m_connections.push_back(connect(m_transfers.get(), &FileTransferView::changed, this, [this] {
            // The receive model is brought up to date before the signal, so listeners that read
            // receiveModel() in answer to it get the present one.
            updateReceiveModel();
            Q_EMIT changed();
        }));
    }
    // Set before the loads start. A message that came before attach is picked up here; one that
    // comes later finds m_attached true and starts its own loads in setMessage.
    m_attached = true;
    if (m_hasMessage) {
        startPreview();
        startAudio();
        updateReceiveModel();
    }
    Q_EMIT changed();
}

// For the same file only the message and the save callback are replaced: the preview, the audio
// player and an open video go on undisturbed, and m_mediaType keeps the value worked out when the
// file was first set.
void FileBubbleController::setMessage(const Message& message, std::function<void()> save) {
    m_save = std::move(save);
    if (m_hasMessage && sameFileOf(m_message, message)) {
        m_message = message;
        updateReceiveModel();
        Q_EMIT changed();
        return;
    }
    const bool hadMessage = m_hasMessage;
    m_message = message;
    m_hasMessage = true;
    m_mediaType = fileMediaType(message);
    // A first message has nothing to clear. For another file the generation rises, which stops a
    // running video flow at its next check, and the started flags fall, without which startPreview
    // and startAudio would return at once and the new file would stay without a preview.
    if (hadMessage) {
        raiseGeneration();
        m_previewStarted = m_previewDone = false;
        m_previewBytes.reset();
        m_previewImage = QImage();
        m_audioStarted = m_audioDone = false;
        m_audioSource.reset();
        m_audio.reset();
        retireVideo();
    }
    if (m_attached) {
        startPreview();
        startAudio();
        updateReceiveModel();
    }
    Q_EMIT changed();
}

// A missing and an empty file name are treated alike: both give the general file label, or an
// empty text before attach has supplied the localizations.
QString FileBubbleController::name() const {
    if (m_message.fileName && !m_message.fileName->empty()) return QString::fromStdString(*m_message.fileName);
    return m_texts ? m_texts->fileLabel() : QString();
}

QString FileBubbleController::sizeText() const {
    if (!m_message.fileSize || !m_texts) return {};
    return attachmentSizeLabel(*m_message.fileSize, *m_texts);
}

// Without a path there is no preview of any kind. The loaders rely on this: they start only for a
// matching kind and then read filePath without testing it again.
FilePreviewKind FileBubbleController::previewKind() const {
    if (!hasPath()) return FilePreviewKind::none;
    return filePreviewKind(m_message, m_mediaType, m_options.nativeMedia);
}

QString FileBubbleController::previewKindName() const {
    switch (previewKind()) {
    case FilePreviewKind::image: return QStringLiteral("image");
    case FilePreviewKind::talkieUnavailable: return QStringLiteral("unavailable");
    case FilePreviewKind::audio: return QStringLiteral("audio");
    case FilePreviewKind::video: return QStringLiteral("video");
    case FilePreviewKind::none: break;
    }
    return QStringLiteral("none");
}

// A failed read or decode also sets m_previewDone, with a null image, so it ends as "unavailable"
// and does not stay at "loading".
QString FileBubbleController::previewState() const {
    if (!m_previewDone) return QStringLiteral("loading");
    return m_previewImage.isNull() ? QStringLiteral("unavailable") : QStringLiteral("ready");
}

QObject* FileBubbleController::audioModel() const { return m_audio.get(); }

// Follows the same scheme as previewState: done without a player means that the source could not
// be made.
QString FileBubbleController::audioState() const {
    if (!m_audioDone) return QStringLiteral("loading");
    return m_audio ? QStringLiteral("ready") : QStringLiteral("unavailable");
}

// Worked out afresh on each call from the message and the transfer's present facts, nothing is
// cached. Without a transfer view the decision rests on the message and default facts.
FileProgressDecision FileBubbleController::progress() const {
    if (!m_hasMessage) return {};
    FileTransferFacts facts;
    if (m_transfers) facts = m_transfers->facts(m_message.uniqueId);
    return decideFileProgress(m_message, facts);
}

QString FileBubbleController::progressKind() const {
    switch (progress().kind) {
    case FileProgressKind::integrityFailed: return QStringLiteral("integrityFailed");
    case FileProgressKind::largeReceive: return QStringLiteral("largeReceive");
    case FileProgressKind::waitingConsent: return QStringLiteral("waitingConsent");
    case FileProgressKind::progress: return QStringLiteral("progress");
    case FileProgressKind::activeRow: return QStringLiteral("active");
    case FileProgressKind::stopped: return QStringLiteral("stopped");
    case FileProgressKind::nothing: break;
    }
    return QStringLiteral("nothing");
}

namespace {

// Shared by the four progress getters. It gives nothing when there is no view, no localizations or
// no transfer for this message, and the getters then fall back to false, 0.0 or an empty text.
std::optional<FileProgressTexts> progressTextsOf(const FileTransferView* transfers, const Message& message,
                                                 const std::optional<AppLocalizations>& texts) {
    if (!transfers || !texts) return std::nullopt;
    const auto facts = transfers->facts(message.uniqueId);
    if (!facts.transfer) return std::nullopt;
    return fileProgressTexts(*facts.transfer, *texts);
}

}  // namespace

bool FileBubbleController::progressIndeterminate() const {
    const auto texts = progressTextsOf(m_transfers.get(), m_message, m_texts);
    return texts && texts->indeterminate;
}

double FileBubbleController::progressValue() const {
    const auto texts = progressTextsOf(m_transfers.get(), m_message, m_texts);
    return texts ? texts->value : 0.0;
}

QString FileBubbleController::progressStatus() const {
    const auto texts = progressTextsOf(m_transfers.get(), m_message, m_texts);
    return texts ? texts->status : QString();
}

QString FileBubbleController::progressRemaining() const {
    const auto texts = progressTextsOf(m_transfers.get(), m_message, m_texts);
    return texts ? texts->remaining : QString();
}

QObject* FileBubbleController::receiveModel() const { return m_receive.get(); }

// Empty until attach has supplied the localizations. The "back" text is looked up in Qt's own
// translation context, the others in the app's localizations.
QVariantMap FileBubbleController::texts() const {
    if (!m_texts) return {};
    const auto& t = *m_texts;
    return {
        {QStringLiteral("saveFile"), t.saveFile()},
        {QStringLiteral("unavailable"), t.attachmentUnavailable()},
        {QStringLiteral("openFile"), t.openFile()},
        {QStringLiteral("play"), t.playMediaAction()},
        {QStringLiteral("integrityFailed"), t.fileIntegrityFailed()},
        {QStringLiteral("waitingConsent"), t.largeFileWaitingConsent()},
        {QStringLiteral("waitingFast"), t.fileWaitingFastLabel()},
        {QStringLiteral("connect"), t.connect()},
        {QStringLiteral("stop"), t.fileStopAction()},
        {QStringLiteral("stopped"), t.fileStoppedLabel()},
        {QStringLiteral("back"), QCoreApplication::translate("QPlatformTheme", "Back")},
    };
}

// Runs on each transfer change and each message, so it has to be repeatable: it builds the model
// when the decision becomes largeReceive, keeps it while that holds for the same message, and
// drops it when the decision moves on.
void FileBubbleController::updateReceiveModel() {
    if (progress().kind != FileProgressKind::largeReceive || !m_ui || !m_transfers) {
        // The decision is asked again because the branch is also entered when m_ui or m_transfers
        // is missing; in that case an existing model stays.
        if (m_receive && progress().kind != FileProgressKind::largeReceive) {
            m_receive.reset();
            m_receiveFor.clear();
        }
        return;
    }
    // Without this return each transfer change would replace the model and lose the state the user
    // sees in it.
    if (m_receive && m_receiveFor == m_message.uniqueId) return;
    m_receive = std::make_unique<LargeFileReceiveModel>();
    m_receiveFor = m_message.uniqueId;
    LargeFileReceivePorts ports;
    const std::weak_ptr<FileTransferView> transfers = m_transfers;
    ports.acceptLargeFile = [transfers](std::string uniqueId) {
        // The inner lambda captures nothing and takes its data as parameters. Parameters are
        // copied into the coroutine's frame, while captures live in the lambda object, a temporary
        // that is gone by the time the coroutine resumes.
        return [](std::weak_ptr<FileTransferView> weak, std::string id) -> QCoro::Task<void> {
            const auto view = weak.lock();
            if (!view) co_return;
            auto accepting = view->acceptLargeFile(std::move(id));
            co_await accepting;
        }(transfers, std::move(uniqueId));
    };
    LargeFileOffer offer;
    offer.uniqueId = m_message.uniqueId;
    offer.fromDeviceId = m_message.fromDeviceId;
    offer.fileName = name();
    // An unknown size is offered as 0.
    offer.fileSize = m_message.fileSize.value_or(0);
    m_receive->bind(m_ui, std::move(ports), std::move(offer));
}

// Leaving the foreground ends a video flow that is still opening. Returning does not revive it: a
// flow begun at generation 4 finds 5 after the background, and still 5 once the app is resumed.
void FileBubbleController::lifecycleChanged() {
    const auto state = m_ui ? m_ui->lifecycle().state() : std::nullopt;
    // An empty state does not equal resumed, so here, unlike in attach, it counts as background.
    m_foreground = state == AppLifecycleState::resumed;
    if (m_foreground) return;
    ++m_generation;
    if (m_hold && m_hold->video) {
        // The pause task holds the video weakly, so a task that starts after the release finds
        // nothing and ends. A video already playing is only paused; it is released when its page
        // closes.
        const std::weak_ptr<VideoHold> hold = m_hold;
        m_tasks.start(
            [hold]() -> QCoro::Task<void> {
                const auto held = hold.lock();
                if (!held || !held->video) co_return;
                try {
                    auto pausing = held->video->pause();
                    co_await pausing;
                } catch (const std::exception& error) {
                    qDebug("A video did not pause with the background: %s", error.what());
                }
            },
            "file bubble video pause");
    }
}

// Only the change to covered raises the generation. Uncovering the page lets new videos open but
// leaves a flow stopped in between as it is.
void FileBubbleController::setPageOnTop(bool onTop) {
    if (m_pageOnTop == onTop) return;
    m_pageOnTop = onTop;
    if (!onTop) ++m_generation;
}

// Two sources have to agree: the flag set through setPageOnTop and, when the options supply one,
// their own check.
bool FileBubbleController::onTop() const {
    if (!m_pageOnTop) return false;
    return !m_options.pageOnTop || m_options.pageOnTop();
}

void FileBubbleController::raiseGeneration() { ++m_generation; }

// Leaves the generation and the page out; openVideoFlow adds those two in its visible check.
bool FileBubbleController::current(const Message& captured) const {
    return m_alive && m_foreground && m_hasMessage && sameFileOf(m_message, captured);
}

// Runs once per file: m_previewStarted stays set until setMessage brings another file. Without a
// store the preview is done at once and reads as unavailable; the callers emit the change.
void FileBubbleController::startPreview() {
    if (m_previewStarted || previewKind() != FilePreviewKind::image) return;
    m_previewStarted = true;
    if (!m_store) {
        m_previewDone = true;
        return;
    }
    const std::uint64_t generation = m_generation;
    m_tasks.start(
        [this, generation]() -> QCoro::Task<void> {
            auto loading = loadPreview(generation);
            co_await loading;
        },
        "file bubble preview");
}

QCoro::Task<void> FileBubbleController::loadPreview(std::uint64_t generation) {
    const std::weak_ptr<const int> alive = m_alive;
    // A copy, since m_message can be replaced during the waits; comparing the two afterwards shows
    // whether the result still belongs here.
    const Message captured = m_message;
    std::shared_ptr<const Bytes> bytes;
    QImage image;
    try {
        auto reading = readPreviewBytes(m_store, *captured.filePath);
        bytes = co_await reading;
        // Tested between reading and decoding, so a file no longer shown is not decoded for
        // nothing. The token comes first because m_message may be read only while the bubble
        // exists.
        if (alive.expired() || !sameFileOf(m_message, captured)) co_return;
        auto decoding = decodePreviewOffLoop(bytes, kBubblePreviewWidth);
        image = co_await decoding;
    } catch (const std::exception& error) {
        // Falls through on purpose to the common end: a failure has to set m_previewDone too.
        qDebug("A file preview could not be read: %s", error.what());
    }
    // A late preview of a message this bubble no longer shows is dropped.
    if (alive.expired() || !sameFileOf(m_message, captured) || !m_previewStarted) co_return;
    (void)generation;
    // The undecoded bytes are kept beside the small image, so that loadFullImage can decode them
    // at full width without reading the store again.
    m_previewBytes = std::move(bytes);
    m_previewImage = std::move(image);
    m_previewDone = true;
    Q_EMIT changed();
}

// Decodes the kept bytes again at the larger width, one decode at a time. The former full image is
// dropped first, so the page shows loading and not an old picture.
void FileBubbleController::loadFullImage() {
    const auto bytes = m_previewBytes;
    if (!bytes || m_fullLoading) return;
    m_fullLoading = true;
    m_fullImage = QImage();
    Q_EMIT changed();
    const std::weak_ptr<const int> alive = m_alive;
    const std::uint64_t generation = m_generation;
    m_tasks.start(
        [this, alive, bytes, generation]() -> QCoro::Task<void> {
            auto decoding = decodePreviewOffLoop(bytes, kFullPreviewWidth);
            QImage image = co_await decoding;
            if (alive.expired()) co_return;
            m_fullLoading = false;
            // Either match is enough. If the app went to the background meanwhile, the generation
            // differs but the bytes are the same object and the image is kept; another file
            // changes both, and the image is dropped.
            if (m_generation == generation || m_previewBytes == bytes) m_fullImage = std::move(image);
            Q_EMIT changed();
        },
        "file bubble full image");
}

void FileBubbleController::dropFullImage() {
    m_fullImage = QImage();
    Q_EMIT changed();
}

QString FileBubbleController::fullState() const {
    if (m_fullLoading) return QStringLiteral("loading");
    return m_fullImage.isNull() ? QStringLiteral("unavailable") : QStringLiteral("ready");
}

// Needs a decoded preview, so a picture that could not be read opens no page. The page gets this
// controller as its model.
void FileBubbleController::openImage() {
    if (!m_ui || !m_ui->root() || m_previewImage.isNull()) return;
    Navigator& navigator = screensRootOf(*m_ui).navigator();
    const auto pushed = navigator.push(RouteKind::page, QUrl(QString::fromLatin1(kFilePreviewPageUrl)),
                                       {{QStringLiteral("controller"), QVariant::fromValue<QObject*>(this)}});
    // The route's id is kept so that leaveFullImage closes this very page, whatever lies above it.
    if (pushed) m_fullRoute = pushed->id;
}

void FileBubbleController::leaveFullImage() {
    if (!m_ui || !m_ui->root() || !m_fullRoute) return;
    screensRootOf(*m_ui).navigator().popRoute(*m_fullRoute);
    m_fullRoute.reset();
}

// The audio counterpart of startPreview: once per file, and done at once without a store.
void FileBubbleController::startAudio() {
    if (m_audioStarted || previewKind() != FilePreviewKind::audio) return;
    m_audioStarted = true;
    if (!m_store) {
        m_audioDone = true;
        return;
    }
    const std::uint64_t generation = m_generation;
    m_tasks.start(
        [this, generation]() -> QCoro::Task<void> {
            auto loading = loadAudio(generation);
            co_await loading;
        },
        "file bubble audio source");
}

// Makes the source for both audio and video, and throws when the store is missing or the stored
// length differs from the message: 2048 announced and 2000 stored is refused. A message without a
// size skips that comparison. After the wait it uses only its own copies, not the bubble's
// members.
QCoro::Task<std::shared_ptr<const OwnedAttachmentSource>> FileBubbleController::ownedSource(Message message) {
    const std::string path = message.filePath.value_or(std::string());
    const auto store = m_store;
    if (!store) throw StateError("Attachment storage is closed");
    auto measuring = store->length(path);
    const std::int64_t length = co_await measuring;
    if (message.fileSize && *message.fileSize != length) throw FormatError("Original attachment size changed");
    co_return std::make_shared<const OwnedAttachmentSource>(store, length, message.fileName.value_or(std::string()),
                                                            path);
}

QCoro::Task<void> FileBubbleController::loadAudio(std::uint64_t generation) {
    const std::weak_ptr<const int> alive = m_alive;
    const Message captured = m_message;
    std::shared_ptr<const OwnedAttachmentSource> source;
    try {
        auto making = ownedSource(captured);
        source = co_await making;
    } catch (const std::exception& error) {
        qDebug("A file's audio source could not be made: %s", error.what());
    }
    if (alive.expired() || !sameFileOf(m_message, captured) || !m_audioStarted) co_return;
    (void)generation;
    m_audioSource = source;
    m_audioDone = true;
    // A null source, left by a failure above, makes no player, and audioState then reports
    // "unavailable".
    if (source && m_services) {
        AttachmentAudioPlayerModel::Inputs inputs;
        inputs.filePath = *captured.filePath;
        inputs.source = source;
        if (!m_mediaType.empty()) inputs.mediaType = m_mediaType;
        // Only talkie clips hand their hash to the player as a digest; other audio goes without
        // one.
        if (isTalkieClip(captured)) inputs.talkieDigest = captured.fileHash;
        m_audio = std::make_unique<AttachmentAudioPlayerModel>();
        m_audio->attach(*m_services, std::move(inputs));
    }
    Q_EMIT changed();
}

void FileBubbleController::save() {
    if (savable()) m_save();
}

void FileBubbleController::reportError(const QString& body) {
    if (m_ui && m_texts) m_ui->message(m_texts->error().toStdString(), body.toStdString());
}

// The view is held weakly and the id copied, so the task can run without the bubble. The members
// are touched only for the error report, after the token has been checked.
void FileBubbleController::stop() {
    if (!m_transfers) return;
    const std::string uniqueId = m_message.uniqueId;
    const std::weak_ptr<const int> alive = m_alive;
    const std::weak_ptr<FileTransferView> transfers = m_transfers;
    m_tasks.start(
        [this, alive, transfers, uniqueId]() -> QCoro::Task<void> {
            try {
                const auto view = transfers.lock();
                if (!view) co_return;
                auto cancelling = view->cancelFile(uniqueId);
                co_await cancelling;
            } catch (const std::exception& error) {
                qDebug("A file transfer could not be stopped: %s", error.what());
                if (!alive.expired() && m_texts) reportError(m_texts->error_generic());
            }
        },
        "file bubble stop");
}

void FileBubbleController::connectDirect() {
    if (!m_transfers || !showConnect()) return;
    // Copied, so the retry concerns the message that was tapped even if the bubble is given
    // another one meanwhile.
    const Message message = m_message;
    const std::weak_ptr<const int> alive = m_alive;
    const std::weak_ptr<FileTransferView> transfers = m_transfers;
    m_tasks.start(
        [this, alive, transfers, message]() -> QCoro::Task<void> {
            try {
                const auto view = transfers.lock();
                if (!view) co_return;
                auto retrying = view->retryMessage(message, false);
                co_await retrying;
            } catch (const std::exception& error) {
                qDebug("A file could not ask for a direct connection: %s", error.what());
                if (!alive.expired() && m_texts) reportError(m_texts->error_generic());
            }
        },
        "file bubble connect");
}

// False also while a flow has begun but has not opened its playback yet, and again once the hold
// has been emptied.
bool FileBubbleController::holdsVideo() const { return m_hold && !m_hold->empty(); }

// m_opening stays set from the start of a flow until its video is released, so a second tap in
// between does nothing.
void FileBubbleController::openVideo() {
    if (m_opening || previewKind() != FilePreviewKind::video) return;
    const std::string path = *m_message.filePath;
    const std::string type = m_mediaType;
    m_tasks.start(
        [this, path, type]() -> QCoro::Task<void> {
            auto flow = openVideoFlow(path, type);
            co_await flow;
        },
        "file bubble video");
}

// Opens the file through a playback session, falls back to a file copy when the player rejects
// that, plays it on its own page, waits for the page to close and then releases it all. Once the
// hold exists, success, failure and cancellation alike pass through the release at the end.
QCoro::Task<void> FileBubbleController::openVideoFlow(std::string path, std::string mediaType) {
    (void)path;
    const std::weak_ptr<const int> alive = m_alive;
    const Message captured = m_message;
    const std::uint64_t generation = m_generation;
    // The services are copied into the flow, which can then finish its release after the bubble is
    // gone.
    const auto ui = m_ui;
    const auto texts = m_texts;
    const auto sessions = m_sessions;
    const auto players = m_videoPlayers;
    // Current: shown, in the foreground, the same file. Visible: also the
    // same generation and the page on top.
    auto visible = [this, alive, captured, generation] {
        return !alive.expired() && current(captured) && m_generation == generation && onTop();
    };
    if (!visible() || !sessions || !players) co_return;
    auto hold = std::make_shared<VideoHold>();
    // Flow and bubble share one hold. retireVideo can therefore empty it at any wait, which is why
    // the flow tests hold->video again before it shows the page.
    m_hold = hold;
    m_opening = true;
    Q_EMIT changed();
    std::exception_ptr failure;
    bool cancelled = false;
    try {
        auto making = ownedSource(captured);
        const auto source = co_await making;
        // Throws where a plain return would be wrong: leaving here would skip the release and keep
        // m_opening set, so that no other video could be opened from this bubble.
        if (!visible()) throw StateError("Original video retired");
        auto opening = sessions->open(source, mediaType, visible);
        hold->playback = co_await opening;
        if (!visible()) throw StateError("Original video retired");
        hold->video = players->createVideoPlayer(hold->playback->url());
        bool fallback = false;
        try {
            auto initializing = hold->video->initialize();
            co_await initializing;
        } catch (const PlatformException& error) {
            // Only the player's own "VideoError" leads to the file copy, and only while the video
            // is still wanted. Other platform errors end the flow.
            if (error.code() != "VideoError" || !visible()) throw;
            fallback = true;
        }
        if (fallback) {
            // Moved out of the hold first, so that a release running at the same time does not
            // dispose or close them twice. The controller goes before the playback it reads from,
            // and its failure to dispose is only logged so the fallback can go on.
            auto video = std::move(hold->video);
            auto playback = std::move(hold->playback);
            hold->video.reset();
            hold->playback.reset();
            try {
                auto disposing = video->dispose();
                co_await disposing;
            } catch (const std::exception& error) {
                qDebug("A video controller did not dispose: %s", error.what());
            }
            auto closing = playback->close();
            co_await closing;
            if (!visible()) throw StateError("Original video retired");
            auto copying = sessions->openVideoFile(source, visible, captured.fileHash);
            hold->file = co_await copying;
            if (!visible()) throw StateError("Original video retired");
            hold->video = players->createVideoPlayer(QUrl::fromLocalFile(QString::fromStdString(hold->file->file())));
            auto* controller = hold->video.get();
            // From here on closing the copy disposes the controller. The raw pointer requires the
            // controller object to outlive that close.
            hold->file->attachDecoder([controller]() -> QCoro::Task<void> {
                auto disposing = controller->dispose();
                co_await disposing;
            });
            auto initializing = hold->video->initialize();
            co_await initializing;
        }
        if (!visible()) throw StateError("Original video retired");
        auto playing = hold->video->play();
        co_await playing;
        if (visible() && ui && texts && hold->video && ui->root()) {
            // The page reads its model through its pop transition: the model
            // goes with the page, and reads nothing of the video once that
            // is released below.
            auto page = std::make_unique<AttachmentVideoPageModel>();
            page->bind(hold->video.get(), *texts);
            Navigator& navigator = screensRootOf(*ui).navigator();
            const auto shown = navigator.push(RouteKind::page, QUrl(QString::fromLatin1(kVideoPlayerPageUrl)),
                                              {{QStringLiteral("model"), QVariant::fromValue<QObject*>(page.get())}});
            if (shown) {
                // The flow rests here until the page is gone, which keeps the video from being
                // released under a page that still shows it.
                auto closing = navigator.routeClosed(*shown, page);
                co_await closing;
            }
        }
    } catch (const OperationCancelled&) {
        // The navigator went from under the page: the video is still
        // released, and nothing failed.
        cancelled = true;
    } catch (...) {
        failure = std::current_exception();
    }
    // Reached on all outcomes. An error from the release is kept only if nothing failed before, so
    // the first cause is the one reported.
    try {
        auto releasing = releaseVideo(hold);
        co_await releasing;
    } catch (...) {
        if (!failure) failure = std::current_exception();
    }
    // The release above needed only the hold. The members follow, so the token is checked at this
    // point.
    if (alive.expired()) co_return;
    if (m_hold == hold) m_hold.reset();
    m_opening = false;
    Q_EMIT changed();
    if (!failure || cancelled) co_return;
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& error) {
        // A flow stopped at one of its checks, or failed: reported only
        // while the bubble is still current and on top.
        qDebug("A video flow ended early: %s", error.what());
        if (visible() && texts) reportError(texts->attachmentUnavailable());
    }
}

// Takes the members into locals before its first wait, so two releases of one hold cannot clash:
// after retireVideo has emptied it, the flow's own call finds three nulls and does nothing. The
// locals also keep the controller alive while the copy's close disposes it.
QCoro::Task<void> FileBubbleController::releaseVideo(std::shared_ptr<VideoHold> hold) {
    auto file = std::move(hold->file);
    auto video = std::move(hold->video);
    auto playback = std::move(hold->playback);
    hold->file.reset();
    hold->video.reset();
    hold->playback.reset();
    std::exception_ptr failure;
    try {
        if (file) {
            // Closing the copy disposes the controller it was handed.
            auto closing = file->close();
            co_await closing;
        } else if (video) {
            auto disposing = video->dispose();
            co_await disposing;
        }
    } catch (...) {
        failure = std::current_exception();
    }
    // Closed even when disposing failed; that error is held back and thrown again afterwards.
    if (playback) {
        auto closing = playback->close();
        co_await closing;
    }
    if (failure) std::rethrow_exception(failure);
}

// Takes the video away from a flow that may still be waiting. The contents move into a new hold,
// so the flow finds its own empty and cannot release them a second time.
void FileBubbleController::retireVideo() {
    if (!m_hold || m_hold->empty()) return;
    auto taken = std::make_shared<VideoHold>();
    taken->file = std::move(m_hold->file);
    taken->video = std::move(m_hold->video);
    taken->playback = std::move(m_hold->playback);
    m_hold->file.reset();
    m_hold->video.reset();
    m_hold->playback.reset();
    // Not awaited: the release owns what it closes and outlives the bubble.
    auto release = [](std::shared_ptr<VideoHold> hold) -> QCoro::Task<void> {
        try {
            // Only a video without a file copy is paused first; with a copy, closing it disposes
            // the controller. A failed pause does not stop the release.
            if (!hold->file && hold->video) {
                try {
                    auto pausing = hold->video->pause();
                    co_await pausing;
                } catch (const std::exception& error) {
                    qDebug("A video did not pause on release: %s", error.what());
                }
            }
            auto releasing = releaseVideo(hold);
            co_await releasing;
        } catch (const std::exception& error) {
            qDebug("A video was not released cleanly: %s", error.what());
        }
    };
    // The returned task is dropped here: a QCoro coroutine starts at once and runs to its end
    // without it. The lambda captures nothing, so its frame holds all it needs.
    release(std::move(taken));
}

}  // namespace ulvox
