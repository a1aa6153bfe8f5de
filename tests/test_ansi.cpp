#include <gtest/gtest.h>

#include "platform/ansi.h"

using namespace corvessa;

TEST(AnsiTest, DecodesTheWholeCodePage)
{
    EXPECT_EQ(DecodeAnsi("Citt\xE0"), QStringLiteral("Citt\u00E0"));
    EXPECT_EQ(DecodeAnsi("\x80 \x99 \x9F"), QStringLiteral("\u20AC \u2122 \u0178"));
    // Bytes the code page leaves undefined stay control characters.
    EXPECT_EQ(DecodeAnsi("\x81\x8D\x8F\x90\x9D"), QStringLiteral("\u0081\u008D\u008F\u0090\u009D"));
}

TEST(AnsiTest, EveryByteSurvivesARoundTrip)
{
    QByteArray all;
    for (int b = 0; b < 256; ++b)
        all += char(b);
    EXPECT_EQ(EncodeAnsi(DecodeAnsi(all)), all);
}

TEST(AnsiTest, UnmappableCharactersBecomeQuestionMarks)
{
    EXPECT_EQ(EncodeAnsi(QStringLiteral("\u20AC5 \u4E2D\u6587")),
        QByteArray("\x80"
                   "5 ??"));
    // A character outside the basic plane is one "?", not two.
    EXPECT_EQ(EncodeAnsi(QString::fromUtf8("a\xF0\x9F\x96\xA8z")), QByteArray("a?z"));
}
