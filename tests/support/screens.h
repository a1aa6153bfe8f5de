#pragma once

#include <QScreen>
#include <QWidget>

namespace corvessa::test {

// A form's frame centred on the free area of the screen it is on (within a
// pixel for odd sizes).
inline bool CentredOnScreen(const QWidget& form)
{
    const QScreen* screen = form.screen();
    return screen && (form.frameGeometry().center() - screen->availableGeometry().center()).manhattanLength() <= 1;
}

} // namespace corvessa::test
