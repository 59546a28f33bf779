/*
 * Paints the application icon from vector shapes at the requested pixel size and bundles two such
 * sizes into the QIcon of the window.
 */
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

#include "app/qt/AppIcon.h"

namespace galyx {

QImage DrawAppIcon(int size) {
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    // Pixels per grid unit: 0.5 at 16 px, so the 22 by 28 body becomes 11 by 14 pixels.
    const qreal s = size / 32.0;

    painter.setPen(QPen(QColor(20, 30, 45), 1.0 * s));
    painter.setBrush(QColor(52, 73, 104));
    painter.drawRoundedRect(QRectF(5 * s, 2 * s, 22 * s, 28 * s), 3 * s, 3 * s);

    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(170, 215, 235));
    painter.drawRect(QRectF(8 * s, 5 * s, 16 * s, 11 * s));

    painter.setBrush(QColor(230, 230, 230));
    // Left edges fall at 8.5, 14 and 19.5; the row ends at 23.5 and is thus centred on x = 16.
    for (int i = 0; i < 3; ++i) painter.drawEllipse(QRectF((8.5 + i * 5.5) * s, 22 * s, 4 * s, 4 * s));

    QPainterPath arrow;
    arrow.moveTo(13.5 * s, 6 * s);
    arrow.lineTo(18.5 * s, 6 * s);
    arrow.lineTo(18.5 * s, 10 * s);
    arrow.lineTo(21.5 * s, 10 * s);
    arrow.lineTo(16 * s, 15.5 * s);
    arrow.lineTo(10.5 * s, 10 * s);
    arrow.lineTo(13.5 * s, 10 * s);
    arrow.closeSubpath();
    painter.setBrush(QColor(30, 160, 60));
    painter.drawPath(arrow);
    // Ends painting before the image it draws on is handed out.
    painter.end();
    return image;
}

QIcon MakeAppIcon() {
    QIcon icon;
    icon.addPixmap(QPixmap::fromImage(DrawAppIcon(32)));
    icon.addPixmap(QPixmap::fromImage(DrawAppIcon(16)));
    return icon;
}

}  // namespace galyx
