// TrustedDevicesController: the saved contacts in the transport's order,
// each with its verification state; a verified contact has the switch that
// allows or refuses its recognition and offers "Untrust", an unverified one
// offers "Reset pairing". One action runs per contact at a time (the busy
// set); the switch follows the recorded choice, so it turns at once, before
// the discovery identity has stored it.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <QtQml/qqmlregistration.h>
#include <QCoroFwd>
#include <QObject>
#include <QString>
#include <QVariantList>
#include <QVariantMap>

#include "ulvox_async/task_owner.h"
#include "ulvoxen_app/l10n/app_localizations.h"

namespace ulvox {

class AppServices;

inline constexpr const char* kTrustedDevicesPageUrl =
    "qrc:/qt-project.org/imports/Ulvoxen/Contacts/TrustedDevicesPage.qml";

// What the page reads of one known contact.
struct TrustedContactFacts {
    std::string id;
    std::string nickname;
    bool verified = false;
    // Permitted under the contact-access and beacon rules.
    bool permitted = false;
    // The recognition choice last set, if any.
    std::optional<bool> choice;
    // What the discovery identity answers for the contact.
    bool allowsRecognition = false;
};

// Off when the contact is not permitted or its recorded choice refuses
// recognition; otherwise what the discovery identity allows.
bool recognitionSwitchValue(const TrustedContactFacts& facts);

struct TrustedDevicesPorts {
    std::function<std::vector<TrustedContactFacts>()> read;
    // The recognition change, reporting its own failure.
    std::function<QCoro::Task<void>(std::string id, bool allowed)> setRecognition;
    // The confirmed untrust (verified) or pairing reset, reporting its own
    // failure; a declined confirmation does nothing.
    std::function<QCoro::Task<void>(std::string id, bool verified)> reset;
};

class TrustedDevicesController : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by showTrustedDevices")
    Q_PROPERTY(QVariantList rows READ rows NOTIFY changed)
    Q_PROPERTY(bool empty READ empty NOTIFY changed)
    Q_PROPERTY(QVariantMap texts READ texts CONSTANT)
public:
    TrustedDevicesController(TrustedDevicesPorts ports, AppLocalizations texts, QObject* parent = nullptr);
    ~TrustedDevicesController() override;

    // [{id, nickname, verified, status, switchOn, busy, resetText}].
    QVariantList rows() const;
    bool empty() const { return m_contacts.empty(); }
    QVariantMap texts() const;
    const std::vector<TrustedContactFacts>& contacts() const { return m_contacts; }
    bool busy(const std::string& id) const { return m_busy.contains(id); }

    // Reads the contacts again.
    void refresh();
    Q_INVOKABLE void setRecognition(const QString& id, bool allowed);
    Q_INVOKABLE void reset(const QString& id);

Q_SIGNALS:
    void changed();
    void closeRequested();

private:
    void run(std::string id, std::function<QCoro::Task<void>()> action);
    QCoro::Task<void> runSteps(std::string id, std::function<QCoro::Task<void>()> action,
                               std::weak_ptr<const int> alive);

    TrustedDevicesPorts m_ports;
    AppLocalizations m_texts;
    std::vector<TrustedContactFacts> m_contacts;
    std::set<std::string> m_busy;
    std::shared_ptr<const int> m_alive = std::make_shared<const int>(0);
    TaskOwner m_tasks;
};

// The page over the graph's transport service; completes when it closed.
QCoro::Task<void> showTrustedDevices(AppServices& services);
// The settings' contacts entry. Does not wait for the page.
void openTrustedDevices(AppServices& services);

}  // namespace ulvox
