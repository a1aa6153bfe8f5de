// The window's and the tray's icon is the shipped SVG, sharp at any size.
#include <algorithm>

#include <QImage>
#include <QPixmap>

#include <gtest/gtest.h>

#include "app/gui/agenticon.h"

using namespace corvessa;

namespace {

TEST(AgentIconTest, TheShippedPrinterAtEverySize)
{
    const QIcon icon = AgentIcon();
    ASSERT_FALSE(icon.isNull());
    // A tray of 22 and 32 pixels at twice the density gets pixmaps drawn for
    // that size, not scaled up from a small one.
    for (const int size : {16, 22, 32, 44, 64, 128}) {
        SCOPED_TRACE(size);
        EXPECT_TRUE(icon.availableSizes().contains(QSize(size, size)));
        const QImage image = icon.pixmap(size, size).toImage().convertToFormat(QImage::Format_ARGB32);
        ASSERT_EQ(image.size(), QSize(size, size));
        // The body (#2b5c8a) across the middle, transparent corners.
        const QColor body = image.pixelColor(size / 5, size * 35 / 64);
        EXPECT_NEAR(body.red(), 0x2b, 12);
        EXPECT_NEAR(body.green(), 0x5c, 12);
        EXPECT_NEAR(body.blue(), 0x8a, 12);
        EXPECT_EQ(image.pixelColor(0, 0).alpha(), 0);
        // The paper coming out is white (its edge blends in at small sizes).
        const QColor paper = image.pixelColor(size / 2, size * 57 / 64);
        EXPECT_GE(std::min({paper.red(), paper.green(), paper.blue()}), 0xE0);
        EXPECT_EQ(paper.alpha(), 255);
    }
}

} // namespace
