/*
 * Gives the photo viewer and the voice preview access to media stored with a public room's rows. A
 * row's author, message identifier and persona form the key under which the room's history is
 * read, and a clip to be exported goes through one shared save routine. Both openers join the room
 * page's display check with the check of the viewer, so reading and saving depend on both. A
 * separate function decides whether the author of a row may be shown at all.
 */
#include "ulvoxen_app/screens/bitchat/bitchat_room_media.h"

#include <utility>

#include <QCoroTask>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>

#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/bitchat/history/bitchat_history_store.h"
#include "ulvoxen_app/bitchat/history/bitchat_media_history.h"
#include "ulvoxen_app/bitchat/moderation/bitchat_peer_moderation.h"
#include "ulvoxen_app/bitchat/room/bitchat_public_room.h"
#include "ulvoxen_app/files/export/export_saver.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/kernel/foreground_gate.h"
#include "ulvoxen_app/screens/kit/quick_save_file_dialog.h"

namespace ulvox {
namespace {

// A column without text reads as an empty string, so callers cannot tell the two apart.
std::string text(const SqlRow& row, const char* column) { return row.get(column).optionalText().value_or(""); }

bitchat::BitchatMediaKey keyOf(const SqlRow& row) {
    return bitchat::BitchatMediaKey::forPublic(text(row, "author"), text(row, "message_id"), text(row, "persona"));
}

// The platform's save dialog: the registered one, else one over the room
// page's window.
std::shared_ptr<SaveFileDialog> saveDialog(AppServices& services, QQuickItem* view) {
    if (services.contains<SaveFileDialog>()) return services.read<SaveFileDialog>();
    // The fallback dialog needs both a window and a QML engine, so a view that is gone or not in a
    // window gives none, which the caller turns into an error.
    if (view == nullptr || view->window() == nullptr || qmlEngine(view) == nullptr) return nullptr;
    return std::make_shared<QuickSaveFileDialog>(*qmlEngine(view), *view->window());
}

}  // namespace

// Everything but `services` is taken by value, because the coroutine outlives the call; `services`
// must stay alive until it ends. Throws StateError when there is no dialog to ask.
QCoro::Task<bool> saveBitchatMediaBytes(AppServices& services, QPointer<QQuickItem> view, Bytes bytes, std::string name,
                                        QString title, std::function<bool()> current) {
    // saveExport gets the dialog by reference, so this pointer must stay in the coroutine until
    // the save has ended.
    const std::shared_ptr<SaveFileDialog> dialog = saveDialog(services, view.data());
    if (!dialog) throw StateError("File export unavailable");
    // Losing either the caller's check or the foreground focus makes the save's check fail.
    // `current` is called untested and must not be empty.
    auto check = [current] { return current() && appHasForegroundFocus({}, true); };
    auto saving = saveExport(std::move(bytes), *dialog, std::move(name), services, title.toStdString(), check);
    co_return co_await std::move(saving);
}

namespace {

// Throws when the room has no history, so callers can dereference the result. They keep the
// returned pointer in a local, which holds the store alive during the read.
std::shared_ptr<bitchat::BitchatHistoryStore> storeOf(bitchat::BitchatPublicRoom& room) {
    std::shared_ptr<bitchat::BitchatHistoryStore> store = room.history();
    if (!store) throw StateError(bitchat::BitchatPublicRoom::kNoHistory);
    return store;
}

// Shares ownership of the room and keeps its own copy of the row, so both last as long as the
// opener. The services are only referenced and must outlive it.
class RoomImageOpener final : public BitchatImageViewingOpener {
public:
    RoomImageOpener(AppServices& services, std::shared_ptr<bitchat::BitchatPublicRoom> room, SqlRow row,
                    std::function<bool()> display, QString saveTitle, QPointer<QQuickItem> view)
        : m_services(services), m_view(std::move(view)), m_room(std::move(room)), m_row(std::move(row)), m_display(std::move(display)),
          m_saveTitle(std::move(saveTitle)) {}

    QCoro::Task<bool> saveClip(bitchat::BitchatImageClip clip, BitchatImageCheck current) override {
        // The check captures this copy and not the opener, so it can still be asked if the opener
        // goes away while the save waits.
        auto display = m_display;
        auto saving = saveBitchatMediaBytes(m_services, m_view, Bytes(clip.bytes().begin(), clip.bytes().end()), kSavedPhotoName, m_saveTitle,
                                [display, current] { return display() && current(); });
        co_return co_await std::move(saving);
    }
    bool ownerCurrent() override { return m_display(); }
    // Gives none when the history returns no photo for the row, and throws StateError when the
    // room has no history. The key is built from the row again at each call.
    QCoro::Task<std::optional<bitchat::BitchatImageClip>> load(BitchatImageCheck current) override {
        const auto store = storeOf(*m_room);
        auto display = m_display;
        const auto stored = co_await bitchat::BitchatImageHistory::readImage(
            *store, keyOf(m_row), [display, current] { return display() && current(); });
        if (!stored) co_return std::nullopt;
        co_return stored->clip;
    }
    // Does nothing and finishes at once: displaying a room photo marks nothing here.
    QCoro::Task<void> onDisplayed(BitchatImageCheck) override { co_return; }

private:
    AppServices& m_services;
    // Becomes null when the page's item is destroyed; a save then works only with a registered
    // dialog.
    QPointer<QQuickItem> m_view;
    std::shared_ptr<bitchat::BitchatPublicRoom> m_room;
    SqlRow m_row;
    std::function<bool()> m_display;
    QString m_saveTitle;
};

// The voice counterpart of RoomImageOpener, with the same ownership and the same joined checks; it
// differs in the history it reads and the name offered for the saved file.
class RoomVoiceOpener final : public BitchatVoicePreviewOpener {
public:
    RoomVoiceOpener(AppServices& services, std::shared_ptr<bitchat::BitchatPublicRoom> room, SqlRow row,
                    std::function<bool()> display, QString saveTitle, QPointer<QQuickItem> view)
        : m_services(services), m_view(std::move(view)), m_room(std::move(room)), m_row(std::move(row)), m_display(std::move(display)),
          m_saveTitle(std::move(saveTitle)) {}

    QCoro::Task<bool> save(bitchat::BitchatVoiceClip clip, PreviewCheck current) override {
        auto display = m_display;
        auto saving = saveBitchatMediaBytes(m_services, m_view, Bytes(clip.bytes().begin(), clip.bytes().end()), kSavedVoiceName, m_saveTitle,
                                [display, current] { return display() && current(); });
        co_return co_await std::move(saving);
    }
    // As with photos, none means that the history returned no voice note, while a room without
    // history throws.
    QCoro::Task<std::optional<bitchat::BitchatVoiceClip>> load(PreviewCheck current) override {
        const auto store = storeOf(*m_room);
        auto display = m_display;
        const auto stored = co_await bitchat::BitchatMediaHistory::readVoice(
            *store, keyOf(m_row), [display, current] { return display() && current(); });
        if (!stored) co_return std::nullopt;
        co_return stored->clip;
    }
    bool ownerCurrent() override { return m_display(); }
    // Playing a room's voice note marks nothing here.
    QCoro::Task<void> onPlaying(PreviewCheck) override { co_return; }

private:
    AppServices& m_services;
    QPointer<QQuickItem> m_view;
    std::shared_ptr<bitchat::BitchatPublicRoom> m_room;
    SqlRow m_row;
    std::function<bool()> m_display;
    QString m_saveTitle;
};

}  // namespace

bool bitchatRowAuthorShown(bitchat::BitchatPublicRoom& room, const SqlRow& row) {
    // Tested first, so that no author choice can hide the user's own rows.
    if (bitchat::BitchatPublicRoom::ownRow(row)) return true;
    const std::string author = text(row, "author");
    if (!room.publicAuthorAllowed(author)) return false;
    // A missing choice hides the row: an allowed author is shown only when a choice is present and
    // not muted.
    const auto choice = room.authorChoice(author);
    return choice && !choice->muted();
}

// `display` is called without a test on every load and save, so it must not be empty. The row is
// copied into the opener, and later changes to the caller's row do not reach it.
std::shared_ptr<BitchatImageViewingOpener> bitchatRoomImageOpener(AppServices& services,
                                                                  std::shared_ptr<bitchat::BitchatPublicRoom> room,
                                                                  SqlRow row, std::function<bool()> display,
                                                                  QString saveTitle, QPointer<QQuickItem> view) {
    return std::make_shared<RoomImageOpener>(services, std::move(room), std::move(row), std::move(display),
                                             std::move(saveTitle), std::move(view));
}

std::shared_ptr<BitchatVoicePreviewOpener> bitchatRoomVoiceOpener(AppServices& services,
                                                                  std::shared_ptr<bitchat::BitchatPublicRoom> room,
                                                                  SqlRow row, std::function<bool()> display,
                                                                  QString saveTitle, QPointer<QQuickItem> view) {
    return std::make_shared<RoomVoiceOpener>(services, std::move(room), std::move(row), std::move(display),
                                             std::move(saveTitle), std::move(view));
}

}  // namespace ulvox
