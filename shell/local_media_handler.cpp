/*
 * Answers the application's local media calls: it marks a recordings folder as a cache directory,
 * and it drives one capture indicator shown as a resident desktop notification. Calls enter
 * through `handle`; the indicator's state lives in `m_indicator`, which `redraw` turns into a
 * notification. Signals from the desktop come back through `onAction` and `onClosed` into
 * `sendStop`, which tells the application to stop. The indicator can change during each wait on
 * the desktop, so code that resumes must look at `m_indicator` again before using it.
 */
#include "shell/local_media_handler.h"

#include <fcntl.h>

#include <utility>

#include <QCoroTask>
#include <QStringList>

#include "shell/freedesktop_notifications.h"

#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"
#include "ulvoxen_app/kernel/platform/platform_channels.h"
#include "ulvoxen_app/kernel/platform/posix_file.h"

namespace ulvox {
namespace {

// A path where nothing exists counts as no folder.
bool isFolder(const std::string& path) {
    const auto status = posix::linkStatus(path);
    return status && posix::isDirectory(*status);
}

std::string cacheTagText() {
    return std::string(LocalMediaHandler::kCacheTagSignature) +
           "\n# This file is a cache directory tag created by Ulvoxen: its monitor recordings stay out of backups."
           "\n# For information about cache directory tags see https://bford.info/cachedir/\n";
}

// The text under `key`, cut at a character boundary.
std::string boundedText(const Value& arguments, const char* key) {
    const auto* text = arguments[key].text();
    if (text == nullptr) throw PlatformException("invalid-arguments", std::string("Expected ") + key);
    std::string bounded = *text;
    if (bounded.size() > LocalMediaHandler::kMaxTextBytes) {
        // `bounded[end]` is the first byte to be dropped. While it is a UTF-8 continuation byte
        // the cut would split a character, so it moves back to that character's lead byte. With a
        // three-byte character at 1022 to 1024, bytes 1024 and 1023 are continuations and 1022 is
        // the lead: the text keeps 1022 bytes, without the character.
        std::size_t end = LocalMediaHandler::kMaxTextBytes;
        while (end > 0 && (static_cast<unsigned char>(bounded[end]) & 0xC0) == 0x80) --end;
        bounded.resize(end);
    }
    return bounded;
}

// Callers dereference the token and account texts without a check of their own, so this has to run
// before they do.
void requireBinding(const Value& arguments) {
    const auto* token = arguments["token"].text();
    const auto* account = arguments["account"].text();
    if (token == nullptr || token->empty() || account == nullptr || account->empty()) {
        throw PlatformException("invalid-arguments", "Expected token and account");
    }
}

}  // namespace

LocalMediaHandler::LocalMediaHandler(FreedesktopNotifications& notifications) : m_notifications(&notifications) {
    // The handler is no QObject, so the notifications object serves as the connection's context.
    // Qt therefore does not drop the connection when the handler goes; the destructor does.
    m_actionConnection = QObject::connect(&notifications, &FreedesktopNotifications::residentAction, &notifications,
                                          [this](std::uint32_t serverId, const QString& action) {
                                              onAction(serverId, action);
                                          });
    m_closedConnection = QObject::connect(&notifications, &FreedesktopNotifications::residentClosed, &notifications,
                                          [this](std::uint32_t serverId) { onClosed(serverId); });
}

LocalMediaHandler::~LocalMediaHandler() {
    // The notifications outlive the handler and the connected lambdas hold `this`: left connected,
    // a later signal would reach a destroyed object. For a handler made without notifications the
    // connections are empty and this does nothing.
    QObject::disconnect(m_actionConnection);
    QObject::disconnect(m_closedConnection);
}

void LocalMediaHandler::install(PlatformChannels& channels) {
    m_channels = &channels;
    // The lambda holds `this`, so the handler must live as long as the channels may call it.
    channels.setNativeHandler(kChannel, [this](std::string method, Value arguments) {
        return handle(std::move(method), std::move(arguments));
    });
}

std::optional<std::string> LocalMediaHandler::shownToken() const {
    if (!m_indicator) return std::nullopt;
    return m_indicator->token;
}

QCoro::Task<Value> LocalMediaHandler::handle(std::string method, Value arguments) {
    // Comes before the check for notifications, since the cache tag needs no desktop service.
    if (method == "protectRecordings") co_return protectRecordings(arguments);
    if (m_notifications == nullptr) throw MissingPluginException(kChannel, method);
    if (method == "recordingCapabilities") co_return Value(kRecordingCapabilities);
    if (method == "present") co_return co_await present(std::move(arguments));
    if (method == "state" || method == "active" || method == "capture") {
        requireBinding(arguments);
        // `showsFor` goes first: it establishes that `m_indicator` holds a value. Once a stop was
        // sent the answer is false, even while the notification still shows the stopping text.
        co_return Value(showsFor(arguments) && !m_indicator->stopSent);
    }
    if (method == "recording") co_return co_await recording(std::move(arguments));
    if (method == "release") co_return co_await release(std::move(arguments));
    throw MissingPluginException(kChannel, method);
}

bool LocalMediaHandler::showsFor(const Value& arguments) const {
    // A `serverId` of 0 means nothing is on display: the desktop has not answered yet, or the user
    // dismissed the notification.
    return m_indicator && m_indicator->serverId != 0 && arguments["token"].text() &&
           *arguments["token"].text() == m_indicator->token && arguments["account"].text() &&
           *arguments["account"].text() == m_indicator->account;
}

QCoro::Task<Value> LocalMediaHandler::present(Value arguments) {
    requireBinding(arguments);
    Indicator next;
    next.token = *arguments["token"].text();
    next.account = *arguments["account"].text();
    // The texts are read before `m_indicator` is touched, so a missing one throws and leaves the
    // current indicator as it was.
    next.title = boundedText(arguments, "title");
    next.body = boundedText(arguments, "body");
    next.stop = boundedText(arguments, "stop");
    next.stopping = boundedText(arguments, "stopping");
    std::uint32_t replaces = 0;
    if (m_indicator) {
        if (m_indicator->token == next.token && m_indicator->account == next.account) {
            replaces = m_indicator->serverId;
        } else {
            // Another session's indicator: that session is over.
            const auto older = std::exchange(m_indicator, std::nullopt);
            // The old indicator is already out of `m_indicator`, so a call that arrives during
            // this wait does not find it showing.
            if (older->serverId != 0) co_await m_notifications->closeResident(older->serverId);
        }
    }
    m_indicator = std::move(next);
    const bool shown = co_await redraw();
    if (!shown && m_indicator && m_indicator->serverId == replaces) m_indicator.reset();
    co_return Value(shown);
}

QCoro::Task<bool> LocalMediaHandler::redraw() {
    if (!m_indicator) co_return false;
    // A copy, because `m_indicator` may be released or replaced during the wait below.
    const Indicator drawn = *m_indicator;
    QStringList actions;
    std::string body = drawn.body;
    // After a stop the notification offers no Stop action and leaves out the recording line.
    if (drawn.stopSent) {
        body = drawn.stopping;
    } else {
        actions << QString::fromUtf8(kStopAction) << QString::fromStdString(drawn.stop);
        if (drawn.recordingLine) body += "\n" + *drawn.recordingLine;
    }
    const auto serverId = co_await m_notifications->showResident(drawn.serverId, QString::fromStdString(drawn.title),
                                                                 QString::fromStdString(body), actions);
    // Released or replaced while the desktop answered: close what it shows.
    const bool same = m_indicator && m_indicator->token == drawn.token && m_indicator->account == drawn.account;
    // The binding is compared, not the identifier: a change to the same session's indicator during
    // the wait still counts as the same.
    if (!same) {
        if (serverId) co_await m_notifications->closeResident(*serverId);
        co_return false;
    }
    // The indicator keeps the identifier it had, since the desktop gave no new one.
    if (!serverId) co_return false;
    // `onAction` and `onClosed` match signals against this identifier; without it Stop would be
    // ignored.
    m_indicator->serverId = *serverId;
    co_return true;
}

QCoro::Task<Value> LocalMediaHandler::recording(Value arguments) {
    requireBinding(arguments);
    if (!showsFor(arguments) || m_indicator->stopSent) co_return Value(false);
    if (arguments["on"].isTrue()) {
        // A missing text throws before the assignment, so the previous line stays.
        m_indicator->recordingLine = boundedText(arguments, "body");
    } else {
        m_indicator->recordingLine.reset();
    }
    co_return Value(co_await redraw());
}

QCoro::Task<Value> LocalMediaHandler::release(Value arguments) {
    requireBinding(arguments);
    // A late release from an earlier session matches nothing here and leaves the newer indicator
    // showing.
    if (m_indicator && *arguments["token"].text() == m_indicator->token &&
        *arguments["account"].text() == m_indicator->account) {
        // Taken out before the wait: a `redraw` still waiting for the desktop then finds no
        // matching indicator and closes what it has just shown.
        const auto released = std::exchange(m_indicator, std::nullopt);
        if (released->serverId != 0) co_await m_notifications->closeResident(released->serverId);
    }
    co_return Value();
}

void LocalMediaHandler::onAction(std::uint32_t serverId, const QString& action) {
    // The signal covers every resident notification, so those of other owners are filtered out by
    // identifier.
    if (!m_indicator || m_indicator->serverId != serverId || action != QString::fromUtf8(kStopAction)) return;
    sendStop(true);
}

void LocalMediaHandler::onClosed(std::uint32_t serverId) {
    if (!m_indicator || m_indicator->serverId != serverId) return;
    sendStop(false);
}

void LocalMediaHandler::sendStop(bool stillShown) {
    if (m_channels == nullptr || !m_indicator) return;
    ValueMap binding;
    binding.append("token", m_indicator->token);
    binding.append("account", m_indicator->account);
    // Only the first stop redraws; each later one is still sent. Pressing Stop and then dismissing
    // the notification sends "stop" twice.
    const bool first = !m_indicator->stopSent;
    // Set before the task starts, so that its `redraw` draws the stopping text and "state" turns
    // false at once.
    m_indicator->stopSent = true;
    // Dismissed: nothing shows any more, and a later "state" says so.
    if (!stillShown) m_indicator->serverId = 0;
    // A signal handler cannot wait, so the work runs as an owned task. It carries its own copy of
    // the binding, which stays valid if the indicator is released meanwhile.
    m_tasks.start([this, binding = std::move(binding), stillShown, first]() -> QCoro::Task<void> {
        if (stillShown && first) co_await redraw();
        try {
            co_await m_channels->invokeApplication(kChannel, "stop", Value(binding));
        } catch (const MissingPluginException&) {
            // The application's indicators are gone: nothing left to stop.
        }
    }, "local media stop");
}

Value LocalMediaHandler::protectRecordings(const Value& arguments) const {
    const auto* version = arguments["version"].integer();
    const auto* path = arguments["path"].text();
    // An embedded null byte is refused because system calls would end the path there and act on a
    // different one.
    if (version == nullptr || *version != 1 || path == nullptr || path->empty() || path->front() != '/' ||
        path->find('\0') != std::string::npos) {
        throw PlatformException("invalid-arguments", "protectRecordings needs version 1 and an absolute path");
    }
    // The recordings folder itself, an account's folder in it, or a
    // recording's folder in that.
    std::string folder = posix::normalizePath(*path);
    // From UlvoxenRecordings/a/b the loop climbs from b to a to the recordings folder, with
    // `levels` at 2. One folder deeper, `levels` reaches 3 and the call is refused.
    int levels = 0;
    while (posix::lastSegment(folder) != kRecordingsFolderName) {
        if (++levels > 2 || folder == "/") {
            throw PlatformException("invalid-arguments", "protectRecordings needs a recordings folder");
        }
        folder = posix::parentPath(folder);
    }
    // Both are checked: the folder that gets the tag, and the path asked about, which may lie
    // below it.
    if (!isFolder(folder) || !isFolder(*path)) {
        throw PlatformException("unavailable", "The recordings folder is unavailable");
    }
    const auto tag = posix::joinPath(folder, kCacheTagName);
    const auto status = posix::linkStatus(tag);
    // Something other than a regular file under the tag's name is refused and not replaced.
    if (status && !posix::isRegularFile(*status)) {
        throw PlatformException("unavailable", "The recordings folder's cache tag is not a file");
    }
    if (!status) {
        try {
            // Written whole under another name first: a tag cut short by a
            // crash would not carry the signature.
            const auto part = tag + ".part";
            // A part file left by a crash would make the exclusive creation below fail.
            posix::removeFile(part);
            auto file = posix::openFile(part, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
            file.writeAt(asBytes(cacheTagText()), 0);
            // Synced before the rename, so the final name does not appear ahead of the content
            // after a power loss.
            file.sync();
            file.close();
            posix::renameFile(part, tag);
            // The rename is an entry in the folder, which needs a sync of its own to last.
            posix::synchronizeDirectory(folder);
        } catch (const FileSystemError& error) {
            throw PlatformException("unavailable", std::string("The cache tag cannot be written: ") + error.what());
        }
    }
    ValueMap answer;
    answer.append("version", 1);
    // The path goes back as it was given, not in its normalized form.
    answer.append("path", *path);
    answer.append("excluded", true);
    return Value(std::move(answer));
}

}  // namespace ulvox
