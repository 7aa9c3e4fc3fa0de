// The page on which the user edits their own contact details, the values
// contact cards are made from: one editor per field, every field checked
// with its own normalisation at save time (at most five phone numbers and
// five e-mail addresses, one per line, blank lines ignored), and a write
// only when the profile still owns the revision the page started from, so
// an edit made on an outdated copy never overwrites newer details.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include <QCoroFwd>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QtQml/qqmlregistration.h>

#include "ulvox_async/task_owner.h"
#include "ulvoxen_app/contact_book/contacts/contact_details_profile.h"
#include "ulvoxen_app/l10n/app_localizations.h"

namespace ulvox {

class AppLifecycleBinding;
class AppServices;
class AppUi;

inline constexpr const char* kContactDetailsPageUrl =
    "qrc:/qt-project.org/imports/Ulvoxen/Bubbles/ContactDetailsPage.qml";

struct ContactDetailsPageInputs {
    std::shared_ptr<ContactDetailsProfile> profile;
    // The page's route is the current one.
    std::function<bool()> routeCurrent;
    AppLifecycleBinding* lifecycle = nullptr;
    // The short message after a save, where the screen has a message area.
    std::function<void(const QString&)> message;
};

class ContactDetailsPageController : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by showContactDetailsPage")
    Q_PROPERTY(bool loading READ loading NOTIFY changed)
    Q_PROPERTY(bool editing READ editing NOTIFY changed)
    Q_PROPERTY(bool retryShown READ retryShown NOTIFY changed)
    Q_PROPERTY(bool saving READ saving NOTIFY changed)
    Q_PROPERTY(bool saveFailed READ saveFailed NOTIFY changed)
    Q_PROPERTY(bool saveEnabled READ saveEnabled NOTIFY changed)
    Q_PROPERTY(QVariantList fields READ fields NOTIFY changed)
    Q_PROPERTY(QStringList fieldKeys READ fieldKeys CONSTANT)
    Q_PROPERTY(QVariantMap texts READ texts CONSTANT)
public:
    static constexpr std::size_t kFieldCount = 7;

    ContactDetailsPageController(ContactDetailsPageInputs inputs, AppLocalizations texts, QObject* parent = nullptr);
    ~ContactDetailsPageController() override;

    bool loading() const { return m_loading; }
    // A revision is known and the profile is current.
    bool editing() const;
    bool retryShown() const;
    bool saving() const { return m_saving; }
    bool saveFailed() const { return m_saveFailed; }
    bool saveEnabled() const { return m_dirty && !m_saving; }
    bool dirty() const { return m_dirty; }
    // [{key, label, text, invalid, multiline, maxLength, capitalization}].
    QVariantList fields() const;
    QVariantMap texts() const;
    QStringList fieldKeys() const;
    const std::set<ContactDetailField>& invalidFields() const { return m_invalid; }
    QString text(ContactDetailField field) const { return m_editors[static_cast<std::size_t>(field)]; }

    Q_INVOKABLE void load();
    Q_INVOKABLE void edit(const QString& field, const QString& text);
    Q_INVOKABLE void save();
    void setRouteCurrent(std::function<bool()> routeCurrent) { m_inputs.routeCurrent = std::move(routeCurrent); }
    // The page's route changed; a route that stopped being current raises the generation.
    Q_INVOKABLE void routeChanged();

Q_SIGNALS:
    void changed();
    // Bring the field's block into view.
    void revealField(const QString& field);
    void closeRequested();

private:
    bool current() const;
    QCoro::Task<void> loadSteps();
    QCoro::Task<void> saveSteps(ContactDetails details, ContactDetailsRevision revision, std::uint64_t generation);
    void lifecycleChanged();

    ContactDetailsPageInputs m_inputs;
    AppLocalizations m_texts;
    std::array<QString, kFieldCount> m_editors;
    std::set<ContactDetailField> m_invalid;
    std::optional<ContactDetailsRevision> m_revision;
    std::uint64_t m_generation = 0;
    bool m_routeWasCurrent = true;
    bool m_loading = true;
    bool m_saving = false;
    bool m_saveFailed = false;
    bool m_dirty = false;
    QMetaObject::Connection m_lifecycleConnection;
    std::shared_ptr<const int> m_alive;
    TaskOwner m_tasks;
};

// Opens the page for the profile and completes when it closed.
QCoro::Task<void> showContactDetailsPage(AppUi& ui, AppLocalizations texts, std::shared_ptr<ContactDetailsProfile> profile);
// The settings' "contact details" entry: the page for the graph's profile,
// when it has one. Does not wait for the page.
void openContactDetails(AppServices& services);

}  // namespace ulvox
