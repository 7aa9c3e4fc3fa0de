/*
 * Turns the choices of the sort and filter modal into new PeopleListFilters values. A choice
 * arrives from QML as a name, is parsed to an enumerator, applied to a copy of the current filters
 * by one of the free functions, and written through the port at once. The controller keeps no
 * filter state of its own: its getters read the port on each call. In the graph set-up, changes to
 * the DevicesController values come back through notifiers that call settingsChanged.
 */
#include "ulvoxen_app/screens/people/filter_modal_controller.h"

#include <algorithm>
#include <array>
#include <string>
#include <string_view>

#include <QVariantMap>

#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/kernel/app_ui.h"
#include "ulvoxen_app/screens/kit/app_graph.h"

namespace ulvox {

namespace {

constexpr std::array kCriteria{SortCriteria::none, SortCriteria::ageAsc, SortCriteria::ageDesc, SortCriteria::nameAsc,
                               SortCriteria::nameDesc};

// Matches the exact, case-sensitive name against the same function that sort() uses for output, so
// a name read from the property can be passed back. An unknown name gives nullopt, which
// chooseSort ignores.
std::optional<SortCriteria> criterionNamed(const QString& name) {
    const std::string wanted = name.toStdString();
    for (const SortCriteria criterion : kCriteria) {
        if (sortCriteriaName(criterion) == wanted) return criterion;
    }
    return std::nullopt;
}

std::optional<DeviceStatus> statusNamed(const QString& name) {
    const std::string wanted = name.toStdString();
    // Offline is recognized as a name here, but withStatusChip then returns the filters unchanged,
    // so choosing it writes nothing.
    for (const DeviceStatus status : {DeviceStatus::all, DeviceStatus::online, DeviceStatus::offline, DeviceStatus::nearby}) {
        if (deviceStatusName(status) == wanted) return status;
    }
    return std::nullopt;
}

std::optional<DeviceType> typeNamed(const QString& name) {
    const std::string wanted = name.toStdString();
    for (const DeviceType type : {DeviceType::all, DeviceType::trusted, DeviceType::blacklisted}) {
        if (deviceTypeName(type) == wanted) return type;
    }
    return std::nullopt;
}

// The length is passed explicitly because a string_view need not end in a null character.
QString nameOf(std::string_view name) { return QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size())); }

}  // namespace

PeopleListFilters withSortCriterion(PeopleListFilters filters, SortCriteria criterion) {
    filters.sort = criterion;
    return filters;
}

PeopleListFilters withStatusChip(PeopleListFilters filters, DeviceStatus chip, bool selected) {
    // Only these two have a chip: "offline" is reached by no control here.
    if (chip != DeviceStatus::online && chip != DeviceStatus::nearby) return filters;
    // Both chips share the one status field, so selecting one replaces the other. Unselecting
    // clears the field only if it still holds that chip: with nearby set, an unselect of online
    // leaves nearby in place, whichever order the two chip events arrive in.
    if (selected) {
        filters.status = chip;
    } else if (filters.status == chip) {
        filters.status = DeviceStatus::all;
    }
    return filters;
}

PeopleListFilters withTypeChip(PeopleListFilters filters, DeviceType chip, bool selected) {
    // The type always has one chip selected: unselecting it keeps it.
    if (selected) filters.type = chip;
    return filters;
}

PeopleListFilters withGenderToggled(PeopleListFilters filters, Gender gender) {
    auto& genders = filters.genders;
    // A gender added again goes to the end: from A, B, toggling A twice gives B, A. The write port
    // compares the lists with their order, so that counts as a change from A, B.
    const auto found = std::find(genders.begin(), genders.end(), gender);
    if (found == genders.end()) {
        genders.push_back(gender);
    } else {
        genders.erase(found);
    }
    return filters;
}

// The defaults of the struct are the reset state, and they are also what current() returns while
// there is no read port.
PeopleListFilters resetPeopleFilters() { return PeopleListFilters{}; }

FilterModalController::FilterModalController(QObject* parent) : QObject(parent) {}

FilterModalController::~FilterModalController() = default;

void FilterModalController::componentComplete() {
    // Ports attached before completion stay in force and are not replaced by the graph's.
    if (m_attached) return;
    if (AppServices* services = AppGraph::of(this)) bindGraph(*services);
}

void FilterModalController::bindGraph(AppServices& services) {
    PeopleFilterPort port;
    if (services.contains<DevicesController>()) {
        const auto devices = services.read<DevicesController>();
        // The ports hold the devices controller weakly, so they do not keep it alive. Once it is
        // gone, reading yields the default filters and writing does nothing.
        const std::weak_ptr<DevicesController> weak = devices;
        port.read = [weak] {
            const auto controller = weak.lock();
            if (!controller) return PeopleListFilters{};
            // The values are matched by position, so their order must follow the field order of
            // PeopleListFilters.
            return PeopleListFilters{controller->typeFilter.value(), controller->statusFilter.value(),
                                     controller->genderFilter.value(), controller->sortCriteria.value()};
        };
        port.write = [weak](const PeopleListFilters& next) {
            const auto controller = weak.lock();
            if (!controller) return;
            // Each setting is its own observable value: only those that
            // changed notify, so the list rebuilds once per choice.
            if (controller->typeFilter.value() != next.type) controller->typeFilter = next.type;
            if (controller->statusFilter.value() != next.status) controller->statusFilter = next.status;
            if (controller->genderFilter.value() != next.genders) controller->genderFilter = next.genders;
            if (controller->sortCriteria.value() != next.sort) controller->sortCriteria = next.sort;
        };
        // The callback holds a bare this, so the registrations kept in m_notifiers must not
        // outlast this controller.
        auto follow = [this] { settingsChanged(); };
        m_notifiers.push_back(devices->typeFilter.addNotifier(follow));
        m_notifiers.push_back(devices->statusFilter.addNotifier(follow));
        m_notifiers.push_back(devices->genderFilter.addNotifier(follow));
        m_notifiers.push_back(devices->sortCriteria.addNotifier(follow));
    }
    // This runs even without a DevicesController: the texts still appear, the getters give
    // defaults, and apply returns early because the port is empty.
    attach(std::move(port), graphTexts(services));
}

void FilterModalController::attach(PeopleFilterPort port, AppLocalizations texts) {
    m_attached = true;
    m_port = std::move(port);
    m_texts = std::move(texts);
    Q_EMIT textsChanged();
    Q_EMIT changed();
}

PeopleListFilters FilterModalController::current() const { return m_port.read ? m_port.read() : PeopleListFilters{}; }

void FilterModalController::apply(const PeopleListFilters& next) {
    // Without a write port no signal goes out either, since there is nothing new to read.
    if (!m_port.write) return;
    m_port.write(next);
    // Emitted after the write, so that bindings reading the port again get the new values.
    Q_EMIT changed();
}

QString FilterModalController::sort() const { return nameOf(sortCriteriaName(current().sort)); }
QString FilterModalController::status() const { return nameOf(deviceStatusName(current().status)); }
QString FilterModalController::type() const { return nameOf(deviceTypeName(current().type)); }

QStringList FilterModalController::genders() const {
    QStringList names;
    for (const Gender gender : current().genders) names << nameOf(genderName(gender));
    return names;
}

QVariantMap FilterModalController::texts() const {
    if (!m_texts) return {};
    const AppLocalizations& t = *m_texts;
    return {
        {QStringLiteral("title"), t.sort_and_filter_title()},
        {QStringLiteral("sortBy"), t.sort_by_title()},
        {QStringLiteral("age"), t.sort_by_age()},
        {QStringLiteral("name"), t.sort_by_name()},
        {QStringLiteral("ascending"), t.sortAscending()},
        {QStringLiteral("descending"), t.sortDescending()},
        {QStringLiteral("filterBy"), t.filter_by_title()},
        {QStringLiteral("status"), t.filter_status_title()},
        {QStringLiteral("online"), t.filter_online()},
        {QStringLiteral("nearby"), t.filter_nearby()},
        {QStringLiteral("type"), t.filter_type_title()},
        {QStringLiteral("all"), t.filter_all()},
        {QStringLiteral("trusted"), t.filter_trusted()},
        {QStringLiteral("blacklisted"), t.filter_blacklisted()},
        {QStringLiteral("gender"), t.filter_gender_title()},
        {QStringLiteral("male"), t.gender_male()},
        {QStringLiteral("female"), t.gender_female()},
        {QStringLiteral("other"), t.gender_other()},
        {QStringLiteral("unspecified"), t.profileUnspecified()},
        {QStringLiteral("reset"), t.reset_button()},
        {QStringLiteral("apply"), t.apply_button()},
    };
}

void FilterModalController::chooseSort(const QString& criterion) {
    const auto chosen = criterionNamed(criterion);
    // The buttons name a direction; none comes back only through the reset.
    if (!chosen || *chosen == SortCriteria::none) return;
    const PeopleListFilters now = current();
    // Pressing the active direction again is no change and does not clear the sort order.
    if (now.sort == *chosen) return;
    apply(withSortCriterion(now, *chosen));
}

void FilterModalController::chooseStatus(const QString& chip, bool selected) {
    const auto status = statusNamed(chip);
    if (!status) return;
    const PeopleListFilters now = current();
    const PeopleListFilters next = withStatusChip(now, *status, selected);
    // Comparing the results covers the cases that withStatusChip leaves alone, such as an already
    // selected chip, so they cause neither a write nor a signal.
    if (next.status != now.status) apply(next);
}

void FilterModalController::chooseType(const QString& chip, bool selected) {
    const auto type = typeNamed(chip);
    if (!type) return;
    const PeopleListFilters now = current();
    const PeopleListFilters next = withTypeChip(now, *type, selected);
    // Unselecting the current type ends here: withTypeChip keeps it, next equals now, and nothing
    // is written.
    if (next.type != now.type) apply(next);
}

void FilterModalController::toggleGender(const QString& gender) {
    const auto chosen = genderFromName(gender.toStdString());
    if (!chosen) return;
    // A toggle adds or removes an entry, so the result differs from the current filters and needs
    // no comparison before the write.
    apply(withGenderToggled(current(), *chosen));
}

// Applied even when the filters are already at their defaults: the graph's write port then skips
// the equal settings, but changed is still emitted.
void FilterModalController::reset() { apply(resetPeopleFilters()); }

}  // namespace ulvox
