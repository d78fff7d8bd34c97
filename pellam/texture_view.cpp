// A Qt Quick item showing one registered texture: on each frame signal it
// schedules a repaint, and on the render thread it copies the newest pixel
// buffer (BGRA rows) into a texture while the source holds its lock, since
// the player draws into the same buffer again for later frames.

#include "pellam/texture_view.h"

#include <QImage>
#include <QQuickItem>
#include <QSGNode>
#include <QQuickWindow>
#include <QSGSimpleTextureNode>
#include <QSGTexture>
#include <mutex>
#include <set>

#include "ostreo/r2/src/api/velora_player.h"

namespace pellam {

class TextureView : public QQuickItem {
    Q_OBJECT
    Q_PROPERTY(qint64 textureId READ textureId WRITE setTextureId NOTIFY textureIdChanged)

public:
    explicit TextureView(QQuickItem* parent = nullptr) : QQuickItem(parent) {
        setFlag(ItemHasContents, true);
        views().insert(this);
    }
    ~TextureView() override { views().erase(this); }

    qint64 textureId() const { return _textureId; }
    void setTextureId(qint64 id) {
        if (id == _textureId) return;
        _textureId = id;
        emit textureIdChanged();
        update();
    }

    static std::set<TextureView*>& views() {
        static std::set<TextureView*> all;
        return all;
    }
    static std::shared_ptr<embedding::TextureRegistry>& registry() {
        static std::shared_ptr<embedding::TextureRegistry> current;
        return current;
    }

signals:
    void textureIdChanged();

protected:
    QSGNode* updatePaintNode(QSGNode* old, UpdatePaintNodeData*) override {
        auto* node = static_cast<QSGSimpleTextureNode*>(old);
        QImage frame;
        auto textures = registry();
        if (textures && _textureId != 0) {
            textures->copyFrame(_textureId, [&frame](IVeloraPixelBufferC* pixels) {
                const int width = pixels->vtable->getWidth(pixels);
                const int height = pixels->vtable->getHeight(pixels);
                const int stride = pixels->vtable->getBytesPerRow(pixels);
                const auto* base = static_cast<const uchar*>(pixels->vtable->getBaseAddress(pixels));
                if (base == nullptr || width < 1 || height < 1 || stride < width * 4) return;
                // BGRA bytes are ARGB32 words on a little-endian machine; the
                // copy is made before the lock is let go.
                frame = QImage(base, width, height, stride, QImage::Format_ARGB32).copy();
            });
        }
        if (frame.isNull()) {
            if (node == nullptr || _textureId == 0) {
                delete node;
                return nullptr;
            }
        } else {
            if (node == nullptr) {
                node = new QSGSimpleTextureNode;
                node->setOwnsTexture(true);
                node->setFiltering(QSGTexture::Linear);
            }
            node->setTexture(window()->createTextureFromImage(frame));
            _frameSize = frame.size();
        }
        // Fitted into the item, keeping the picture's aspect.
        const QSizeF fitted = QSizeF(_frameSize).scaled(size(), Qt::KeepAspectRatio);
        node->setRect(QRectF(QPointF((width() - fitted.width()) / 2, (height() - fitted.height()) / 2), fitted));
        return node;
    }

private:
    qint64 _textureId = 0;
    QSize _frameSize;
};

void registerTextureView(std::shared_ptr<embedding::TextureRegistry> textures) {
    TextureView::registry() = textures;
    // Frame signals come on the main thread.
    textures->setFrameListener([](int64_t id) {
        for (TextureView* view : TextureView::views()) {
            if (view->textureId() == id) view->update();
        }
    });
    qmlRegisterType<TextureView>("Pellam.Video", 1, 0, "TextureView");
}

void showTexture(QQuickItem* root, int64_t textureId) {
    if (root == nullptr) return;
    if (auto* view = root->findChild<TextureView*>("videoSurface")) view->setTextureId(textureId);
}

}  // namespace pellam

#include "texture_view.moc"
