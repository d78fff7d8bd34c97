#pragma once

// The video surface of the window (a Qt Quick TextureView item, defined in
// texture_view.cpp): registration of the QML type over a texture registry,
// and the way the runner points the surface at a texture. Main thread.

#include <cstdint>
#include <memory>

#include "plugins/embedding/texture_registry.h"

class QQuickItem;

namespace pellam {

void registerTextureView(std::shared_ptr<embedding::TextureRegistry> textures);
void showTexture(QQuickItem* root, int64_t textureId);

}  // namespace pellam
