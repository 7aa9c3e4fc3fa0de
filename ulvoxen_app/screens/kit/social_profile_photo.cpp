/*
 * Decodes photo bytes on a worker thread and paints the image inside the item. A new photo or the
 * component's completion leads to load(), whose watcher brings the image back to the item's
 * thread, sets the status and lets maybeReport() decide on an announcement. The generation counter
 * ties these steps together: a decoding, a queued report and a presentedRect() call each count
 * only while their number is the current one.
 */
#include "ulvoxen_app/screens/kit/social_profile_photo.h"

#include <QFutureWatcher>
#include <QPainter>
#include <QQuickWindow>
#include <QtConcurrent/QtConcurrentRun>

#include "ulvoxen_app/kernel/app_ui.h"
#include "ulvoxen_app/l10n/app_localizations.h"
#include "ulvoxen_app/l10n/locale_resolution.h"
#include "ulvoxen_app/screens/kit/app_graph.h"

namespace ulvox {

namespace {

AppLocalizations photoTexts(const QObject* object) {
    if (AppServices* services = AppGraph::of(object)) return graphTexts(*services);
    return systemLocalizations();
}

}  // namespace

SocialProfilePhotoImage::SocialProfilePhotoImage(QQuickItem* parent) : QQuickPaintedItem(parent) {
    setAntialiasing(true);
}

// Raising the generation drops a decoding that finishes later.
SocialProfilePhotoImage::~SocialProfilePhotoImage() { ++m_generation; }

QString SocialProfilePhotoImage::label() const { return photoTexts(this).socialProfilePhoto(); }

QString SocialProfilePhotoImage::failureText() const { return photoTexts(this).attachmentUnavailable(); }

void SocialProfilePhotoImage::setPhoto(const QByteArray& photo) {
    m_photo = photo;
    Q_EMIT photoChanged();
    // Before completion the bytes are only stored, and componentComplete() then loads whatever was
    // set last.
    if (m_complete) load();
}

void SocialProfilePhotoImage::setReportsPresented(bool reports) {
    if (reports == m_reportsPresented) return;
    m_reportsPresented = reports;
    Q_EMIT reportsPresentedChanged();
    // A photo that was ready before reports were turned on is still announced here.
    maybeReport();
}

void SocialProfilePhotoImage::componentComplete() {
    QQuickPaintedItem::componentComplete();
    m_complete = true;
    load();
}

void SocialProfilePhotoImage::load() {
    const int generation = ++m_generation;
    m_image = QImage();
    // Replacing a photo that is still loading leaves the status as it is, so no change is
    // signalled.
    if (m_status != Loading) {
        m_status = Loading;
        Q_EMIT statusChanged();
    }
    update();
    auto* watcher = new QFutureWatcher<QImage>(this);
    // Connected before setFuture() below, so that even a decoding that ends at once is noticed.
    connect(watcher, &QFutureWatcher<QImage>::finished, this, [this, watcher, generation] {
        watcher->deleteLater();
        // A later buffer started a newer load: this image is released.
        if (generation != m_generation) return;
        QImage image = watcher->result();
        // QImage::fromData() gives a null image for bytes it cannot decode, which is how a failure
        // arrives here.
        if (image.isNull()) {
            m_status = Failed;
        } else {
            m_image = std::move(image);
            m_status = Ready;
        }
        update();
        Q_EMIT statusChanged();
        maybeReport();
    });
    // The first frame at the image's own size; the decoder goes with it.
    watcher->setFuture(QtConcurrent::run([bytes = m_photo] { return QImage::fromData(bytes); }));
}

void SocialProfilePhotoImage::maybeReport() {
    // m_reported starts at -1 and the first load is generation 1, so a first photo always passes
    // the last check; turning reports off and on again does not announce the same generation
    // twice.
    if (!m_reportsPresented || m_status != Ready || m_reported == m_generation) return;
    m_reported = m_generation;
    const int generation = m_generation;
    // After the frame that shows it; nothing when the photo changed since.
    QMetaObject::invokeMethod(this, [this, generation] {
        if (generation == m_generation && m_status == Ready) Q_EMIT presented(generation);
    }, Qt::QueuedConnection);
}

QRectF SocialProfilePhotoImage::drawnRect() const {
    if (m_image.isNull() || width() <= 0 || height() <= 0) return {};
    // A 400 by 200 image in a 100 by 100 item becomes 100 by 50 and is placed at (0, 25), with
    // equal bands above and below.
    QSizeF fitted = QSizeF(m_image.size()).scaled(QSizeF(width(), height()), Qt::KeepAspectRatio);
    return QRectF(QPointF((width() - fitted.width()) / 2, (height() - fitted.height()) / 2), fitted);
}

QVariant SocialProfilePhotoImage::presentedRect(int generation) const {
    if (generation != m_generation || m_status != Ready || window() == nullptr || !isVisible()) return {};
    const QRectF drawn = drawnRect();
    if (drawn.isEmpty()) return {};
    const QRectF scene = mapRectToScene(drawn);
    // Scene coordinates begin at the window's top left corner, so adding that corner's global
    // position gives screen coordinates.
    const QPoint origin = window()->mapToGlobal(QPoint(0, 0));
    return scene.translated(origin);
}

void SocialProfilePhotoImage::paint(QPainter* painter) {
    if (m_image.isNull()) return;
    painter->setRenderHint(QPainter::SmoothPixmapTransform);
    painter->drawImage(drawnRect(), m_image);
}

}  // namespace ulvox
