// galyx-icon-png SIZE OUT.png: the updater's icon (the instrument, a handheld
// with a screen and three buttons, and a green arrow into its screen) at
// SIZE x SIZE pixels, for the desktop's icon theme. The motif and its
// proportions are those of the window icon; it is laid out on a 32-unit grid
// and painted at any size, so every size is drawn rather than scaled.
#include <QColor>
#include <QImage>
#include <QPainter>
#include <QPainterPath>

#include <cstdio>
#include <cstdlib>

namespace {

QImage DrawIcon(int size) {
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    const qreal s = size / 32.0;

    painter.setPen(QPen(QColor(20, 30, 45), 1.0 * s));
    painter.setBrush(QColor(52, 73, 104));
    painter.drawRoundedRect(QRectF(5 * s, 2 * s, 22 * s, 28 * s), 3 * s, 3 * s);

    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(170, 215, 235));
    painter.drawRect(QRectF(8 * s, 5 * s, 16 * s, 11 * s));

    painter.setBrush(QColor(230, 230, 230));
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
    painter.end();
    return image;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: galyx-icon-png SIZE OUT.png\n");
        return 2;
    }
    char* end = nullptr;
    const long size = std::strtol(argv[1], &end, 10);
    if (end == argv[1] || *end != '\0' || size < 8 || size > 1024) {
        std::fprintf(stderr, "galyx-icon-png: SIZE must be 8 to 1024\n");
        return 2;
    }
    if (!DrawIcon(static_cast<int>(size)).save(QString::fromLocal8Bit(argv[2]), "PNG")) {
        std::fprintf(stderr, "galyx-icon-png: cannot write %s\n", argv[2]);
        return 1;
    }
    return 0;
}
