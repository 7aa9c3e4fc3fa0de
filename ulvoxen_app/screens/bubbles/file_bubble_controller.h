// FileBubbleController: the state of one file bubble, owned by its chat
// bubble: the file row, the preview by media type (an image read once and
// decoded off the event loop, an inline audio player over an owned source,
// a play button that opens a video) and the progress indicator's rows.
//
// The bubble owns what it opens for a video (the playback session, the
// verified copy, the controller) and releases it when the video page
// closes, when the message changes, when the application leaves the
// foreground and when the bubble goes away. A new message (another unique
// id, path, size or digest) raises the generation: a preview, source or
// video flow of the old one that completes late is dropped.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QCoroFwd>
#include <QImage>
#include <QMetaObject>
#include <QObject>
#include <QString>
#include <QVariant>
#include <QtQml/qqmlregistration.h>

#include "ulvox_async/task_owner.h"
#include "ulvoxen_app/l10n/app_localizations.h"
#include "ulvoxen_app/model/message.h"
#include "ulvoxen_app/screens/bubbles/file_bubble_rules.h"

namespace ulvox {

class AppServices;
class AppUi;
class AttachmentAudioPlayerModel;
class AttachmentPlayback;
class AttachmentPlaybackFile;
class AttachmentPlaybackSessions;
class AttachmentStore;
class FileTransferView;
class LargeFileReceiveModel;
class OwnedAttachmentSource;
class VideoPlayerController;
class VideoPlayerFactory;

inline constexpr const char* kFilePreviewPageUrl = "qrc:/qt-project.org/imports/Ulvoxen/Bubbles/FilePreviewPage.qml";
inline constexpr const char* kVideoPlayerPageUrl =
    "qrc:/qt-project.org/imports/Ulvoxen/Conversation/AttachmentVideoPlayerPage.qml";

class FileBubbleController : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("owned by its chat bubble")
    Q_PROPERTY(QString name READ name NOTIFY changed)
    Q_PROPERTY(QString sizeText READ sizeText NOTIFY changed)
    Q_PROPERTY(QString iconName READ iconName NOTIFY changed)
    Q_PROPERTY(bool savable READ savable NOTIFY changed)
    Q_PROPERTY(bool hasPath READ hasPath NOTIFY changed)
    Q_PROPERTY(QString previewKind READ previewKindName NOTIFY changed)
    Q_PROPERTY(QString previewState READ previewState NOTIFY changed)
    Q_PROPERTY(QVariant previewImage READ previewImage NOTIFY changed)
    Q_PROPERTY(QObject* audioModel READ audioModel NOTIFY changed)
    Q_PROPERTY(QString audioState READ audioState NOTIFY changed)
    Q_PROPERTY(bool opening READ opening NOTIFY changed)
    Q_PROPERTY(QString progressKind READ progressKind NOTIFY changed)
    Q_PROPERTY(bool progressIndeterminate READ progressIndeterminate NOTIFY changed)
    Q_PROPERTY(double progressValue READ progressValue NOTIFY changed)
    Q_PROPERTY(QString progressStatus READ progressStatus NOTIFY changed)
    Q_PROPERTY(QString progressRemaining READ progressRemaining NOTIFY changed)
    Q_PROPERTY(bool showWaitingFast READ showWaitingFast NOTIFY changed)
    Q_PROPERTY(bool showConnect READ showConnect NOTIFY changed)
    Q_PROPERTY(bool showStop READ showStop NOTIFY changed)
    Q_PROPERTY(QObject* receiveModel READ receiveModel NOTIFY changed)
    Q_PROPERTY(QVariantMap texts READ texts NOTIFY changed)
    Q_PROPERTY(QVariant fullImage READ fullImage NOTIFY changed)
    Q_PROPERTY(QString fullState READ fullState NOTIFY changed)
public:
    struct Options {
        // Whether the bubble's page is the top page; on top when none.
        std::function<bool()> pageOnTop;
        bool nativeMedia = nativeMediaAvailable();
    };

    explicit FileBubbleController(QObject* parent = nullptr);
    ~FileBubbleController() override;

    // Reads the store, messaging, playback sessions, video players and AppUi
    // from the registry.
    void attach(AppServices& services, Options options);
    void attach(AppServices& services);
    // New input: the message and whether a save callback is given.
    void setMessage(const Message& message, std::function<void()> save);

    QString name() const;
    QString sizeText() const;
    QString iconName() const { return fileIconName(m_mediaType); }
    bool savable() const { return hasPath() && static_cast<bool>(m_save); }
    bool hasPath() const { return m_message.filePath.has_value() && !m_message.filePath->empty(); }
    FilePreviewKind previewKind() const;
    QString previewKindName() const;
    // "loading", "ready" or "unavailable".
    QString previewState() const;
    QVariant previewImage() const { return m_previewImage.isNull() ? QVariant() : QVariant(m_previewImage); }
    QObject* audioModel() const;
    QString audioState() const;
    bool opening() const { return m_opening; }
    FileProgressDecision progress() const;
    QString progressKind() const;
    bool progressIndeterminate() const;
    double progressValue() const;
    QString progressStatus() const;
    QString progressRemaining() const;
    bool showWaitingFast() const { return progress().waitingFast; }
    bool showConnect() const { return progress().connect; }
    bool showStop() const { return progress().stop; }
    QObject* receiveModel() const;
    QVariantMap texts() const;
    std::uint64_t generation() const { return m_generation; }
    const Message& message() const { return m_message; }

    Q_INVOKABLE void save();
    Q_INVOKABLE void openVideo();
    Q_INVOKABLE void openImage();
    Q_INVOKABLE void stop();
    Q_INVOKABLE void connectDirect();
    // The bubble's page stopped being (or became again) the top page.
    Q_INVOKABLE void setPageOnTop(bool onTop);

    // The full page's image, decoded at 2048 pixels from the kept bytes
    // when the page asks for it, and dropped when it closes.
    Q_INVOKABLE void loadFullImage();
    Q_INVOKABLE void dropFullImage();
    Q_INVOKABLE void leaveFullImage();
    QVariant fullImage() const { return m_fullImage.isNull() ? QVariant() : QVariant(m_fullImage); }
    QString fullState() const;

    // What the bubble holds now, for tests and hosts.
    bool holdsVideo() const;

Q_SIGNALS:
    void changed();

private:
    void lifecycleChanged();
    void raiseGeneration();
    void startPreview();
    void startAudio();
    QCoro::Task<void> loadPreview(std::uint64_t generation);
    QCoro::Task<void> loadAudio(std::uint64_t generation);
    QCoro::Task<std::shared_ptr<const OwnedAttachmentSource>> ownedSource(Message message);
    struct VideoHold;
    QCoro::Task<void> openVideoFlow(std::string path, std::string mediaType);
    static QCoro::Task<void> releaseVideo(std::shared_ptr<VideoHold> hold);
    void retireVideo();
    bool current(const Message& captured) const;
    bool onTop() const;
    void reportError(const QString& body);
    void updateReceiveModel();

    std::shared_ptr<AppUi> m_ui;
    std::shared_ptr<AttachmentStore> m_store;
    std::shared_ptr<FileTransferView> m_transfers;
    std::shared_ptr<AttachmentPlaybackSessions> m_sessions;
    std::shared_ptr<VideoPlayerFactory> m_videoPlayers;
    AppServices* m_services = nullptr;
    std::optional<AppLocalizations> m_texts;
    Options m_options;
    Message m_message;
    std::string m_mediaType;
    std::function<void()> m_save;
    bool m_attached = false;
    bool m_hasMessage = false;
    bool m_foreground = true;
    bool m_pageOnTop = true;
    std::uint64_t m_generation = 0;

    bool m_previewStarted = false;
    bool m_previewDone = false;
    std::shared_ptr<const Bytes> m_previewBytes;
    QImage m_previewImage;
    QImage m_fullImage;
    bool m_fullLoading = false;
    std::optional<std::uint64_t> m_fullRoute;

    bool m_audioStarted = false;
    bool m_audioDone = false;
    std::shared_ptr<const OwnedAttachmentSource> m_audioSource;
    std::unique_ptr<AttachmentAudioPlayerModel> m_audio;
    std::unique_ptr<LargeFileReceiveModel> m_receive;
    std::string m_receiveFor;

    bool m_opening = false;
    // What the running video flow opened; shared with the flow, so that
    // what it opens after the bubble went away is still released.
    std::shared_ptr<VideoHold> m_hold;

    std::vector<QMetaObject::Connection> m_connections;
    std::shared_ptr<const int> m_alive;
    TaskOwner m_tasks;
};

}  // namespace ulvox
