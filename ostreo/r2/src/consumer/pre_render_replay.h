#pragma once

// A player shows its first picture (and the one after a paused seek) as a
// pre-render, then hands the same frame again once the play starts. A host
// renderer has that picture already: the consumers handing pictures to a
// host tell the replay by this, on their render thread, and skip the host's
// calls for it. The play clears the buffer's mark, possibly before the
// pre-render is drawn: the mark counts as it was when the frame was handed in.

#include <cstdint>

#include "ostreo/r2/src/buffer/media_buffer.h"

namespace velora {

class PreRenderReplay {
public:
    // Called once for every frame drawn, in order, with whether it was handed
    // in as a pre-render; true when `frame` is the pre-render just drawn,
    // handed again as played.
    bool isReplay(const VideoBuffer& frame, bool preRender) {
        const bool replay = !preRender && &frame == _lastPreRender && frame.getTimeUs() == _lastPreRenderTimeUs;
        _lastPreRender = preRender ? &frame : nullptr;
        _lastPreRenderTimeUs = frame.getTimeUs();
        return replay;
    }

private:
    const VideoBuffer* _lastPreRender = nullptr;  // identity only, never read through
    int64_t _lastPreRenderTimeUs = 0;
};

}  // namespace velora
