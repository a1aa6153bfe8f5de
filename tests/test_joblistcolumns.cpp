// The job list's date, time, status and pages columns show their texts
// whole in every language and at any font size, and the user cannot make
// them narrower than that.
#include <QApplication>
#include <QHeaderView>
#include <QLocale>
#include <QTreeView>

#include <gtest/gtest.h>

#include "app/core/agentconfig.h"
#include "app/gui/joblistmodel.h"
#include "app/gui/mainwindow.h"
#include "common/timeformats.h"
#include "i18n/languagefile.h"
#include "i18n/messagetable.h"
#include "tests/support/jobevent.h"
#include "tests/support/localserver.h"
#include "tests/support/recordingdialogs.h"
#include "tests/support/scriptedengine.h"
#include "tests/support/serverprocess.h"
#include "tests/support/temphome.h"

using namespace corvessa;

namespace {

constexpr int FittedColumns[] = {0, 1, 2, 7};

struct Case {
    int language; // index into LanguageCodes
    const char* locale;
    int pixelSize; // 0: the default font
};

void PrintTo(const Case& c, std::ostream* out)
{
    *out << LanguageCodes[size_t(c.language)] << ' ' << c.locale << ' ' << c.pixelSize << " px";
}

class JobListColumnsTest : public ::testing::TestWithParam<Case> {
protected:
    void SetUp() override
    {
        home.installLanguageFile(test::shippedLanguageFile());
        QLocale::setDefault(QLocale(QLatin1String(GetParam().locale)));
        ASSERT_TRUE(LoadLanguage(GetParam().language));
        if (GetParam().pixelSize > 0) {
            QFont font = QApplication::font();
            font.setPixelSize(GetParam().pixelSize);
            QApplication::setFont(font);
        }
    }
    void TearDown() override
    {
        QApplication::setFont(QFont());
        QLocale::setDefault(QLocale::c());
    }

    test::TempHome home;
    const TimeFormats formats;
    test::RecordingDialogs dialogs;
};

TEST_P(JobListColumnsTest, DatesTimesStatesAndPagesAreNeverCut)
{
    test::LocalServer server(test::testAddress());
    ASSERT_TRUE(server.start());
    AgentConfig config;
    config.Server = test::testAddress().toLatin1();
    TfrmPrinterMonitor window(config, formats, dialogs);
    window.resize(1200, 400);
    // A long month, two-digit day and hour, late minutes.
    ASSERT_TRUE(window.StartUp(test::ScriptedEngineServices(QDateTime(QDate(2026, 9, 23), QTime(23, 58, 57)))));
    window.Engine()->HandleNewJob(test::jobEvent(1, JobStates::Added));
    window.Engine()->HandleNewJob(test::jobEvent(2, JobStates::Added));
    // Two copies: 88,888 pages, as many digits as the column is made for.
    window.Engine()->HandleJobComplete(test::jobEvent(2, JobStates::Complete, 44444));
    window.show();

    auto* view = window.findChild<QTreeView*>(QStringLiteral("lvDocument"));
    ASSERT_NE(view, nullptr);
    JobListModel& model = window.jobModel();
    ASSERT_EQ(model.rowCount(), 2);
    const QString printing = model.index(0, 2).data().toString();
    const QString printed = model.index(1, 2).data().toString();
    ASSERT_NE(printing, printed);
    // Qt's own measure of what a column needs to show every row uncut (the
    // style's margins and text layout) and what its header needs.
    for (const int column : FittedColumns) {
        SCOPED_TRACE(model.headerData(column, Qt::Horizontal, Qt::DisplayRole).toString().toStdString());
        EXPECT_LE(
            static_cast<QAbstractItemView*>(view)->sizeHintForColumn(column), view->header()->sectionSize(column));
        EXPECT_LE(view->header()->sectionSizeHint(column), view->header()->sectionSize(column));
        // Dragged narrow, the column keeps its texts whole.
        const int fitted = view->header()->sectionSize(column);
        view->header()->resizeSection(column, 5);
        EXPECT_EQ(view->header()->sectionSize(column), fitted);
    }
    // The designed widths stay the least.
    EXPECT_GE(view->header()->sectionSize(0), 70);
    EXPECT_GE(view->header()->sectionSize(1), 55);
    EXPECT_GE(view->header()->sectionSize(2), 70);
    EXPECT_GE(view->header()->sectionSize(7), 40);
    // The status column can still be widened; the others hold their width.
    const int status = view->header()->sectionSize(2);
    view->header()->resizeSection(2, status + 50);
    EXPECT_EQ(view->header()->sectionSize(2), status + 50);
}

// A font made larger while the agent runs refits the columns.
TEST(JobListColumnsFontTest, ALargerFontWidensTheFixedColumns)
{
    test::TempHome home;
    home.installLanguageFile(test::shippedLanguageFile());
    ASSERT_TRUE(LoadLanguage(1));
    const TimeFormats formats;
    test::RecordingDialogs dialogs;
    AgentConfig config;
    TfrmPrinterMonitor window(config, formats, dialogs);
    auto* view = window.findChild<QTreeView*>(QStringLiteral("lvDocument"));
    ASSERT_NE(view, nullptr);
    const int before = view->header()->sectionSize(1);
    QFont font = view->font();
    font.setPixelSize(40);
    view->setFont(font);
    window.setFont(font);
    const int after = view->header()->sectionSize(1);
    EXPECT_GT(after, before);
    EXPECT_LE(QFontMetrics(font).horizontalAdvance(QStringLiteral("23:58:58")), after);
    QApplication::setFont(QFont());
}

INSTANTIATE_TEST_SUITE_P(Languages, JobListColumnsTest,
    ::testing::Values(Case{0, "it_IT", 0}, Case{1, "en_GB", 0}, Case{2, "fr_FR", 0}, Case{3, "es_ES", 0},
        Case{4, "de_DE", 0}, Case{5, "pt_PT", 0}, Case{4, "de_DE", 24}, Case{2, "fr_FR", 24}, Case{1, "en_US", 31}),
    [](const ::testing::TestParamInfo<Case>& param) {
        return std::string(LanguageCodes[size_t(param.param.language)]) + "_"
            + std::string(QByteArray(param.param.locale).replace('_', "").constData()) + "_"
            + std::to_string(param.param.pixelSize);
    });

} // namespace
