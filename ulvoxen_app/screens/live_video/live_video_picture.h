// A decoded live video frame as the picture the screen's video item paints:
// the frame's RGBA bytes read in place, kept alive for as long as the
// picture (or a copy of it) lives. A null picture for a frame without bytes.
#pragma once

#include <QImage>

#include "ulvoxen_app/media/live/local_video_frames.h"

namespace ulvox {

QImage liveVideoPicture(const LocalVideoFrame& frame);

}  // namespace ulvox
