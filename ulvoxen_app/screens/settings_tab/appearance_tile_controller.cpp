/*
 * Shows the appearance service's theme mode and contrast, and passes the user's choices on to it.
 * The getters read the service directly, so its changed signal need only be forwarded. Each choice
 * runs as a task through apply(), which waits for the save and remembers a choice that was not
 * stored. retry() sends that choice again, provided the service still holds it.
 */
#include "ulvoxen_app/screens/settings_tab/appearance_tile_controller.h"

#include <array>
#include <exception>
#include <utility>

#include <QCoroTask>
#include <QDebug>

#include "ulvoxen_app/device_state/appearance/appearance_service.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/kernel/app_ui.h"
#include "ulvoxen_app/screens/kit/app_graph.h"

namespace ulvox {

namespace {

// This order ties the labels to the indexes: modeLabels(), modeIndex() and chooseMode() all use
// it, so index 2 is dark in each of them.
constexpr std::array<ThemeMode, 3> kModes{ThemeMode::system, ThemeMode::light, ThemeMode::dark};

}  // namespace

QString appearanceLabel(const AppLocalizations& texts, ThemeMode mode) {
    switch (mode) {
    case ThemeMode::light:
        return texts.appearanceLight();
    case ThemeMode::dark:
        return texts.appearanceDark();
    case ThemeMode::system:
        break;
    }
    return texts.appearanceAutomatic();
}

AppearanceTileController::AppearanceTileController(QObject* parent)
    : QObject(parent), m_alive(std::make_shared<const int>(0)) {}

AppearanceTileController::~AppearanceTileController() {
    QObject::disconnect(m_connection);
    // Lets an apply() still waiting for its save see that the controller is gone.
    m_alive.reset();
}

void AppearanceTileController::componentComplete() {
    if (m_attached) return;
    AppServices* services = AppGraph::of(this);
    if (!services) return;
    const auto service = services->contains<AppearanceService>() ? services->read<AppearanceService>() : nullptr;
    attach(service, graphTexts(*services));
}

void AppearanceTileController::attach(std::shared_ptr<AppearanceService> service, AppLocalizations texts) {
    m_attached = true;
    // A repeated attach() must drop the former service's signal, or its changes would still be
    // announced here.
    QObject::disconnect(m_connection);
    m_service = std::move(service);
    m_texts = std::move(texts);
    if (m_service) {
        m_connection = connect(m_service.get(), &AppearanceService::changed, this, [this] { Q_EMIT changed(); });
    }
    Q_EMIT changed();
}

QString AppearanceTileController::modeText() const {
    if (!m_texts || !m_service) return {};
    return appearanceLabel(*m_texts, m_service->mode());
}

int AppearanceTileController::modeIndex() const {
    if (!m_service) return -1;
    for (std::size_t i = 0; i < kModes.size(); ++i) {
        if (kModes.at(i) == m_service->mode()) return static_cast<int>(i);
    }
    // No entry matches, so no mode is shown as selected; a missing service gives the same result.
    return -1;
}

QStringList AppearanceTileController::modeLabels() const {
    if (!m_texts) return {};
    QStringList labels;
    for (const ThemeMode mode : kModes) labels.append(appearanceLabel(*m_texts, mode));
    return labels;
}

bool AppearanceTileController::contrast() const { return m_service && m_service->userHighContrast(); }

void AppearanceTileController::chooseMode(int index) {
    // An index outside 0 to 2, such as the -1 from modeIndex(), is ignored.
    if (!m_service || index < 0 || index >= static_cast<int>(kModes.size())) return;
    const Choice choice{false, kModes.at(static_cast<std::size_t>(index)), false};
    m_tasks.start([this, choice]() { return apply(choice); }, "Appearance mode");
}

void AppearanceTileController::chooseContrast(bool value) {
    if (!m_service) return;
    // The mode is a filler here: with the first field true, apply() and stillHeld() look at the
    // contrast value alone.
    const Choice choice{true, ThemeMode::system, value};
    m_tasks.start([this, choice]() { return apply(choice); }, "Appearance contrast");
}

void AppearanceTileController::retry() {
    // If dark failed to save and the user has since chosen light, the service no longer holds dark
    // and the retry does nothing.
    if (!m_failed || !stillHeld(*m_failed)) return;
    const Choice choice = *m_failed;
    m_tasks.start([this, choice]() { return apply(choice); }, "Appearance retry");
}

bool AppearanceTileController::stillHeld(const Choice& choice) const {
    if (!m_service) return false;
    return choice.contrast ? m_service->userHighContrast() == choice.value : m_service->mode() == choice.mode;
}

QCoro::Task<void> AppearanceTileController::apply(Choice choice) {
    const std::weak_ptr<const int> alive = m_alive;
    // Keeps the service alive during the save, even if attach() replaces m_service meanwhile.
    const std::shared_ptr<AppearanceService> service = m_service;
    // Clears the earlier failure before the new attempt, so it is not shown while this one runs.
    m_failed.reset();
    Q_EMIT changed();
    bool saved = false;
    try {
        const SharedResult<bool> saving = choice.contrast ? service->setContrast(choice.value)
                                                          : service->setMode(choice.mode);
        // An exception leaves saved at false, so it counts the same as a save that reports false.
        saved = co_await saving;
    } catch (const std::exception& error) {
        qWarning() << "Appearance not stored:" << error.what();
    }
    if (alive.expired()) co_return;
    // A newer choice made meanwhile is not this one's to report.
    if (!saved && stillHeld(choice)) m_failed = choice;
    Q_EMIT changed();
}

}  // namespace ulvox
