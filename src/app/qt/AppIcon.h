#pragma once
#include <QIcon>
#include <QImage>

namespace galyx {

// Icon 130: the instrument (a handheld with a screen and three buttons) and a
// green arrow into its screen, laid out on a 32-unit grid and painted at any
// size, so every size is drawn rather than scaled.
QImage DrawAppIcon(int size);

// The window icon: the 32 and 16 px images.
QIcon MakeAppIcon();

}  // namespace galyx
