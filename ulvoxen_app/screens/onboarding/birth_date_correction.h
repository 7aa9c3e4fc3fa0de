// The correction of a stored birth date from the settings: the age gate page
// in its correction form, or, when the stored date is locked (it gives 13 to
// 15 years), the confirmation that erases the local data and starts over,
// which is the only way to enter another date then.
#pragma once

#include <optional>

#include <QObject>
#include <QQmlParserStatus>
#include <QVariant>
#include <QtQml/qqmlregistration.h>

#include "ulvox_async/shared_result.h"
#include "ulvoxen_app/screens/kit/reset_dialog_controller.h"

namespace ulvox {

class AppServices;

inline constexpr const char* kAgeGatePageUrl = "qrc:/qt-project.org/imports/Ulvoxen/Onboarding/AgeGatePage.qml";
inline constexpr const char* kBirthDateResetDialogUrl =
    "qrc:/qt-project.org/imports/Ulvoxen/Onboarding/BirthDateResetDialog.qml";

// Opens the one or the other on the graph's navigator; the result settles
// when it is closed, nothing when no screen is mounted.
std::optional<SharedResult<QVariant>> openBirthDateCorrection(AppServices& services);

// The reset confirmation of a locked birth date: "Correct my date", its
// explanation and "Erase and start over", which asks the runtime to erase
// the whole local data and rebuild the graph (removing this dialog with the
// old screens).
class BirthDateResetController : public ResetDialogController, public QQmlParserStatus {
    Q_OBJECT
    Q_INTERFACES(QQmlParserStatus)
    QML_ELEMENT
public:
    explicit BirthDateResetController(QObject* parent = nullptr);

    void attach(AppServices& services);
    void classBegin() override {}
    void componentComplete() override;

private:
    bool m_attached = false;
};

}  // namespace ulvox
