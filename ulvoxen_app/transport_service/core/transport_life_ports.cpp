// The defaults of the ports the transport's life asks through: a platform
// without a native discovery shell, Bluetooth permissions granted as on a
// desktop system, and the explanation through the application's screens.
#include <memory>
#include <utility>

#include <QCoroTask>
#include <QPointer>
#include <QUrl>
#include <QVariantMap>

#include "ulvox_async/async_errors.h"
#include "ulvoxen_app/kernel/app_ui.h"
#include "ulvoxen_app/transport_service/core/transport_lan_peers.h"
#include "ulvoxen_app/transport_service/core/transport_life_context.h"
#include "ulvoxen_app/transport_service/core/transport_radio_ports.h"
#include "ulvoxen_app/transport_service/core/transport_subsystem_ports.h"

namespace ulvox::transport {

LanTransport* TransportLifeContext::lan() const { return lanPeers.lanTransport(); }

QCoro::Task<void> TransportDiscoveryService::refresh() { co_return; }

QCoro::Task<bool> TransportDiscoveryService::enableBluetooth() { co_return false; }

QCoro::Task<void> TransportDiscoveryService::setEligibility(bool) { co_return; }

TransportBluetoothPermissions::~TransportBluetoothPermissions() = default;

QCoro::Task<bool> TransportBluetoothPermissions::requestBlePermissions() { co_return true; }

QCoro::Task<bool> TransportBluetoothPermissions::bluetoothNeedsLocation() { co_return false; }

TransportBluetoothPrompt::~TransportBluetoothPrompt() = default;

NativeFindingBeacon::~NativeFindingBeacon() = default;

namespace {

// The kit's notice dialog: the title, the explanation and one close button;
// its route settles when the user closes it, and the navigator ends the wait
// when it goes first.
constexpr const char* kExplanationPage = "qrc:/qt-project.org/imports/Ulvoxen/Kit/NoticeDialog.qml";

class AppUiBluetoothPrompt final : public TransportBluetoothPrompt {
public:
    explicit AppUiBluetoothPrompt(std::shared_ptr<AppUi> ui) : m_ui(std::move(ui)) {}

    std::optional<Context> currentContext() override {
        if (!m_ui || !m_ui->hasContext()) return std::nullopt;
        return Context([ui = QPointer<AppUi>(m_ui.get())] { return !ui.isNull() && ui->hasContext(); });
    }

    QCoro::Task<bool> explain(BluetoothExplanationTexts texts) override {
        QVariantMap properties;
        properties.insert(QStringLiteral("title"), QString::fromStdString(texts.title));
        properties.insert(QStringLiteral("text"), QString::fromStdString(texts.body));
        properties.insert(QStringLiteral("button"), QString::fromStdString(texts.button));
        properties.insert(QStringLiteral("dismissible"), false);
        try {
            auto showing = m_ui->showDialog(QUrl(QString::fromLatin1(kExplanationPage)), std::move(properties));
            const std::optional<QVariant> closed = co_await showing;
            co_return closed.has_value();
        } catch (const OperationCancelled&) {
            // The navigator went with the dialog open: the user never
            // closed it.
            co_return false;
        }
    }

private:
    std::shared_ptr<AppUi> m_ui;
};

}  // namespace

std::shared_ptr<TransportBluetoothPrompt> appUiBluetoothPrompt(std::shared_ptr<AppUi> ui) {
    return std::make_shared<AppUiBluetoothPrompt>(std::move(ui));
}

}  // namespace ulvox::transport
