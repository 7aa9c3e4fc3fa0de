// The QR codes: the encoder's versions at their edges and its refusals, the
// quiet zone, reading back what it drew (with the UTF-8 designator), the
// pixel checks, a code qrencode drew in a PNG scanned from its file, and
// the decoding jobs: cancelled ones leave nothing running.
#include "ulvoxen_app/utils/qr/portable_qr.h"

#include <gtest/gtest.h>

#include <string>

#include <QFile>
#include <QImage>
#include <QProcess>
#include <QTemporaryDir>

#include "test_support/async_test.h"
#include "test_support/expect_error.h"
#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"

namespace ulvox {
namespace {

// The symbol drawn as the QR view draws it: `cell` pixels a module, dark on
// white, quiet zone included.
ImagePixels drawn(const PortableQr& qr, int cell = 4) {
    ImagePixels pixels;
    pixels.width = qr.side() * cell;
    pixels.height = pixels.width;
    const auto side = static_cast<std::size_t>(pixels.width);
    // Starts as opaque white, all four channels 255, so the loop only has to blacken the dark
    // modules and alpha stays at 255.
    pixels.pixels.assign(4 * side * side, 255);
    for (std::size_t y = 0; y < side; ++y) {
        for (std::size_t x = 0; x < side; ++x) {
            // Integer division maps a pixel to its module: with 4 pixels a module, pixels 0 to 3
            // fall in module 0 and pixel 4 starts module 1.
            if (!qr.isDark(static_cast<int>(y) / cell, static_cast<int>(x) / cell)) continue;
            const std::size_t at = 4 * (y * side + x);
            pixels.pixels[at] = pixels.pixels[at + 1] = pixels.pixels[at + 2] = 0;
        }
    }
    return pixels;
}

TEST(PortableQrTest, TheSmallestVersionThatHoldsTheTextAtLevelM) {
    struct Case {
        const char* name;
        std::string text;
        int version;
    };
    // The cases come in pairs around the capacity of version 1, one pair for each way of packing
    // the text: digits take the least room, then alphanumerics, then bytes. One character more
    // must move the code to version 2.
    const Case cases[] = {
        {"34 digits fill version 1", std::string(34, '7'), 1},
        {"35 digits need version 2", std::string(35, '7'), 2},
        {"20 alphanumerics fill version 1", std::string(20, 'A'), 1},
        {"21 alphanumerics need version 2", std::string(21, 'A'), 2},
        {"14 bytes fill version 1", std::string(14, 'a'), 1},
        {"15 bytes need version 2", std::string(15, 'a'), 2},
        {"2331 bytes fill version 40", std::string(2331, 'a'), 40},
    };
    for (const Case& row : cases) {
        const PortableQr qr(row.text);
        EXPECT_EQ(qr.version(), row.version) << row.name;
        // Version 1 has 21 modules a side and version 40 has 177; the quiet zone adds 4 on each
        // edge, giving 29 and 185.
        EXPECT_EQ(qr.moduleCount(), 4 * row.version + 17) << row.name;
        EXPECT_EQ(qr.side(), qr.moduleCount() + 8) << row.name;
    }
}

TEST(PortableQrTest, TextsItCannotMakeIntoACode) {
    struct Case {
        const char* name;
        std::string text;
        const char* message;
    };
    // Two limits apply in turn. Up to 65,536 bytes the text is accepted as a payload but still has
    // to fit a symbol, so 2332 bytes fail with kCannotFit; one byte past 65,536 is refused as a
    // payload instead. The lone E9 byte opens a UTF-8 sequence that never continues.
    const Case cases[] = {
        {"empty", "", PortableQr::kInvalidPayload},
        {"2332 bytes", std::string(2332, 'a'), PortableQr::kCannotFit},
        {"65,536 bytes", std::string(65'536, 'a'), PortableQr::kCannotFit},
        {"65,537 bytes", std::string(65'537, 'a'), PortableQr::kInvalidPayload},
        {"not UTF-8", std::string("caf\xE9"), PortableQr::kInvalidPayload},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        test::expectError<FormatError>([&] { PortableQr qr(row.text); }, row.message);
    }
}

TEST(PortableQrTest, FourLightModulesSurroundTheSymbol) {
    const PortableQr qr("HELLO");
    const int side = qr.side();
    for (int i = 0; i < side; ++i) {
        for (int border = 0; border < 4; ++border) {
            EXPECT_FALSE(qr.isDark(border, i));
            EXPECT_FALSE(qr.isDark(side - 1 - border, i));
            EXPECT_FALSE(qr.isDark(i, border));
            EXPECT_FALSE(qr.isDark(i, side - 1 - border));
        }
    }
    // The finder pattern's corner sits right inside the quiet zone.
    EXPECT_TRUE(qr.isDark(4, 4));
    // The top right and bottom left corners carry finder patterns too. The fourth corner has none,
    // so nothing is expected of it here.
    EXPECT_TRUE(qr.isDark(4, side - 5));
    EXPECT_TRUE(qr.isDark(side - 5, 4));
    // One step outside on either axis must be an error, not a light module: valid indices run from
    // 0 to side - 1 and already include the quiet zone.
    for (const auto& [row, column] : {std::pair{-1, 0}, std::pair{0, side}, std::pair{side, 0}}) {
        test::expectError<ArgumentError>([&, &column = column, &row = row] { (void)qr.isDark(row, column); }, "QR module out of range");
    }
}

TEST(PortableQrTest, WhatItDrewReadsBackAsItsText) {
    // Digits, the alphanumeric set, Latin-1 bytes and, with the UTF-8
    // designator, Persian and an emoji.
    for (const std::string& text : {std::string("0123456789"), std::string("ULVOXEN:42/ROOM"),
                                   std::string("caf\xC3\xA9 au lait"),
                                   std::string("\xD8\xB3\xD9\x84\xD8\xA7\xD9\x85 \xF0\x9F\x98\x80")}) {
        const PortableQr qr(text);
        EXPECT_EQ(decodeQrPixels(drawn(qr)), std::optional<std::string>(text)) << text;
    }
    // Version 40 at its edge reads back too.
    const std::string longest(2331, 'a');
    // At 4 pixels a module this picture is 185 * 4 = 740 pixels a side, within the 2048 limit of
    // the pixel check.
    EXPECT_EQ(decodeQrPixels(drawn(PortableQr(longest), 4)), std::optional<std::string>(longest));
}

TEST(QrPixelsTest, InconsistentBuffersAreRefusedAndAnEmptyPictureHasNoCode) {
    // The byte count is given apart from the sides, so that a case can make the two disagree.
    const auto buffer = [](int width, int height, bool compact, std::size_t bytes) {
        ImagePixels pixels;
        pixels.width = width;
        pixels.height = height;
        pixels.compact = compact;
        pixels.pixels.assign(bytes, 255);
        return pixels;
    };
    struct Case {
        const char* name;
        ImagePixels pixels;
    };
    // A 10 by 10 picture needs exactly 400 bytes, so 399 and 401 both fail. The last two cases
    // have the right byte count for their sides, which leaves the side limit as the only reason to
    // refuse them.
    const Case refused[] = {
        {"no width", buffer(0, 10, false, 0)},
        {"negative height", buffer(10, -1, false, 0)},
        {"a byte short", buffer(10, 10, false, 399)},
        {"a byte over", buffer(10, 10, false, 401)},
        {"wider than 2048", buffer(2049, 1, false, 4 * 2049)},
        {"compact and wider than 448", buffer(449, 1, true, 4 * 449)},
    };
    for (const Case& row : refused) {
        SCOPED_TRACE(row.name);
        test::expectError<FormatError>([&] { (void)decodeQrPixels(row.pixels); }, kInvalidPixelBuffer);
        // The job refuses a bad buffer in the call that starts it, so the caller gets the error
        // directly and has no job to await.
        test::expectError<FormatError>([&] { (void)startQrDecode(row.pixels); }, kInvalidPixelBuffer);
    }
    // 448 is the largest side the compact form allows. The buffer passes the checks, and a blank
    // picture is an answer of no code rather than an error.
    EXPECT_EQ(decodeQrPixels(buffer(448, 448, true, 4 * 448 * 448)), std::nullopt);
    // Transparent pixels count as white: a code drawn in transparent ink
    // is no code, one drawn in opaque ink is.
    ImagePixels pixels = drawn(PortableQr("INK"));
    // Walks the alpha bytes; the byte before each one is blue, which is 0 only in dark modules.
    // With alpha 0 the blend gives (0 + 255 * 255 + 127) / 255 = 255, so the ink turns white and
    // the whole picture is blank.
    for (std::size_t at = 3; at < pixels.pixels.size(); at += 4) {
        if (pixels.pixels[at - 1] == 0) pixels.pixels[at] = 0;
    }
    EXPECT_EQ(decodeQrPixels(pixels), std::nullopt);
}

// Gives each test its own temporary folder, which is deleted with its files when the test's
// fixture is destroyed.
class QrJobTest : public test::AsyncTest {
protected:
    QString write(const char* name, const QByteArray& bytes) {
        const QString path = folder.filePath(QString::fromLatin1(name));
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        // The bytes reach the disk when the QFile goes out of scope and closes, so the path is
        // ready to read once this returns.
        file.write(bytes);
        return path;
    }
    QTemporaryDir folder;
};

TEST_F(QrJobTest, ADecodeOnItsWorkerGivesTheTextAndACancelledOneNone) {
    const auto job = startQrDecode(drawn(PortableQr("GATHERING 77")));
    EXPECT_EQ(run(test::awaitResult(job->result())), std::optional<std::string>("GATHERING 77"));
    EXPECT_FALSE(job->running());

    // A long text makes a large symbol, which gives the worker real work to be cancelled from.
    const auto cancelled = startQrDecode(drawn(PortableQr(std::string(2000, 'b')), 2));
    run(cancelled->cancel());
    // Awaiting a cancelled job must still complete, with no text; a result that never arrived
    // would leave the waiting caller hanging.
    EXPECT_EQ(run(test::awaitResult(cancelled->result())), std::nullopt);
    EXPECT_FALSE(cancelled->running()) << "the cancel waited for its worker";
}

// The code comes from a separate encoder, so the reader is tested against more than symbols drawn
// by PortableQr. The text mixes ASCII and Persian, which also checks that its UTF-8 bytes come
// back unchanged.
TEST_F(QrJobTest, APngThatQrencodeDrewIsScannedFromItsFile) {
    const QString path = folder.filePath(QStringLiteral("code.png"));
    const QString text = QString::fromUtf8("ulvoxen://invite/\xD8\xAF\xD9\x88\xD8\xB3\xD8\xAA");
    QProcess qrencode;
    // Draws 6 pixels a module at error correction level M. The arguments go as a list without a
    // shell, so the text needs no quoting.
    qrencode.start(QStringLiteral("qrencode"), {QStringLiteral("-o"), path, QStringLiteral("-s"), QStringLiteral("6"),
                                               QStringLiteral("-l"), QStringLiteral("M"), text});
    // Also false when the program could not be started, so a machine without qrencode stops here
    // and not at a missing picture later.
    ASSERT_TRUE(qrencode.waitForFinished(30'000)) << "qrencode (Debian's qrencode) is needed";
    ASSERT_EQ(qrencode.exitCode(), 0) << qrencode.readAllStandardError().toStdString();
    const auto job = scanQrImage(path);
    EXPECT_EQ(run(test::awaitResult(job->result())), std::optional<std::string>(text.toStdString()));
    EXPECT_FALSE(job->running());
}

TEST_F(QrJobTest, FilesThatAreNoPictureFailAndACancelledScanLeavesNoJob) {
    for (const auto& [name, bytes] : {std::pair{"empty.png", QByteArray()}, std::pair{"text.png", QByteArray("hello")}}) {
        SCOPED_TRACE(name);
        // Starting the scan succeeds even for these files; the failure comes with the result. It
        // is an exception, which keeps a file that is no picture apart from a picture without a
        // code.
        const auto job = scanQrImage(write(name, bytes));
        EXPECT_THROW(run(test::awaitResult(job->result())), ImagePreparationException);
    }
    // Cancelled at once: none, and nothing of it runs on.
    const QString path = folder.filePath(QStringLiteral("code.png"));
    // A readable picture, so that the scan has no cause to fail and the empty result below is not
    // mistaken for a file error.
    QImage image(300, 300, QImage::Format_RGB32);
    image.fill(Qt::white);
    ASSERT_TRUE(image.save(path));
    const auto job = scanQrImage(path);
    run(job->cancel());
    EXPECT_EQ(run(test::awaitResult(job->result())), std::nullopt);
    EXPECT_FALSE(job->running());
}

}  // namespace
}  // namespace ulvox
