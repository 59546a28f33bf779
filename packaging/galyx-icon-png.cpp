// galyx-icon-png SIZE OUT.png: the window's icon painted at SIZE x SIZE
// pixels, for the desktop's icon theme.
#include <QImage>

#include <cstdio>
#include <cstdlib>

#include "app/qt/AppIcon.h"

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
    if (!galyx::DrawAppIcon(static_cast<int>(size)).save(QString::fromLocal8Bit(argv[2]), "PNG")) {
        std::fprintf(stderr, "galyx-icon-png: cannot write %s\n", argv[2]);
        return 1;
    }
    return 0;
}
