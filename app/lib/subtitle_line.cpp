#include "app/lib/subtitle_line.h"

#include <QColor>
#include <QFont>
#include <QPainter>
#include <QPointer>
#include <QQuickItem>
#include <QQuickPaintedItem>
#include <QRectF>
#include <QString>

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "app/lib/providers/stores.h"
#include "app/lib/utils/log.h"

namespace app {

namespace {

class SubtitleLineItem final : public QQuickPaintedItem {
public:
    explicit SubtitleLineItem(QQuickItem* host) : QQuickPaintedItem(host) {
        // Over every page and its overlays; pointer input passes through.
        setZ(1000);
        setAcceptedMouseButtons(Qt::NoButton);
        setSize(host->size());
        connect(host, &QQuickItem::widthChanged, this, [this, host] { setWidth(host->width()); });
        connect(host, &QQuickItem::heightChanged, this, [this, host] { setHeight(host->height()); });
        _listener = SubtitleRenderProvider::instance().addListener([this] { follow(); });
        follow();
    }
    ~SubtitleLineItem() override { SubtitleRenderProvider::instance().removeListener(_listener); }

    void paint(QPainter* p) override {
        const auto& provider = SubtitleRenderProvider::instance();
        if (!provider.text || provider.text->empty()) return;
        QFont font = p->font();
        font.setPixelSize(static_cast<int>(provider.textSize > 0 ? provider.textSize : 24));
        p->setFont(font);
        // Lines of more than one row grow upwards from the bottom.
        const QRectF box(20, 0, width() - 40, height() - kSubtitleBottomMargin);
        const int flags = Qt::AlignHCenter | Qt::AlignBottom | Qt::TextWordWrap;
        const QString text = QString::fromStdString(*provider.text);
        // A dark rim keeps the white text readable over light pictures.
        p->setPen(QColor(0, 0, 0, 200));
        for (const auto& [dx, dy] : {std::pair{-1.5, 0.0}, {1.5, 0.0}, {0.0, -1.5}, {0.0, 1.5}}) {
            p->drawText(box.translated(dx, dy), flags, text);
        }
        p->setPen(Qt::white);
        p->drawText(box, flags, text);
    }

private:
    void follow() {
        const auto& text = SubtitleRenderProvider::instance().text;
        const std::optional<std::string> shown = text && !text->empty() ? text : std::nullopt;
        setVisible(shown.has_value());
        update();
        if (shown == _shown) return;
        _shown = shown;
        Log::print("app: subtitle " + shown.value_or("none"));
    }

    int _listener = 0;
    std::optional<std::string> _shown;
};

class OwnedLine final : public SubtitleLine {
public:
    explicit OwnedLine(QQuickItem* host) : _item(new SubtitleLineItem(host)) {}
    ~OwnedLine() override { delete _item.data(); }

private:
    QPointer<SubtitleLineItem> _item;
};

}  // namespace

std::unique_ptr<SubtitleLine> showSubtitleLine(QQuickItem* host) {
    if (host == nullptr) return nullptr;
    return std::make_unique<OwnedLine>(host);
}

}  // namespace app
