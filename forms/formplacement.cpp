/*
 * Sets a form to a fixed-size dialog border that has a title but no title-bar buttons, and centres
 * a form's frame on its screen.
 */
#include "forms/formplacement.h"

#include <QGuiApplication>
#include <QLayout>
#include <QScreen>
#include <QWidget>

namespace corvessa {

void MakeFixedDialog(QWidget& form)
{
    form.setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint);
    if (QLayout* layout = form.layout())
        layout->setSizeConstraint(QLayout::SetFixedSize);
}

void CentreOnScreen(QWidget& form)
{
    QScreen* screen = form.screen() ? form.screen() : QGuiApplication::primaryScreen();
    if (!screen)
        return;
    // The frame, title bar included, is centred within the screen's available area.
    QRect frame = form.frameGeometry();
    frame.moveCenter(screen->availableGeometry().center());
    form.move(frame.topLeft());
}

} // namespace corvessa
