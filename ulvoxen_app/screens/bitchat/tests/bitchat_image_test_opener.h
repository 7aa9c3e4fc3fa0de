// A fake opener of the Bitchat photo page: the ports of both forms, each
// answering at once or, when its gate is set, when the test opens it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <QBuffer>
#include <QCoroTask>
#include <QImage>
#include <QSize>

#include "ulvox_async/shared_result.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_transport/bitchat/bitchat_public_channel.h"
#include "ulvoxen_app/files/attachments/attachment_source.h"
#include "ulvoxen_app/history/message_history_guards.h"
#include "ulvoxen_app/screens/bitchat/bitchat_image_controller.h"

namespace ulvox::test {

// A picture of that size in the format ("JPG" or "PNG"), a gradient so
// that the JPEG is of a photo's size.
inline Bytes bitchatPicture(QSize size, const char* format = "JPG") {
    QImage image(size, QImage::Format_RGB32);
    for (int y = 0; y < size.height(); ++y) {
        // Red follows x, green follows y and blue their product, each wrapping at 256. The pixel
        // at x 299, y 2 gets red 43, green 2 and blue 598 - 512 = 86.
        for (int x = 0; x < size.width(); ++x) image.setPixel(x, y, qRgb(x % 256, y % 256, (x * y) % 256));
    }
    QByteArray encoded;
    QBuffer buffer(&encoded);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, format, 90);
    // The result of save() is not looked at; a format Qt cannot write leaves these bytes empty.
    return Bytes(encoded.begin(), encoded.end());
}

// A JPEG grown by bytes after its end marker.
inline Bytes paddedBitchatJpeg(std::size_t length) {
    Bytes jpeg = bitchatPicture(QSize(300, 300));
    // The added bytes are zeros. resize() also shrinks, so the length has to be above the
    // picture's own size or the JPEG is cut short.
    jpeg.resize(length, 0);
    return jpeg;
}

// The ports read these fields when they are called, so a test may change most of them while the
// page is open. isPublic is the exception: sendingSettings() copies it when the controller is
// built.
struct FakeImageOpener {
    // Sending.
    bool picks = true;
    // The JPEG that preparing() hands out in place of whatever was picked.
    Bytes prepared = bitchatPicture(QSize(300, 300));
    // While this is unset the port goes on at once; when set, the port waits until the test
    // completes the result.
    std::optional<SharedResult<void>> prepareGate;
    // 1,048,576 bytes, ample for the 300 by 300 pictures used here.
    std::int64_t frameBytes = 1 << 20;
    bool admitAnswer = true;
    // When set, the send fails as the public room refuses a photo whose
    // bytes are too uniform to be signed.
    bool admitNotSignable = false;
    // Counts attempts, so one that ends in the not-signable error is included.
    int admits = 0;
    bool isPublic = false;
    // Viewing.
    std::optional<Bytes> stored = bitchatPicture(QSize(300, 300));
    std::optional<SharedResult<void>> loadGate;
    // Raised before the gate and before a failure, so a report that waits or fails counts too.
    int displayedReports = 0;
    bool displayFails = false;
    std::optional<SharedResult<void>> displayGate;
    // Both.
    bool saveAnswer = true;
    int saves = 0;
    std::optional<SharedResult<void>> saveGate;
    bool ownerCurrent = true;
    std::shared_ptr<MessageHistoryGuards> guards = std::make_shared<MessageHistoryGuards>();

    // The gate is taken by value, so the waiting coroutine keeps its own hold on it when the test
    // resets the field.
    static QCoro::Task<void> pass(std::optional<SharedResult<void>> gate) {
        if (gate) co_await *gate;
    }

    // A static coroutine with a plain pointer to the fake, like the others below: the fake has to
    // stay alive until it ends.
    static QCoro::Task<bool> saving(FakeImageOpener* self) {
        // Counted before the wait, so a test can see that the save was asked for while it is still
        // held.
        ++self->saves;
        co_await pass(self->saveGate);
        co_return self->saveAnswer;
    }

    static QCoro::Task<std::shared_ptr<const AttachmentSource>> picking(FakeImageOpener* self) {
        // An empty pointer says that the user picked nothing.
        if (!self->picks) co_return std::shared_ptr<const AttachmentSource>();
        // These three bytes are no picture. They never have to be, since preparing() answers with
        // its own bytes whatever it is given.
        co_return std::make_shared<NamedMemoryFile>(Bytes{1, 2, 3}, "picked.png");
    }
    static QCoro::Task<std::shared_ptr<const AttachmentSource>> preparing(FakeImageOpener* self) {
        co_await pass(self->prepareGate);
        co_return std::make_shared<NamedMemoryFile>(self->prepared, "prepared.jpg");
    }
    static QCoro::Task<std::int64_t> framing(FakeImageOpener* self) { co_return self->frameBytes; }
    static QCoro::Task<bool> admitting(FakeImageOpener* self) {
        ++self->admits;
        // Thrown after the count above, which is how a test tells a refused admission from one
        // never asked for.
        if (self->admitNotSignable) throw bitchat::BitchatFileNotSignable();
        co_return self->admitAnswer;
    }

    static QCoro::Task<std::optional<bitchat::BitchatImageClip>> loading(FakeImageOpener* self,
                                                                         BitchatImageCheck current) {
        co_await pass(self->loadGate);
        // current() is asked after the gate, so a load whose page went away while it waited comes
        // back empty.
        if (!self->stored || !current()) co_return std::nullopt;
        co_return bitchat::BitchatImageClip::inspect(*self->stored);
    }
    static QCoro::Task<void> reporting(FakeImageOpener* self) {
        ++self->displayedReports;
        co_await pass(self->displayGate);
        // The report is already counted here, so a test of the failure still sees that it was
        // made.
        if (self->displayFails) throw StateError("report failed");
    }

    // The openers over these fakes; they must outlive them.
    class Viewer final : public BitchatImageViewingOpener {
    public:
        // Keeps the address only; the controller that owns this opener must not outlive the fake.
        explicit Viewer(FakeImageOpener* fakes) : m_fakes(fakes) {}
        QCoro::Task<bool> saveClip(bitchat::BitchatImageClip, BitchatImageCheck) override { return saving(m_fakes); }
        bool ownerCurrent() override { return m_fakes->ownerCurrent; }
        QCoro::Task<std::optional<bitchat::BitchatImageClip>> load(BitchatImageCheck current) override {
            return loading(m_fakes, std::move(current));
        }
        QCoro::Task<void> onDisplayed(BitchatImageCheck) override { return reporting(m_fakes); }

    private:
        FakeImageOpener* m_fakes;
    };
    class Sender final : public BitchatImageSendingOpener {
    public:
        explicit Sender(FakeImageOpener* fakes) : m_fakes(fakes) {}
        QCoro::Task<bool> saveClip(bitchat::BitchatImageClip, BitchatImageCheck) override { return saving(m_fakes); }
        bool ownerCurrent() override { return m_fakes->ownerCurrent; }
        QCoro::Task<std::shared_ptr<const AttachmentSource>> pick() override { return picking(m_fakes); }
        QCoro::Task<std::int64_t> readMaximumFrameBytes() override { return framing(m_fakes); }
        // The prepared image and the token are not looked at; the answer comes from the fake's
        // fields alone.
        QCoro::Task<bool> admit(std::shared_ptr<bitchat::PreparedBitchatImage>, BitchatImageToken) override {
            return admitting(m_fakes);
        }

    private:
        FakeImageOpener* m_fakes;
    };

    // The openers point at this very object, so a copy of the fake has no effect on a controller
    // already built from the first.
    std::shared_ptr<BitchatImageViewingOpener> viewer() { return std::make_shared<Viewer>(this); }
    std::shared_ptr<BitchatImageSendingOpener> sender() { return std::make_shared<Sender>(this); }
    BitchatImageSending sendingSettings() {
        BitchatImageSending settings;
        // The source and the purpose are ignored. The closure holds this, which ties the settings
        // to the life of the fake.
        settings.preparer = [this](std::shared_ptr<const AttachmentSource>, AttachmentPurpose) {
            return preparing(this);
        };
        settings.fileName = "img_test.jpg";
        settings.isPublic = isPublic;
        return settings;
    }

    // A controller of either form.
    std::shared_ptr<BitchatImageController> viewing() {
        // With reportsDisplay on, the page tells the opener once the photo was seen, and
        // displayedReports counts it.
        return std::make_shared<BitchatImageController>(viewer(), guards, BitchatImageViewing{.reportsDisplay = true});
    }
    std::shared_ptr<BitchatImageController> sending() {
        return std::make_shared<BitchatImageController>(sender(), guards, sendingSettings());
    }
};

}  // namespace ulvox::test
