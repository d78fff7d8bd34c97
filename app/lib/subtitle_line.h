#pragma once

// The subtitle line of a window: the text of `SubtitleRenderProvider` at the
// bottom centre over the window's pages, in the provider's text size, drawn
// again on each of its changes and hidden while there is no text. Each
// change of the line shown is printed ("app: subtitle <text>", or "app:
// subtitle none" once hidden). UI thread only.
//
//   auto line = showSubtitleLine(window->contentItem());   // gone with `line`

#include <memory>

class QQuickItem;

namespace app {

// Space left under the line for the bottom bar of the overlays.
inline constexpr double kSubtitleBottomMargin = 54.0;

// The line's item, removed from its host when this goes (or with the host).
class SubtitleLine {
public:
    virtual ~SubtitleLine() = default;
};

std::unique_ptr<SubtitleLine> showSubtitleLine(QQuickItem* host);

}  // namespace app
