#include "app/gui/agenticon.h"

#include <QPainter>
#include <QPixmap>
#include <QSvgRenderer>

namespace corvessa {

QIcon AgentIcon()
{
    QSvgRenderer renderer(QStringLiteral(":/icons/corvessa-printer-monitor.svg"));
    QIcon icon;
    if (!renderer.isValid())
        return icon;
    // Pixmaps rather than a scalable engine: Qt's SVG icon plugin need not
    // be installed, and these sizes cover a tray at twice the density.
    for (const int size : {16, 22, 24, 32, 44, 48, 64, 128, 256}) {
        QPixmap pixmap(size, size);
        pixmap.fill(Qt::transparent);
        QPainter painter(&pixmap);
        renderer.render(&painter);
        painter.end();
        icon.addPixmap(pixmap);
    }
    return icon;
}

} // namespace corvessa
