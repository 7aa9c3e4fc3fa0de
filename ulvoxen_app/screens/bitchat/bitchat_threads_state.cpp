/*
 * Reads one page of conversations from a BitchatThreadsSource and turns the rows into line maps
 * for QML. refresh() is the meeting point: attach(), paging, retry, tab changes and the source's
 * changed signal lead there, and it raises m_reloadRequested for load() to take down. Two guards
 * decide whether a late result or tap still counts: m_readToken says whether the data behind the
 * list is still valid, and m_generation is raised to put out of date what was built or started
 * before. attach() has to come first, and after close() neither it nor refresh() does anything.
 */
#include "ulvoxen_app/screens/bitchat/bitchat_threads_state.h"

#include <algorithm>
#include <utility>

#include <QCoroTask>
#include <QVariantMap>

#include "ulvox_async/cancellation.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/kernel/app_ui.h"
#include "ulvoxen_app/kernel/foreground_gate.h"
#include "ulvoxen_app/screens/kit/app_graph.h"
#include "ulvoxen_app/screens/kit/navigator.h"
#include "ulvoxen_app/screens/kit/screens_root.h"
#include "ulvoxen_app/storage/sql/sql_value.h"

namespace ulvox {

namespace {

bool inRange(char32_t c, char32_t low, char32_t high) { return c >= low && c <= high; }

// Code points outside both tables are neutral and settle nothing: digits, spaces and whatever lies
// above U+FFFF, such as the emoji U+1F600.
bool rightToLeftLetter(char32_t c) {
    return inRange(c, 0x0591, 0x07FF) || inRange(c, 0xFB1D, 0xFDFD) || inRange(c, 0xFE70, 0xFEFC);
}

// The gaps at U+00D7 and U+00F7 leave out the multiplication and division signs, and the one from
// U+2000 to U+2BFF leaves out punctuation and symbols, so none of these settles a direction.
bool leftToRightLetter(char32_t c) {
    return inRange(c, 'A', 'Z') || inRange(c, 'a', 'z') || inRange(c, 0x00C0, 0x00D6) || inRange(c, 0x00D8, 0x00F6) ||
           inRange(c, 0x00F8, 0x02B8) || inRange(c, 0x0300, 0x0590) || inRange(c, 0x0800, 0x1FFF) ||
           inRange(c, 0x2C00, 0xFB1C) || inRange(c, 0xFDFE, 0xFE6F) || inRange(c, 0xFEFD, 0xFFFF);
}

std::string textOf(const SqlRow& row, std::string_view column) {
    const SqlValue* value = row.find(column);
    return value != nullptr && value->text() != nullptr ? *value->text() : std::string();
}

std::int64_t integerOf(const SqlRow& row, std::string_view column) {
    const SqlValue* value = row.find(column);
    return value != nullptr && value->integer() != nullptr ? *value->integer() : 0;
}

BitchatThreadRow threadRow(const SqlRow& row) {
    BitchatThreadRow thread;
    thread.sequence = integerOf(row, "sequence");
    thread.persona = textOf(row, "persona");
    thread.noise = textOf(row, "noise");
    thread.messageId = textOf(row, "message_id");
    thread.outgoing = integerOf(row, "outgoing") == 1;
    thread.body = textOf(row, "body");
    thread.messageType = integerOf(row, "message_type");
    thread.nickname = textOf(row, "nickname");
    return thread;
}

}  // namespace

bool bitchatThreadRightToLeft(const QString& text) {
    // Whole code points are walked, not UTF-16 units: surrogates (U+D800 to U+DFFF) fall inside
    // the left-to-right range from U+2C00 to U+FB1C, so a leading emoji would otherwise settle the
    // direction. For digits followed by a Hebrew word the digits are passed over and the first
    // Hebrew letter returns true.
    for (const char32_t c : text.toUcs4()) {
        if (rightToLeftLetter(c)) return true;
        if (leftToRightLetter(c)) return false;
    }
    return false;
}

// The message id is left out, so a conversation keeps its key when a newer message takes over its
// line.
QString BitchatThreadRow::key() const {
    return QStringLiteral("bitchat-thread:") + QString::fromStdString(persona) + QLatin1Char(':') +
           QString::fromStdString(noise);
}

BitchatPrivateThreadsState::BitchatPrivateThreadsState(QObject* parent) : QObject(parent) {}

BitchatPrivateThreadsState::~BitchatPrivateThreadsState() { close(); }

void BitchatPrivateThreadsState::componentComplete() {
    if (m_attached) return;
    if (AppServices* services = AppGraph::of(this)) attach(*services);
}

void BitchatPrivateThreadsState::attach(AppServices& services, std::unique_ptr<BitchatThreadsSource> source,
                                        AppLifecycleBinding* lifecycle) {
    if (m_closed) return;
    const bool again = m_attached;
    m_attached = true;
    m_services = &services;
    // The former ports are let go first; otherwise a second attach() to the same lifecycle or
    // navigator would deliver each signal twice.
    if (m_source) disconnect(m_source.get(), nullptr, this, nullptr);
    if (m_lifecycle) disconnect(m_lifecycle, nullptr, this, nullptr);
    if (m_navigator) disconnect(m_navigator, nullptr, this, nullptr);
    m_source = source ? std::move(source) : bitchatRuntimeThreadsSource(services);
    // Another source is another runtime: the refresh below captures a fresh
    // token and starts from an empty first page.
    if (again) m_readToken = [] { return false; };
    m_texts.emplace(graphTexts(services));
    m_lifecycle = lifecycle != nullptr ? lifecycle : &AppLifecycleBinding::instance();
    connect(m_lifecycle, &AppLifecycleBinding::stateChanged, this, &BitchatPrivateThreadsState::changed);
    if (services.contains<AppUi>()) {
        std::shared_ptr<AppUi> ui = services.read<AppUi>();
        if (ui->hasContext()) {
            Navigator& navigator = screensRootOf(*ui).navigator();
            m_navigator = &navigator;
            // The route on top at this moment is taken as the list's own, and onSurface() later
            // compares against it, so attach() has to run while that page is on top.
            m_route = navigator.currentRoute();
            connect(&navigator, &Navigator::depthChanged, this, &BitchatPrivateThreadsState::changed);
        }
    }
    if (m_source) {
        connect(m_source.get(), &BitchatThreadsSource::changed, this, &BitchatPrivateThreadsState::refresh);
        connect(m_source.get(), &BitchatThreadsSource::hiddenChanged, this, &BitchatPrivateThreadsState::changed);
    }
    refresh();
}

void BitchatPrivateThreadsState::close() {
    if (m_closed) return;
    m_closed = true;
    ++m_generation;
    if (m_source) disconnect(m_source.get(), nullptr, this, nullptr);
    m_tasks.cancel();
}

void BitchatPrivateThreadsState::setActive(bool active) {
    if (active == m_active) return;
    m_active = active;
    // Lines built while the tab was visible no longer act.
    if (!active) ++m_generation;
    // On leaving the tab this comes after the raise, so a load still running under the old
    // generation drops its page and makes another pass under the new one.
    refresh();
    Q_EMIT changed();
}

void BitchatPrivateThreadsState::setQuery(const QString& query) {
    const QString next = query.trimmed().toLower();
    // Compared after trimming and lower-casing: going from "anna" to " Anna " announces nothing.
    // The query filters the loaded page in lines() and starts no read.
    if (next == m_query) return;
    m_query = next;
    Q_EMIT changed();
}

bool BitchatPrivateThreadsState::tokenHolds() const { return m_readToken && m_readToken(); }

bool BitchatPrivateThreadsState::shown() const { return attached() && m_source && m_source->mayRead() && tokenHolds(); }

bool BitchatPrivateThreadsState::onSurface() const {
    if (!attached() || !m_active || !tokenHolds()) return false;
    if (m_route && (!m_navigator || m_navigator->currentRoute() != m_route)) return false;
    const std::optional<AppLifecycleState> state = m_lifecycle ? m_lifecycle->state() : std::nullopt;
    if (state && *state != AppLifecycleState::resumed) return false;
    return appHasForegroundFocus({}, true);
}

void BitchatPrivateThreadsState::raise() { ++m_generation; }

void BitchatPrivateThreadsState::refresh() {
    if (!attached()) return;
    if (!tokenHolds()) {
        // Raised before the list is emptied, so a load still waiting on the old data cannot fill
        // it again.
        raise();
        m_readToken = m_source ? m_source->captureRead() : bitchat::BitchatGate([] { return false; });
        m_threads.clear();
        m_beforeSequence.reset();
        m_nextThreadsBefore.reset();
    }
    // A running load sees this flag at its next loop test, so its result is followed by a read
    // with the cursor and token of that moment.
    m_reloadRequested = true;
    Q_EMIT changed();
    // A load that has handed back its result counts as ended.
    if (!m_loading || m_loading->isFinished()) {
        m_loading = m_tasks.run([this]() -> QCoro::Task<void> { return load(); }, "Bitchat private threads load");
    }
}

QCoro::Task<void> BitchatPrivateThreadsState::load() {
    struct Clear {
        BitchatPrivateThreadsState* self;
        ~Clear() { self->m_loading.reset(); }
    } clear{this};
    while (m_reloadRequested && attached()) {
        // Taken down before the read starts, so a refresh during the wait raises it anew and is
        // not lost.
        m_reloadRequested = false;
        const bitchat::BitchatGate token = m_readToken;
        const std::uint64_t generation = m_generation;
        const std::optional<std::int64_t> before = m_beforeSequence;
        if (!token || !token() || !m_source) co_return;
        // The history's worker asks this on the loop until the read ends,
        // which may be after the list is gone: it holds the list weakly.
        const auto live = [self = QPointer<BitchatPrivateThreadsState>(this), token, generation] {
            return self && self->attached() && self->m_generation == generation && token();
        };
        try {
            auto reading = SharedResult<bitchat::BitchatHistoryPage>::fromTask(m_source->threads(before, live));
            bitchat::BitchatHistoryPage page = co_await reading.wait(m_tasks.token());
            if (live()) {
                std::vector<BitchatThreadRow> rows;
                rows.reserve(std::min(page.rows.size(), kPageThreads));
                for (const SqlRow& row : page.rows) {
                    if (rows.size() == kPageThreads) break;
                    rows.push_back(threadRow(row));
                }
                // The cursor is the sequence of the last row kept. With 256 rows ending at
                // sequence 812 the next read is given 812 as its bound; with 255 rows the list is
                // taken to end here and no next page is offered.
                m_nextThreadsBefore =
                    rows.size() == kPageThreads ? std::optional<std::int64_t>(rows.back().sequence) : std::nullopt;
                m_threads = std::move(rows);
                m_loadFailed = false;
                Q_EMIT changed();
            }
        } catch (const OperationCancelled&) {
            // Closing is not a failed load: it is passed on, so that no Retry appears for it.
            throw;
        } catch (...) {
            // A stale load is dropped without a word; a live one offers Retry
            // and keeps the lines of the last page.
            if (live()) {
                m_loadFailed = true;
                Q_EMIT changed();
            }
        }
    }
}

QVariantList BitchatPrivateThreadsState::lines() const {
    QVariantList lines;
    if (!shown()) return lines;
    const QString subtitle = QStringLiteral("Bitchat \u00b7 ") + (m_texts ? m_texts->unverifiedContact() : QString());
    for (const BitchatThreadRow& row : m_threads) {
        const QString nickname = QString::fromStdString(row.nickname);
        // Matches the stored nickname, not the title: a nameless thread shown as "Bitchat" is not
        // found by any query.
        if (!m_query.isEmpty() && !nickname.toLower().contains(m_query)) continue;
        const bool hidden = m_source->hidden(row.persona, row.noise, row.outgoing, row.messageId);
        QString preview;
        // For a hidden message neither the body nor its kind reaches the preview; the line itself
        // stays.
        if (!hidden) {
            if (row.messageType == 1) {
                preview = m_texts ? m_texts->voiceMessageLabel() : QString();
            } else if (row.messageType == 2) {
                preview = m_texts ? m_texts->socialProfilePhoto() : QString();
            } else {
                preview = QString::fromStdString(row.body);
            }
        }
        const QString title = nickname.isEmpty() ? QStringLiteral("Bitchat") : nickname;
        QVariantMap line;
        line.insert(QStringLiteral("key"), row.key());
        line.insert(QStringLiteral("title"), title);
        line.insert(QStringLiteral("subtitle"), subtitle);
        line.insert(QStringLiteral("preview"), preview);
        line.insert(QStringLiteral("previewRightToLeft"), bitchatThreadRightToLeft(preview));
        line.insert(QStringLiteral("accessibleName"),
                    preview.isEmpty() ? title + QStringLiteral(", ") + subtitle
                                      : title + QStringLiteral(", ") + subtitle + QStringLiteral(", ") + preview);
        lines.push_back(line);
    }
    return lines;
}

void BitchatPrivateThreadsState::retry() {
    if (!attached()) return;
    refresh();
}

void BitchatPrivateThreadsState::nextPage() {
    if (!onSurface() || !m_nextThreadsBefore) return;
    // Only the current cursor is kept, which is why the way back leads to the first page and not
    // to the one before. The old lines stay until the new page arrives.
    m_beforeSequence = m_nextThreadsBefore;
    refresh();
}

void BitchatPrivateThreadsState::firstPage() {
    if (!onSurface() || !m_beforeSequence) return;
    m_beforeSequence.reset();
    refresh();
}

void BitchatPrivateThreadsState::open(const QString& key, int generation) {
    if (!onSurface() || static_cast<std::uint64_t>(generation) != m_generation || !m_source) return;
    // The list may have been reloaded since the line was drawn, so the thread is looked up by key
    // rather than by position.
    const auto found = std::find_if(m_threads.begin(), m_threads.end(),
                                    [&key](const BitchatThreadRow& row) { return row.key() == key; });
    if (found == m_threads.end()) return;
    m_source->open({found->noise.substr(0, 16), found->nickname, found->persona, found->noise});
}

}  // namespace ulvox
