#include "ulvoxen_app/screens/kit/window_images.h"

#include <QQuickWindow>
#include <QSGRendererInterface>

namespace ulvox {

void releaseUnusedImages(QQuickWindow& window, ImageRelease when) {
    // Empties the pixmap cache of the images no item holds; their textures
    // wait for the scene graph's next sync.
    window.releaseResources();
    if (when == ImageRelease::nextFrame) {
        window.update();
        return;
    }
    // The hardware scene graphs free what waits when the window goes; the
    // software one only at a sync, which a grab runs at once.
    const QSGRendererInterface* renderer = window.rendererInterface();
    if (window.isSceneGraphInitialized() && renderer != nullptr &&
        renderer->graphicsApi() == QSGRendererInterface::Software) {
        (void)window.grabWindow();
    }
}

}  // namespace ulvox
