/*
 * Runs the translation of one message and keeps the state its view shows: the source language, the
 * result, missing language packs and failure. New services or inputs lead to a queued automatic
 * offer, while the user's request starts a translation directly; both end in the same coroutine.
 * Work that finishes late is held off by counters for clears, inputs and services, compared with
 * the values taken at the start. Tasks that may outlast the controller reach it through a shared
 * block whose owner pointer the destructor empties.
 */
#include "ulvoxen_app/screens/bubbles/message_translation_controller.h"

#include <algorithm>

#include <QCoroTask>
#include <QLocale>
#include <QMetaObject>

#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/kernel/app_ui.h"
#include "ulvoxen_app/screens/bubbles/translation_languages.h"
#include "ulvoxen_app/screens/bubbles/translation_pack_pages.h"

namespace ulvox {

namespace {

// A tag QLocale does not know yields the C locale, which is treated as left-to-right.
bool isRightToLeftTag(const QString& tag) {
    const QLocale locale(tag);
    if (locale.language() == QLocale::C) return false;
    return locale.textDirection() == Qt::RightToLeft;
}

}  // namespace

MessageTranslationController::MessageTranslationController(AppLocalizations texts, QObject* parent)
    : QObject(parent), m_texts(std::move(texts)), m_live(std::make_shared<Live>(Live{this})) {}

MessageTranslationController::~MessageTranslationController() {
    // Emptied first, so that a continuation which has already locked the block also finds no
    // owner.
    m_live->owner = nullptr;
    if (m_uiConnection) disconnect(m_uiConnection);
}

// May be called again with other services. A different registry only invalidates the checks
// captured earlier; a different AppUi also clears the result; a different runtime further drops
// the manual source and leaves translation unavailable until the new runtime has answered.
void MessageTranslationController::attach(AppServices& services, Options options) {
    m_options = std::move(options);
    std::shared_ptr<TranslationRuntime> runtime =
        services.contains<TranslationRuntime>() ? services.read<TranslationRuntime>() : nullptr;
    m_preferences = services.contains<TranslationPreferences>() ? services.read<TranslationPreferences>() : nullptr;
    m_packPages = services.contains<TranslationPackPages>() ? services.read<TranslationPackPages>() : nullptr;
    if (&services != m_services) ++m_servicesGeneration;
    m_services = &services;
    std::shared_ptr<AppUi> ui = services.contains<AppUi>() ? services.read<AppUi>() : nullptr;
    if (ui != m_ui) {
        if (m_uiConnection) disconnect(m_uiConnection);
        m_ui = ui;
        if (m_ui) {
            m_uiConnection = connect(m_ui.get(), &AppUi::contentVisibleChanged, this,
                                     &MessageTranslationController::onContentVisibility);
        }
        clear();
    }
    if (runtime != m_runtime) {
        m_runtime = std::move(runtime);
        m_manualSource.reset();
        m_available = false;
        clear();
        askAvailability();
    }
    Q_EMIT changed();
    offerAutomatic();
}

// The old pair and offer must be read before the inputs are replaced. With unchanged text and
// conversation, a detected source going from es to fr under the target en still clears the result,
// because the pair changed; a new mayTranslate callback alone keeps it.
void MessageTranslationController::setInputs(Inputs inputs) {
    const bool otherMessage = inputs.text != m_inputs.text || !(inputs.conversation == m_inputs.conversation);
    const auto oldPair = pair();
    const bool offered = offerAutomaticFlag();
    m_inputs = std::move(inputs);
    if (otherMessage) {
        ++m_inputGeneration;
        m_manualSource.reset();
    }
    if (otherMessage || !(pair() == oldPair)) clear();
    // An offer that was withdrawn may start again if it comes back later.
    if (offered && !offerAutomaticFlag()) m_automaticStarted = false;
    Q_EMIT changed();
    offerAutomatic();
}

void MessageTranslationController::askAvailability() {
    if (!m_runtime) return;
    const std::weak_ptr<Live> live = m_live;
    const auto runtime = m_runtime;
    m_tasks.start(
        [live, runtime]() -> QCoro::Task<void> {
            bool answer = false;
            try {
                auto asking = runtime->isAvailable();
                answer = co_await asking;
            } catch (const std::exception& error) {
                qDebug("The translation engine did not answer: %s", error.what());
            }
            const auto current = live.lock();
            auto* self = current ? current->owner : nullptr;
            // The answer of a runtime that was replaced in the meantime is dropped. An exception
            // above leaves the answer false, so it counts as unavailable.
            if (!self || self->m_runtime != runtime) co_return;
            const auto targets = runtime->catalogue().targetLanguages();
            self->m_available =
                answer && std::find(targets.begin(), targets.end(), translationLanguageTag(self->m_options.locale).toStdString()) != targets.end();
            Q_EMIT self->changed();
            self->offerAutomatic();
        },
        "translation availability");
}

bool MessageTranslationController::canTranslate() const {
    return m_runtime && m_available && (!m_inputs.mayTranslate || m_inputs.mayTranslate());
}

// The user's choice comes first. A detected language is used only outside safety messages, which
// therefore have no source until one is chosen.
std::optional<QString> MessageTranslationController::source() const {
    if (m_manualSource) return m_manualSource;
    if (m_inputs.automaticSource && !m_inputs.safety) return QString::fromStdString(*m_inputs.automaticSource);
    return std::nullopt;
}

// Without a source the target stands on both sides, such as en to en. That is only a placeholder,
// so hasRoute tests the source before it asks the catalogue.
TranslationDirection MessageTranslationController::pair() const {
    const std::string target = translationLanguageTag(m_options.locale).toStdString();
    const auto chosen = source();
    return {chosen ? chosen->toStdString() : target, target};
}

bool MessageTranslationController::hasRoute() const {
    return m_runtime && source() && m_runtime->catalogue().route(pair()).has_value();
}

QString MessageTranslationController::mode() const {
    if (!m_runtime || !canTranslate()) return QStringLiteral("original");
    return hasRoute() ? QStringLiteral("translated") : QStringLiteral("offer");
}

bool MessageTranslationController::offerAutomaticFlag() const {
    return !m_manualSource && m_inputs.automaticSource && !m_inputs.safety;
}

QString MessageTranslationController::sourceLine() const {
    const auto chosen = source();
    if (!chosen) return {};
    return translationLanguageName(*chosen, m_options.locale) + QStringLiteral(" · ") + m_texts.translationOnDevice();
}

// The order matters because states can overlap: a repeated run keeps the earlier translation, so
// missing packs must win over the toggle, and the toggle hides a failure.
QString MessageTranslationController::action() const {
    if (m_busy) return QStringLiteral("working");
    if (!m_missing.empty()) return QStringLiteral("prepare");
    if (m_translation) return QStringLiteral("toggle");
    if (m_failed) return QStringLiteral("failed");
    return QStringLiteral("translate");
}

QString MessageTranslationController::actionText() const {
    const QString kind = action();
    if (kind == QLatin1String("working")) return m_texts.translationWorking();
    if (kind == QLatin1String("prepare")) return m_texts.translationPrepareLanguage();
    if (kind == QLatin1String("toggle")) {
        return showTranslation() ? m_texts.translationShowOriginal() : m_texts.translationShowResult();
    }
    if (kind == QLatin1String("failed")) return m_texts.retryAction();
    return m_texts.translationAction();
}

bool MessageTranslationController::originalRightToLeft() const { return m_inputs.text.isRightToLeft(); }

bool MessageTranslationController::translationRightToLeft() const {
    // The script is tested first, so a language normally written left-to-right counts as
    // right-to-left when its locale names the Arab script.
    return m_options.locale.script == QLatin1String("Arab") || isRightToLeftTag(m_options.locale.language);
}

QString MessageTranslationController::translationLocale() const { return translationLocaleTag(m_options.locale); }

// Returns a check that can be asked again after each suspension and holds only while the message,
// services, route, visibility and permission still fit. Counter and text are both compared: a text
// that changes from A to B and back to A still fails, because the counter moved on twice.
MessageTranslationController::Check MessageTranslationController::capture() {
    const std::weak_ptr<Live> live = m_live;
    const QString text = m_inputs.text;
    const auto conversation = m_inputs.conversation;
    const std::uint64_t inputs = m_inputGeneration;
    const std::uint64_t services = m_servicesGeneration;
    const AppUi::Guard visible = m_ui ? m_ui->captureVisibleContent() : AppUi::Guard([] { return true; });
    return [live, text, conversation, inputs, services, visible]() {
        const auto current = live.lock();
        auto* self = current ? current->owner : nullptr;
        if (!self) return false;
        if (self->m_options.routeCurrent && !self->m_options.routeCurrent()) return false;
        if (self->m_inputGeneration != inputs || self->m_inputs.text != text ||
            !(self->m_inputs.conversation == conversation)) {
            return false;
        }
        if (!visible()) return false;
        if (self->m_inputs.mayTranslate && !self->m_inputs.mayTranslate()) return false;
        return self->m_servicesGeneration == services;
    };
}

// Raising the generation cuts off a running translation, which then neither stores its result nor
// resets the busy flag; that is why the flag is reset here. The manual source is kept, and callers
// emit the change themselves.
void MessageTranslationController::clear() {
    ++m_generation;
    m_translation.reset();
    m_missing.clear();
    m_busy = false;
    m_showing = false;
    m_failed = false;
    m_automaticStarted = false;
}

// Hiding the content discards the translated text. When it is visible again only an automatic
// translation comes back by itself.
void MessageTranslationController::onContentVisibility(bool visible) {
    if (!visible) {
        clear();
        Q_EMIT changed();
        return;
    }
    offerAutomatic();
}

void MessageTranslationController::offerAutomatic() {
    if (!offerAutomaticFlag() || m_automaticStarted || mode() != QLatin1String("translated")) return;
    const std::weak_ptr<Live> live = m_live;
    const std::uint64_t token = m_generation;
    // After the current frame: a rebuild in the same turn may still take the
    // offer back.
    QMetaObject::invokeMethod(
        this,
        [live, token]() {
            const auto current = live.lock();
            auto* self = current ? current->owner : nullptr;
            // The state is tested again because it may have changed since queuing. If attach and
            // setInputs queue two calls under one generation, the first sets the started flag and
            // the second returns here.
            if (!self || self->m_generation != token || !self->offerAutomaticFlag() || self->m_automaticStarted) {
                return;
            }
            if (self->mode() != QLatin1String("translated") || !self->capture()()) return;
            self->m_automaticStarted = true;
            self->m_tasks.start(
                [self]() -> QCoro::Task<void> {
                    auto running = self->runTranslate(true);
                    co_await running;
                },
                "automatic translation");
        },
        Qt::QueuedConnection);
}

void MessageTranslationController::translate() {
    m_tasks.start(
        [this]() -> QCoro::Task<void> {
            auto running = runTranslate(false);
            co_await running;
        },
        "message translation");
}

void MessageTranslationController::toggle() {
    if (!m_translation) return;
    m_showing = !m_showing;
    Q_EMIT changed();
}

void MessageTranslationController::prepareLanguages() {
    if (m_missing.empty()) return;
    // The callback from the options takes precedence over the registered pages; with neither,
    // nothing happens.
    if (m_options.openPacks) {
        m_options.openPacks(m_missing);
    } else if (m_packPages) {
        m_packPages->showPacksForMessage(m_missing);
    }
}

void MessageTranslationController::forgetMissingPacks() {
    if (m_missing.empty() || m_busy) return;
    m_missing.clear();
    Q_EMIT changed();
}

// Marks the controller busy, awaits the runtime and stores the outcome only if nothing relevant
// changed. A call during a running translation is ignored, not queued. The automatic flag goes to
// the runtime and also decides whether a busy engine is shown as a failure.
QCoro::Task<void> MessageTranslationController::runTranslate(bool automatic) {
    if (m_busy || !m_runtime) co_return;
    const std::uint64_t token = m_generation;
    const Check captured = capture();
    const std::weak_ptr<Live> live = m_live;
    const Check isCurrent = [live, token, captured]() {
        const auto current = live.lock();
        return current && current->owner && current->owner->m_generation == token && captured();
    };
    if (!isCurrent()) co_return;
    m_busy = true;
    m_failed = false;
    m_missing.clear();
    Q_EMIT changed();
    // This copy keeps the runtime alive across the wait, even if attach replaces the member.
    const auto runtime = m_runtime;
    std::optional<std::string> result;
    std::exception_ptr failure;
    try {
        auto running = runtime->translate(automatic, pair(), isCurrent, m_inputs.text.toStdString());
        result = co_await running;
    } catch (...) {
        // Kept instead of handled here, because no member may be touched until the owner is known
        // to exist and the run to be current.
        failure = std::current_exception();
    }
    const auto current = live.lock();
    if (!current || !current->owner) co_return;
    if (isCurrent()) {
        if (result) {
            m_translation = QString::fromStdString(*result);
            m_showing = true;
        } else {
            try {
                std::rethrow_exception(failure);
            } catch (const TranslationPacksMissing& missing) {
                m_missing = missing.missing();
            } catch (const TranslationWorkWithdrawn&) {
            } catch (const TranslationBusy&) {
                if (!automatic) m_failed = true;
            } catch (const std::exception& error) {
                qDebug("A message was not translated: %s", error.what());
                m_failed = true;
            }
        }
    }
    // Tests only the generation, so the busy flag also falls when, say, the route is no longer
    // current. If a clear moved the generation from 4 to 5 and a second run began, the first run
    // leaves that run's flag alone.
    if (m_generation == token) {
        m_busy = false;
        Q_EMIT changed();
    }
}

void MessageTranslationController::chooseSource() {
    m_tasks.start(
        [this]() -> QCoro::Task<void> {
            auto choosing = runChooseSource();
            co_await choosing;
        },
        "translation source choice");
}

QCoro::Task<void> MessageTranslationController::runChooseSource() {
    // The choosing flag keeps a second picker from opening while one is awaited.
    if (m_choosing || !canTranslate() || !m_runtime || !m_options.chooseSource) co_return;
    const QStringList offered = translationSourcesTo(m_runtime->catalogue(), m_options.locale);
    if (offered.isEmpty()) co_return;
    const Check captured = capture();
    if (!captured()) co_return;
    const auto preferences = m_preferences;
    const bool safety = m_inputs.safety;
    const auto conversation = m_inputs.conversation;
    const std::weak_ptr<Live> live = m_live;
    m_choosing = true;
    std::optional<QString> chosen;
    try {
        auto choice = m_options.chooseSource(offered, m_manualSource);
        chosen = co_await choice;
    } catch (const std::exception& error) {
        qDebug("The translation source choice failed: %s", error.what());
    }
    const auto current = live.lock();
    if (!current || !current->owner) co_return;
    // Reset before the result is judged, so a dismissed or outdated choice does not block the next
    // one.
    m_choosing = false;
    if (!chosen || !captured()) co_return;
    // An SOS's source is a choice for this message only.
    if (!safety && preferences) preferences->rememberManualSource(conversation, chosen->toStdString());
    m_manualSource = chosen;
    // Drops the result and any running translation of the former source. The captured check
    // survives this, since it compares the input and service counters and not the generation
    // raised here; the queued start below can therefore still use it.
    clear();
    Q_EMIT changed();
    QMetaObject::invokeMethod(
        this,
        [live, captured]() {
            const auto now = live.lock();
            auto* self = now ? now->owner : nullptr;
            if (!self || !captured() || self->mode() != QLatin1String("translated")) return;
            self->translate();
        },
        Qt::QueuedConnection);
}

}  // namespace ulvox
