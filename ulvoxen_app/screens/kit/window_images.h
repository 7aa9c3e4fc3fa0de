// releaseUnusedImages: frees the textures of the images that no element tree
// of a window shows any more, before that window goes.
//
// Qt's pixmap cache keeps an image after its last item has gone, and the
// texture made from it lives as long as that cache entry. The window empties
// the cache only in its own destructor, after its scene graph is gone, and
// the software scene graph frees the texture of a dropped image only at its
// next sync, so every image still cached when a window is destroyed leaks
// its texture. Whoever tears down a tree and then the window releases the
// unused images in between.
#pragma once

class QQuickWindow;

namespace ulvox {

enum class ImageRelease {
    // The next frame frees the textures (a tree was replaced by another).
    nextFrame,
    // The scene graph syncs at once to free them (the window goes next).
    now,
};

void releaseUnusedImages(QQuickWindow& window, ImageRelease when);

}  // namespace ulvox
