/*
 * Serves the relay channel's calls and turns UPower's property signals into calls to the
 * application. install registers handle with the channels and subscribes on the bus; handle then
 * dispatches by method name to the D-Bus reading, to the writer of the autostart file or to a
 * fixed answer. A change signal passes no value on: the application gets a bare "changed" and can
 * ask "state", which reads the property afresh. The class keeps no copy of the background setting,
 * as the autostart file itself is the record.
 */
#include "shell/relay_handler.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <utility>

#include <QCoroDBusPendingCall>
#include <QCoroTask>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDBusVariant>

#include "ulvoxen_app/kernel/platform/app_log.h"
#include "ulvoxen_app/kernel/platform/platform_channels.h"

namespace ulvox {

namespace {

const QString kRelayUpowerService = QStringLiteral("org.freedesktop.UPower");
const QString kRelayUpowerPath = QStringLiteral("/org/freedesktop/UPower");
const QString kRelayUpowerInterface = QStringLiteral("org.freedesktop.UPower");
const QString kRelayPropertiesInterface = QStringLiteral("org.freedesktop.DBus.Properties");
const QString kRelayOnBattery = QStringLiteral("OnBattery");
// UPower answers at once when it runs; a stuck bus must not hold the relay.
constexpr int kRelayUpowerTimeoutMs = 2000;

// Throws when the arguments are no map, lack "enabled" or hold something other than a bool there.
// Both callers evaluate it before they change anything.
bool relayEnabledArgument(const Value& arguments) {
    const auto* map = arguments.map();
    const auto* enabled = map != nullptr ? map->find("enabled") : nullptr;
    if (enabled == nullptr || !enabled->isBool()) throw PlatformException("invalid-arguments", "Expected enabled");
    return *enabled->boolean();
}

// One argument of an Exec key: always quoted, with the characters that stay
// special inside quotes escaped, then escaped again as a string value, and
// "%" doubled so no field code is read into it.
std::string relayExecArgument(const std::string& argument) {
    // Two passes, because a reader undoes two layers: the string value first, then the quoting.
    // The path /opt/a$b becomes "/opt/a\$b" in the first pass and "/opt/a\\$b" in the second; a
    // single backslash in the path ends up as four.
    std::string quoted = "\"";
    for (const char character : argument) {
        // A newline would end the Exec line early, so control characters are refused. The cast
        // keeps the bytes of UTF-8 names, negative where char is signed, from being taken for
        // control characters.
        if (static_cast<unsigned char>(character) < 0x20 || character == 0x7f) {
            throw PlatformException("unavailable", "Executable path cannot be started at log-in");
        }
        if (character == '"' || character == '`' || character == '$' || character == '\\') quoted += '\\';
        quoted += character;
    }
    quoted += '"';
    std::string value;
    for (const char character : quoted) {
        if (character == '\\') {
            value += "\\\\";
        } else if (character == '%') {
            value += "%%";
        } else {
            value += character;
        }
    }
    return value;
}

}  // namespace

RelayHandler::RelayHandler(PlatformChannels& channels, const QDBusConnection& bus, std::string autostartFolder,
                           std::string executable)
    : m_channels(channels),
      m_busName(bus.name()),
      m_autostartFolder(std::move(autostartFolder)),
      m_executable(std::move(executable)) {}

// The registered lambda captures this, so it must be gone before the object is. Without install
// nothing was registered, and the channel is left alone.
RelayHandler::~RelayHandler() {
    if (m_installed) m_channels.setNativeHandler(kRelayChannel, {});
}

std::string RelayHandler::defaultAutostartFolder() {
    const char* config = std::getenv("XDG_CONFIG_HOME");
    // A relative configuration folder is ignored, as desktops do.
    if (config != nullptr && config[0] == '/') return std::string(config) + "/autostart";
    // Without HOME the result is /.config/autostart, still an absolute path.
    const char* home = std::getenv("HOME");
    return std::string(home != nullptr ? home : "") + "/.config/autostart";
}

std::string RelayHandler::autostartFile() const {
    return (std::filesystem::path(m_autostartFolder) / kAutostartName).string();
}

std::string RelayHandler::autostartEntry(const std::string& executable) {
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=Ulvoxen\n"
           "Exec=" +
           relayExecArgument(executable) +
           "\n"
           "Terminal=false\n"
           "X-GNOME-Autostart-enabled=true\n";
}

void RelayHandler::install() {
    m_channels.setNativeHandler(kRelayChannel, [this](std::string method, Value arguments) {
        return handle(std::move(method), std::move(arguments));
    });
    m_installed = true;
    auto bus = QDBusConnection(m_busName);
    // SLOT names the slot by its text, so the parameter types here must stay equal to the
    // declaration in the header. A failed subscription is only logged; calls on the channel are
    // still answered.
    if (!bus.connect(kRelayUpowerService, kRelayUpowerPath, kRelayPropertiesInterface,
                     QStringLiteral("PropertiesChanged"), this,
                     SLOT(upowerPropertiesChanged(QString, QVariantMap, QStringList)))) {
        qCWarning(lcPlatform) << "Power changes cannot be followed:" << bus.lastError().message();
    }
}

void RelayHandler::upowerPropertiesChanged(const QString& interfaceName, const QVariantMap& changed,
                                           const QStringList& invalidated) {
    if (interfaceName != kRelayUpowerInterface) return;
    // A service may list a property as invalidated instead of sending its new value. Either
    // counts, as the value is not read here.
    if (!changed.contains(kRelayOnBattery) && !invalidated.contains(kRelayOnBattery)) return;
    // A slot cannot await, so the call runs as a task held by m_notifications.
    m_notifications.start([this]() -> QCoro::Task<void> {
        try {
            auto call = m_channels.invokeApplication(kRelayChannel, "changed", Value());
            co_await call;
        } catch (const std::exception& error) {
            // The application listens only once it asked for the power state.
            qCDebug(lcPlatform) << "Power change not delivered:" << error.what();
        }
    });
}

// Answers an empty map after an error reply, a timeout of two seconds or a value that is no bool,
// so the caller can tell "unknown" from powered false.
QCoro::Task<Value> RelayHandler::state() {
    auto message = QDBusMessage::createMethodCall(kRelayUpowerService, kRelayUpowerPath, kRelayPropertiesInterface,
                                                  QStringLiteral("Get"));
    message << kRelayUpowerInterface << kRelayOnBattery;
    auto bus = QDBusConnection(m_busName);
    QDBusPendingCall pending = bus.asyncCall(message, kRelayUpowerTimeoutMs);
    const QDBusMessage reply = co_await pending;
    ValueMap answer;
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
        qCDebug(lcPlatform) << "Power supply unknown:" << reply.errorMessage();
        co_return Value(answer);
    }
    // Get wraps the value in a D-Bus variant, which has to be opened before its type can be
    // checked.
    const auto onBattery = qvariant_cast<QDBusVariant>(reply.arguments().constFirst()).variant();
    if (onBattery.typeId() == QMetaType::Bool) answer.set("powered", !onBattery.toBool());
    co_return Value(answer);
}

void RelayHandler::writeAutostart(bool enabled) const {
    namespace fs = std::filesystem;
    const fs::path file = autostartFile();
    std::error_code error;
    if (!enabled) {
        // Removing a file that does not exist sets no error, so disabling twice succeeds.
        fs::remove(file, error);
        if (error) throw PlatformException("unavailable", "Autostart entry could not be removed");
        return;
    }
    // Built before a folder or file is touched: a path that cannot be quoted throws here and
    // leaves the disk as it was.
    const auto entry = autostartEntry(m_executable);
    fs::create_directories(file.parent_path(), error);
    if (error) throw PlatformException("unavailable", "Autostart entry could not be written");
    // Written beside the entry and renamed over it, so a session starting
    // meanwhile never reads half an entry.
    const fs::path temporary = file.string() + ".tmp";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << entry;
        // Pushes the buffered bytes out, so that a full disk shows in the check below and not in
        // the destructor, which reports nothing.
        out.flush();
        if (!out) {
            fs::remove(temporary, error);
            throw PlatformException("unavailable", "Autostart entry could not be written");
        }
    }
    fs::rename(temporary, file, error);
    if (error) {
        fs::remove(temporary, error);
        throw PlatformException("unavailable", "Autostart entry could not be written");
    }
}

// The parameters are taken by value so that they live in the coroutine's own frame while it is
// suspended.
QCoro::Task<Value> RelayHandler::handle(std::string method, Value arguments) {
    if (method == "state") {
        auto reading = state();
        co_return co_await reading;
    }
    if (method == "active") {
        m_active = relayEnabledArgument(arguments);
        co_return Value(true);
    }
    if (method == "setBackground") {
        writeAutostart(relayEnabledArgument(arguments));
        co_return Value(true);
    }
    if (method == "backgroundLaunchRegistered") {
        // With an error code the check answers false for a path that cannot be examined, instead
        // of throwing.
        std::error_code error;
        co_return Value(std::filesystem::is_regular_file(autostartFile(), error));
    }
    if (method == "hiddenLaunch" || method == "claimHiddenExit") co_return Value(false);
    if (method == "cancelBackgroundEnable") co_return Value();
    throw MissingPluginException(kRelayChannel, method);
}

}  // namespace ulvox
