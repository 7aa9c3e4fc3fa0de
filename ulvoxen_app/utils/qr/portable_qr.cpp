/*
 * Encodes text as a QR symbol with libqrencode and reads QR codes back from pixels or picture
 * files. For a file, scanQrImage starts a coroutine that reads it on Qt's pool, awaits the given
 * renderer and hands the pixels to a PoolQrDecode, whose result then becomes the scan's own. Both
 * jobs must be owned by a shared_ptr before start(), as the callback and the coroutine reach them
 * through weak pointers. cancel() does not interrupt a worker: it settles the outcome and waits
 * until the work has ended.
 */
#include "ulvoxen_app/utils/qr/portable_qr.h"

#include <cerrno>
#include <cstdint>
#include <utility>

#include <QCoroFuture>
#include <QFile>
#include <QFutureWatcher>
#include <QtConcurrent/QtConcurrentRun>

#include <qrencode.h>

#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"

namespace ulvox {

namespace {

// True for an empty text as well; the constructor refuses that before asking.
bool allDigits(std::string_view text) {
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

// Lower-case letters are not in the set: AB-12 passes, while ab-12 goes to the byte segment.
bool allAlphanumeric(std::string_view text) {
    constexpr std::string_view kSet = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ $%*+-./:";
    for (const char c : text) {
        if (kSet.find(c) == std::string_view::npos) return false;
    }
    return true;
}

// Any UTF-16 code unit above 255: any code point above U+00FF.
bool beyondLatin1(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto lead = static_cast<unsigned char>(text[i]);
        if (lead < 0x80) continue;
        // U+0080 to U+00FF are the two-byte forms led by C2 and C3.
        if (lead == 0xC2 || lead == 0xC3) {
            // Steps over the continuation byte, which would otherwise be taken for a lead and
            // answer true. Relies on well-formed UTF-8: é is C3 A9 and passes, ă is C4 83 and
            // gives true.
            ++i;
            continue;
        }
        return true;
    }
    return false;
}

// Frees the library's object also when the constructor throws midway.
struct InputDeleter {
    void operator()(QRinput* input) const { QRinput_free(input); }
};
struct CodeDeleter {
    void operator()(QRcode* code) const { QRcode_free(code); }
};

}  // namespace

PortableQr::PortableQr(std::string_view text) {
    if (text.empty() || text.size() > kMaximumTextBytes) throw FormatError(kInvalidPayload);
    // Only well-formed UTF-8 survives the round trip unchanged.
    const QByteArray checked = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())).toUtf8();
    if (std::string_view(checked.constData(), static_cast<std::size_t>(checked.size())) != text) {
        throw FormatError(kInvalidPayload);
    }
    std::unique_ptr<QRinput, InputDeleter> input(QRinput_new2(0, QR_ECLEVEL_M));
    if (!input) throw StateError("QR encoder unavailable");
    const auto* data = reinterpret_cast<const unsigned char*>(text.data());
    const int size = static_cast<int>(text.size());
    int appended = 0;
    if (allDigits(text)) {
        appended = QRinput_append(input.get(), QR_MODE_NUM, size, data);
    } else if (allAlphanumeric(text)) {
        appended = QRinput_append(input.get(), QR_MODE_AN, size, data);
    } else {
        // The designator has to come before the bytes it describes, so it is appended first.
        if (beyondLatin1(text) && QRinput_appendECIheader(input.get(), 26) != 0) throw FormatError(kInvalidPayload);
        appended = QRinput_append(input.get(), QR_MODE_8, size, data);
    }
    if (appended != 0) throw FormatError(kInvalidPayload);
    // The encoder reports a text that is too large through ERANGE; clearing errno keeps an older
    // value from being taken for it.
    errno = 0;
    std::unique_ptr<QRcode, CodeDeleter> code(QRcode_encodeInput(input.get()));
    if (!code) {
        if (errno == ERANGE) throw FormatError(kCannotFit);
        throw StateError("QR encoder unavailable");
    }
    m_version = code->version;
    m_count = code->width;
    m_modules.resize(static_cast<std::size_t>(m_count) * static_cast<std::size_t>(m_count));
    // libqrencode gives one byte a module, row by row, with the dark flag in the lowest bit; the
    // other bits are dropped.
    for (std::size_t i = 0; i < m_modules.size(); ++i) m_modules[i] = (code->data[i] & 1) != 0;
}

bool PortableQr::isDark(int row, int column) const {
    if (row < 0 || column < 0 || row >= side() || column >= side()) {
        throw ArgumentError("QR module out of range");
    }
    // Shifts to symbol coordinates. For version 1, with 21 modules and side 29, row 4 is the
    // symbol's row 0, and rows 0 to 3 and 25 to 28 are light margin.
    const int r = row - kQuietZone;
    const int c = column - kQuietZone;
    if (r < 0 || c < 0 || r >= m_count || c >= m_count) return false;
    return m_modules[static_cast<std::size_t>(r) * static_cast<std::size_t>(m_count) + static_cast<std::size_t>(c)];
}

static_assert(kQrMaximumSide == MediaOptimizationService::kMaxSide);
static_assert(kQrCompactMaximumSide == MediaOptimizationService::kCompactMaxSide);
static_assert(kQrMaximumPixels == MediaOptimizationService::kMaxPicturePixels);

void checkQrPixels(const ImagePixels& pixels) {
    checkQrRgba(pixels.width, pixels.height, pixels.compact, pixels.pixels.size());
}

std::optional<std::string> decodeQrPixels(const ImagePixels& pixels) {
    return decodeQrRgba(pixels.width, pixels.height, pixels.compact, pixels.pixels);
}

namespace {

struct DecodeOutcome {
    std::optional<std::string> text;
    bool failed = false;
};

// A reading on a worker of Qt's pool. The worker holds its own copy of the
// pixels; the job only hears of its end.
class PoolQrDecode final : public QrDecodeJob, public std::enable_shared_from_this<PoolQrDecode> {
public:
    void start(ImagePixels pixels) {
        m_watcher = std::make_unique<QFutureWatcher<DecodeOutcome>>();
        const std::weak_ptr<PoolQrDecode> weak = weak_from_this();
        // Connected before setFuture so that the end of a quick worker is not missed. The watcher
        // is also the context, so the callback goes away with it.
        QObject::connect(m_watcher.get(), &QFutureWatcherBase::finished, m_watcher.get(), [weak] {
            if (const auto self = weak.lock()) self->finished();
        });
        m_running = true;
        m_watcher->setFuture(QtConcurrent::run([owned = std::move(pixels)] {
            DecodeOutcome outcome;
            try {
                outcome.text = decodeQrPixels(owned);
            } catch (...) {
                outcome.failed = true;
            }
            return outcome;
        }));
    }

    SharedResult<std::optional<std::string>> result() const override { return m_result; }

    QCoro::Task<void> cancel() override {
        // Settles the result before the wait, so its readers need not wait for a worker that
        // cannot be interrupted.
        m_result.complete(std::nullopt);
        if (!m_running) co_return;
        const SharedResult<void> closed = m_closed;
        co_await closed;
    }

    bool running() const override { return m_running; }

private:
    void finished() {
        // A future may end with no result, and result() must not be asked for then; that counts as
        // a failed worker.
        const DecodeOutcome outcome = m_watcher->future().resultCount() > 0 ? m_watcher->result() : DecodeOutcome{{}, true};
        if (outcome.failed) {
            m_result.fail(std::make_exception_ptr(StateError(kQrDecodingUnavailable)));
        } else {
            m_result.complete(outcome.text);
        }
        // Cleared before m_closed completes, so a resumed cancel() finds running() false.
        m_running = false;
        m_closed.complete();
    }

    std::unique_ptr<QFutureWatcher<DecodeOutcome>> m_watcher;
    SharedResult<std::optional<std::string>> m_result;
    SharedResult<void> m_closed;
    bool m_running = false;
};

// Carries an exception as a value, so the run can look for a cancel before rethrowing it.
struct FileOutcome {
    Bytes bytes;
    std::exception_ptr error;
};

// The whole file, read on a worker: 1 byte to 32 MiB, exactly its length.
FileOutcome readQrImageFile(const QString& path) {
    FileOutcome outcome;
    try {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly)) throw StateError("Image file cannot be read");
        const qint64 length = file.size();
        if (length < 1 || length > kMaximumQrImageBytes) throw ImagePreparationException();
        outcome.bytes.reserve(static_cast<std::size_t>(length));
        constexpr qint64 kChunk = 65'536;
        QByteArray chunk;
        while (!(chunk = file.read(kChunk)).isEmpty()) {
            // The length was taken before reading: a file that grows meanwhile is refused here,
            // and one that shrinks or fails midway is caught by the check after the loop.
            if (static_cast<qint64>(outcome.bytes.size()) + chunk.size() > length) throw ImagePreparationException();
            outcome.bytes.insert(outcome.bytes.end(), chunk.begin(), chunk.end());
        }
        if (static_cast<qint64>(outcome.bytes.size()) < length) throw ImagePreparationException();
    } catch (...) {
        outcome.bytes.clear();
        outcome.error = std::current_exception();
    }
    return outcome;
}

class ImageQrScan final : public QrDecodeJob, public std::enable_shared_from_this<ImageQrScan> {
public:
    explicit ImageQrScan(QrImageRender render) : m_render(std::move(render)) {}

    void start(QString path) {
        m_running = true;
        // The run goes on by itself and ends the job; it holds the job only
        // weakly, so a job let go of ends it at its next wait.
        auto running = run(weak_from_this(), std::move(path));
        (void)running;
    }

    SharedResult<std::optional<std::string>> result() const override { return m_result; }

    QCoro::Task<void> cancel() override {
        // A result already settled stands, so a late cancel just waits for the release.
        if (!m_result.isFinished()) m_cancelled = true;
        // Settling the decode job's result here wakes a run that awaits it; the wait below then
        // covers the run's own end.
        auto releasing = release();
        co_await std::move(releasing);
        if (m_running) {
            const SharedResult<void> ended = m_ended;
            co_await ended;
        }
        auto again = release();
        co_await std::move(again);
        m_result.complete(std::nullopt);
    }

    bool running() const override { return m_running || (m_decode && m_decode->running()); }

private:
    QCoro::Task<void> release() {
        // The local copy keeps the decode job alive across the wait. m_decode is not cleared, so
        // running() can still ask it and release() can be called again.
        if (const auto decode = m_decode) {
            auto cancelling = decode->cancel();
            co_await std::move(cancelling);
        }
    }

    // Checks cancelled after each wait; a cancelled run ends with none.
    // Whatever ends it, it releases the decode job and then tells cancel.
    static QCoro::Task<void> run(std::weak_ptr<ImageQrScan> weak, QString path) {
        std::optional<std::string> answer;
        std::exception_ptr failure;
        try {
            auto reading = QtConcurrent::run([path] { return readQrImageFile(path); });
            FileOutcome file = co_await reading;
            // Through the reading steps the job is locked between waits and let go before the next
            // one, so that a dropped job can be destroyed while the file is read or rendered.
            if (auto self = weak.lock(); self && !self->m_cancelled) {
                if (file.error) std::rethrow_exception(file.error);
                auto rendering = self->m_render(std::move(file.bytes));
                self.reset();
                ImagePixels pixels = co_await std::move(rendering);
                if (self = weak.lock(); self && !self->m_cancelled) {
                    self->m_decode = startQrDecode(std::move(pixels));
                    const SharedResult<std::optional<std::string>> decoded = self->m_decode->result();
                    self.reset();
                    answer = co_await decoded;
                }
            }
        } catch (...) {
            failure = std::current_exception();
        }
        const auto self = weak.lock();
        if (!self) co_return;
        // After a cancel, a failure is dropped and a decoded answer is replaced by none.
        if (failure && !self->m_cancelled) {
            self->m_result.fail(failure);
        } else {
            self->m_result.complete(self->m_cancelled ? std::nullopt : answer);
        }
        // The result is out before this clean-up. m_running stays true until the decode worker has
        // ended, and m_ended comes last so that cancel() resumes with the flag cleared.
        auto releasing = self->release();
        co_await std::move(releasing);
        self->m_running = false;
        self->m_ended.complete();
    }

    QrImageRender m_render;
    SharedResult<std::optional<std::string>> m_result;
    SharedResult<void> m_ended;
    std::shared_ptr<QrDecodeJob> m_decode;
    bool m_cancelled = false;
    bool m_running = false;
};

}  // namespace

std::shared_ptr<QrDecodeJob> startQrDecode(ImagePixels pixels) {
    // Checked on the caller's thread, so a bad buffer throws here and no job is made.
    checkQrPixels(pixels);
    auto job = std::make_shared<PoolQrDecode>();
    job->start(std::move(pixels));
    return job;
}

QrImageRender standardQrImageRender() {
    return [](Bytes bytes) -> QCoro::Task<ImagePixels> {
        // The preparation's own worker; it lives as long as the rendering.
        auto media = std::make_shared<MediaOptimizationService>();
        auto rendering = media->renderImagePixels(std::move(bytes), false);
        ImagePixels pixels = co_await std::move(rendering);
        co_return pixels;
    };
}

std::shared_ptr<QrDecodeJob> scanQrImage(QString path, QrImageRender render) {
    auto job = std::make_shared<ImageQrScan>(std::move(render));
    // An unreadable file does not throw here: the run catches the error and hands it on through
    // result().
    job->start(std::move(path));
    return job;
}

}  // namespace ulvox
