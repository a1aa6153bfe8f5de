// The job list as a scripted run reads it: CORVESSA_JOBLIST_LOG.
#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QStandardItemModel>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "app/core/agentconfig.h"
#include "app/gui/joblistlog.h"
#include "app/gui/joblistmodel.h"
#include "app/gui/mainwindow.h"
#include "common/timeformats.h"
#include "common/userdialogs.h"
#include "i18n/messagetable.h"
#include "net/protocol.h"
#include "tests/support/jobevent.h"
#include "tests/support/localserver.h"
#include "tests/support/recordingdialogs.h"
#include "tests/support/scriptedengine.h"
#include "tests/support/serverprocess.h"
#include "tests/support/temphome.h"

using namespace corvessa;
using corvessa::test::jobEvent;

namespace {

// Sets a variable for one scope and puts the old state back.
class ScopedVariable {
public:
    // Reads the old value and whether the variable was set before anything changes, so an unset
    // variable is restored as unset and not as set to empty. A null value unsets the variable,
    // which is how QByteArray() is used below; an empty array that is not null sets it to empty.
    ScopedVariable(const char* name, const QByteArray& value)
        : m_name(name)
        , m_old(qgetenv(name))
        , m_wasSet(qEnvironmentVariableIsSet(name))
    {
        if (value.isNull())
            qunsetenv(name);
        else
            qputenv(name, value);
    }
    // Restores the exact earlier state: the old value if one was set, otherwise no variable at
    // all.
    ~ScopedVariable()
    {
        if (m_wasSet)
            qputenv(m_name, m_old);
        else
            qunsetenv(m_name);
    }

private:
    // Only the pointer is kept, so the name must outlive the object; the tests pass string
    // literals.
    const char* m_name;
    QByteArray m_old;
    bool m_wasSet;
};

TEST(JobListLogTest, RowsAsShownCellsTabSeparatedAndTheFileReplaced)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("list.txt"));
    // The file is filled with 4096 bytes first, so a write that did not replace the whole file
    // would leave old bytes behind and fail the comparisons.
    test::writeFile(path, QByteArray(4096, 'x'));

    QStandardItemModel model(2, 3);
    const QString cells[2][3] = {
        {QStringLiteral("1/2/26"), QStringLiteral("a\tb"), QStringLiteral("citt\u00E0")},
        {QStringLiteral("line\r\nbreak"), QString(), QStringLiteral("6")},
    };
    for (int r = 0; r < 2; ++r)
        for (int c = 0; c < 3; ++c)
            model.setItem(r, c, new QStandardItem(cells[r][c]));

    ASSERT_TRUE(WriteJobListLog(model, path));
    // The tab inside a cell becomes one space, CR and LF each become a space ("line  break"), the
    // empty cell leaves two tabs side by side, the accented letter comes out as UTF-8 C3 A0, and
    // each row ends in LF.
    EXPECT_EQ(test::readFile(path), QByteArray("1/2/26\ta b\tcitt\xC3\xA0\nline  break\t\t6\n"));

    // With no rows the file is still written, and it is empty.
    model.setRowCount(0);
    ASSERT_TRUE(WriteJobListLog(model, path));
    EXPECT_EQ(test::readFile(path), QByteArray());
    // Written beside the target and renamed over it: nothing else is left.
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files), QStringList{QStringLiteral("list.txt")});

    // A target whose folder does not exist gives false.
    EXPECT_FALSE(WriteJobListLog(model, dir.filePath(QStringLiteral("no/such/folder/list.txt"))));
}

// Scripted engine services with the locale set to Italian in Italy; every window test starts the
// window with these.
EngineServices italianServices()
{
    EngineServices s = test::ScriptedEngineServices();
    s.locale = QLocale(QLocale::Italian, QLocale::Italy);
    return s;
}

class WindowLogTest : public ::testing::Test {
protected:
    // Messages 121 and 122 are the two status texts in the expected rows. Loading language 1 takes
    // the eng texts, going by the code mapping the language-file tests check.
    void SetUp() override
    {
        home.writeLanguageFile("[components]\n[sourcestrings]\n121.eng=Printing\n122.eng=Printed\n");
        ASSERT_TRUE(LoadLanguage(1));
    }

    test::TempHome home;
    const TimeFormats formats;
    test::RecordingDialogs dialogs;
};

TEST_F(WindowLogTest, EveryRefreshRewritesTheList)
{
    const QString path = home.root() + QStringLiteral("/joblist.txt");
    const ScopedVariable variable("CORVESSA_JOBLIST_LOG", QFile::encodeName(path));
    test::LocalServer server(test::testAddress());
    ASSERT_TRUE(server.start());
    AgentConfig config;
    config.Server = test::testAddress().toLatin1();
    TfrmPrinterMonitor window(config, formats, dialogs);
    EXPECT_FALSE(QFileInfo::exists(path)) << "written before the first refresh";

    // StartUp makes the first refresh, so the list exists, and is empty, before any job arrives.
    ASSERT_TRUE(window.StartUp(italianServices()));
    ASSERT_TRUE(QFileInfo::exists(path));
    EXPECT_EQ(test::readFile(path), QByteArray());

    window.Engine()->HandleNewJob(jobEvent(5, JobStates::Added));
    // The expected date uses the default locale's short format, not a fixed string.
    const QByteArray date = QLocale().toString(QDate(2026, 12, 12), QLocale::ShortFormat).toUtf8();
    EXPECT_EQ(test::readFile(path), date + "\t9:05:07\tPrinting\tPC01\tAnna Rossi\tOffice\tFattura.pdf\t\n");

    // Three events leave exactly two rows: the file is rewritten from the model each time, and job
    // 5's row now has the completed status text and a filled last column.
    window.Engine()->HandleNewJob(jobEvent(6, JobStates::Added));
    window.Engine()->HandleJobComplete(jobEvent(5, JobStates::Complete, 3));
    EXPECT_EQ(test::readFile(path),
        date + "\t9:05:07\tPrinted\tPC01\tAnna Rossi\tOffice\tFattura.pdf\t6\n" + date
            + "\t9:05:07\tPrinting\tPC01\tAnna Rossi\tOffice\tFattura.pdf\t\n");
}

// The null value unsets the variable for this test, whatever the calling environment holds.
TEST_F(WindowLogTest, UnsetWritesNothing)
{
    const ScopedVariable variable("CORVESSA_JOBLIST_LOG", QByteArray());
    const QStringList before = QDir(home.root()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
    test::LocalServer server(test::testAddress());
    ASSERT_TRUE(server.start());
    AgentConfig config;
    config.Server = test::testAddress().toLatin1();
    TfrmPrinterMonitor window(config, formats, dialogs);
    ASSERT_TRUE(window.StartUp(italianServices()));
    window.Engine()->HandleNewJob(jobEvent(5, JobStates::Added));
    window.Engine()->HandleJobComplete(jobEvent(5, JobStates::Complete, 3));
    // The job did reach the model, so finding no list below means the log is off, not that nothing
    // happened.
    ASSERT_EQ(window.jobModel().rowCount(), 1);
    // Only what any start makes (the INI folders) appears; no list anywhere.
    QStringList written;
    // Every file under the home is searched for the name from the job row, hidden files and
    // subfolders included.
    for (QDirIterator it(home.root(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories); it.hasNext();)
        written.append(it.next());
    for (const QString& file : written)
        EXPECT_FALSE(test::readFile(file).contains("Anna Rossi")) << file.toStdString();
    // The top level of the home holds the same entries as before the window was made.
    EXPECT_EQ(QDir(home.root()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden), before);
}

} // namespace
