/*
 * Tests of TimeFormats: separatorOf picks the separator out of a Qt time pattern, fromLocale takes
 * it from a QLocale, and longTime and shortTime print a QTime with that separator and hours
 * without a leading zero.
 */
#include <gtest/gtest.h>

#include "common/timeformats.h"

using namespace corvessa;

namespace {

struct SeparatorCase {
    const char* format;
    char separator;
};

class TimeSeparatorTest : public ::testing::TestWithParam<SeparatorCase> { };

TEST_P(TimeSeparatorTest, FindsTheLocaleSeparator)
{
    // Letters, spaces and quoted text are passed over; "HH 'h' mm" and the empty pattern fall back
    // to ':', and "AP h:mm" still finds ':' after the AM/PM marker.
    EXPECT_EQ(TimeFormats::separatorOf(QString::fromLatin1(GetParam().format)), QLatin1Char(GetParam().separator))
        << GetParam().format;
}

INSTANTIATE_TEST_SUITE_P(Cases, TimeSeparatorTest,
    ::testing::Values(SeparatorCase{"HH:mm", ':'}, SeparatorCase{"H.mm", '.'}, SeparatorCase{"h:mm AP", ':'},
        SeparatorCase{"AP h:mm", ':'}, SeparatorCase{"HH 'h' mm", ':'}, SeparatorCase{"", ':'},
        SeparatorCase{"HH.mm.ss", '.'}));

struct TimeCase {
    int h, m, s;
    char separator;
    const char* longText;
    const char* shortText;
};

class TimeFormatTest : public ::testing::TestWithParam<TimeCase> { };

TEST_P(TimeFormatTest, HoursWithoutLeadingZero)
{
    const TimeCase& c = GetParam();
    const TimeFormats formats{QLatin1Char(c.separator)};
    // Minutes and seconds keep two digits: 9:05:07, and midnight is 0:00:00.
    EXPECT_EQ(formats.longTime(QTime(c.h, c.m, c.s)), QString::fromLatin1(c.longText));
    EXPECT_EQ(formats.shortTime(QTime(c.h, c.m, c.s)), QString::fromLatin1(c.shortText));
}

INSTANTIATE_TEST_SUITE_P(Cases, TimeFormatTest,
    ::testing::Values(TimeCase{14, 3, 9, ':', "14:03:09", "14:03"}, TimeCase{9, 5, 7, ':', "9:05:07", "9:05"},
        TimeCase{9, 5, 7, '.', "9.05.07", "9.05"}, TimeCase{0, 0, 0, ':', "0:00:00", "0:00"},
        TimeCase{23, 59, 59, ':', "23:59:59", "23:59"}));

TEST(TimeFormatTest, FromARealLocale)
{
    // These rest on Qt's locale data, where Finnish times use a dot.
    EXPECT_EQ(TimeFormats::fromLocale(QLocale(QLocale::English, QLocale::UnitedStates)).separator(), QLatin1Char(':'));
    EXPECT_EQ(TimeFormats::fromLocale(QLocale(QLocale::Italian, QLocale::Italy)).separator(), QLatin1Char(':'));
    EXPECT_EQ(TimeFormats::fromLocale(QLocale(QLocale::Finnish, QLocale::Finland)).separator(), QLatin1Char('.'));
}

} // namespace
