// The Windows spooler's notification block, as the Windows layer hands it
// to the printer change monitor: a block laid out as PRINTER_NOTIFY_INFO,
// decoded, turned into the monitor's types and read by the monitor.
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "monitor/printersmonitor.h"
#include "platform/windows/notifyqt.h"

using namespace corvessa;

namespace {

win32::NotifyInfoDataView number(quint16 field, quint32 id, quint32 value)
{
    win32::NotifyInfoDataView item{};
    item.Type = JOB_NOTIFY_TYPE;
    item.Field = field;
    item.Id = id;
    item.NotifyData.adwData[0] = value;
    return item;
}

win32::NotifyInfoDataView buffer(quint16 type, quint16 field, quint32 id, const void* data, quint32 size)
{
    win32::NotifyInfoDataView item{};
    item.Type = type;
    item.Field = field;
    item.Id = id;
    item.NotifyData.Data.cbBuf = size;
    item.NotifyData.Data.pBuf = data;
    return item;
}

win32::NotifyInfoDataView text(quint16 field, quint32 id, const std::u16string& value)
{
    return buffer(JOB_NOTIFY_TYPE, field, id, value.c_str(), quint32((value.size() + 1) * 2));
}

// Header and entries in one piece of memory, as the spooler allocates them.
class Block {
public:
    explicit Block(const std::vector<win32::NotifyInfoDataView>& items)
    {
        const std::size_t header = offsetof(win32::NotifyInfoView, aData);
        m_store.assign((header + std::max<std::size_t>(items.size(), 1) * sizeof(items[0]) + 7) / 8, 0);
        auto* raw = reinterpret_cast<unsigned char*>(m_store.data());
        const quint32 head[3] = {win32::NotifyInfoVersion, 0, quint32(items.size())};
        std::memcpy(raw, head, sizeof head);
        if (!items.empty())
            std::memcpy(raw + header, items.data(), items.size() * sizeof(items[0]));
    }
    const win32::NotifyInfoView* view() const
    {
        return reinterpret_cast<const win32::NotifyInfoView*>(m_store.data());
    }

private:
    std::vector<quint64> m_store;
};

} // namespace

TEST(WindowsNotifyTest, TheMonitorReadsAJobFromTheSpoolersBlock)
{
    const std::u16string machine = u"\\\\WS-07";
    const std::u16string user = u"j\u00fcrgen";
    const std::u16string document = u"Budget \u20ac 2027.xlsx";
    const QByteArray mode = devmode::Make(3, devmode::DMORIENT_LANDSCAPE, devmode::DMCOLOR_COLOR);
    // A printer entry first (field 1, its share name): the monitor takes the
    // job id from the first entry, and would read it as the machine name.
    const std::u16string printer = u"Office";
    const Block block({buffer(PRINTER_NOTIFY_TYPE, 1, 0, printer.c_str(), 14),
        text(JOB_NOTIFY_FIELD_MACHINE_NAME, 77, machine), text(JOB_NOTIFY_FIELD_USER_NAME, 77, user),
        buffer(JOB_NOTIFY_TYPE, JOB_NOTIFY_FIELD_DEVMODE, 77, mode.constData(), quint32(mode.size())),
        number(JOB_NOTIFY_FIELD_STATUS, 77, JOB_STATUS_PRINTED), text(JOB_NOTIFY_FIELD_DOCUMENT, 77, document),
        number(JOB_NOTIFY_FIELD_TOTAL_PAGES, 77, 4), number(JOB_NOTIFY_FIELD_PAGES_PRINTED, 77, 4),
        number(JOB_NOTIFY_FIELD_TOTAL_BYTES, 77, 90000), number(JOB_NOTIFY_FIELD_BYTES_PRINTED, 77, 90000)});

    const ChangeNotification notification
        = ToChangeNotification(PRINTER_CHANGE_SET_JOB, win32::DecodeNotifyInfo(block.view()));
    ASSERT_TRUE(notification.info);
    ASSERT_EQ(notification.info->size(), 9);
    EXPECT_EQ(
        notification.info->at(0).buffer, NotifyEntry::Text(JOB_NOTIFY_FIELD_MACHINE_NAME, 77, "\\\\WS-07").buffer);

    JobInformation record;
    ASSERT_TRUE(HandleNotification(record, notification));
    EXPECT_EQ(record.jobId, 77u);
    EXPECT_EQ(record.state, StatusToState(notification.info));
    EXPECT_NE(record.state, JobStates::None);
    EXPECT_EQ(record.machineName, QByteArray("\\\\WS-07"));
    EXPECT_EQ(record.userName, QByteArray("j\xfcrgen"));
    EXPECT_EQ(record.document, QByteArray("Budget \x80 2027.xlsx"));
    EXPECT_EQ(record.copies, 3);
    EXPECT_TRUE(record.landscape);
    EXPECT_TRUE(record.color);
    EXPECT_EQ(record.totalPages, 4);
    EXPECT_EQ(record.pagesPrinted, 4);
    EXPECT_EQ(record.totalBytes, 90000);
    EXPECT_EQ(record.bytesPrinted, 90000);
}

TEST(WindowsNotifyTest, NoBlockStaysNoBlockAndAnEmptyBlockStaysEmpty)
{
    const ChangeNotification none = ToChangeNotification(PRINTER_CHANGE_ADD_JOB, win32::DecodeNotifyInfo(nullptr));
    EXPECT_EQ(none.change, PRINTER_CHANGE_ADD_JOB);
    EXPECT_FALSE(none.info);

    const Block empty({});
    const ChangeNotification nothing
        = ToChangeNotification(PRINTER_CHANGE_WRITE_JOB, win32::DecodeNotifyInfo(empty.view()));
    ASSERT_TRUE(nothing.info);
    EXPECT_TRUE(nothing.info->isEmpty());

    JobInformation record;
    record.jobId = 5;
    EXPECT_TRUE(HandleNotification(record, nothing)); // WRITE_JOB: printing, nothing more to read
    EXPECT_EQ(record.jobId, 5u);
}

// The layer hands on what the spooler gave. The monitor drops a notification
// whose device mode is cut short, as it does for any other spooler, and takes
// a job without a device mode as one with the printer's defaults.
TEST(WindowsNotifyTest, AShortOrMissingDeviceModeIsHandedOnAsGiven)
{
    const char shortMode[10] = {};
    const Block block({buffer(JOB_NOTIFY_TYPE, JOB_NOTIFY_FIELD_DEVMODE, 8, shortMode, sizeof shortMode),
        buffer(JOB_NOTIFY_TYPE, JOB_NOTIFY_FIELD_DEVMODE, 8, nullptr, 220),
        number(JOB_NOTIFY_FIELD_STATUS, 8, JOB_STATUS_PRINTING)});
    const ChangeNotification notification
        = ToChangeNotification(PRINTER_CHANGE_SET_JOB, win32::DecodeNotifyInfo(block.view()));
    ASSERT_TRUE(notification.info);
    ASSERT_EQ(notification.info->size(), 3);
    EXPECT_EQ(notification.info->at(0).buffer, QByteArray(shortMode, sizeof shortMode));
    EXPECT_TRUE(notification.info->at(1).buffer.isEmpty());
    EXPECT_EQ(notification.info->at(2).number[0], JOB_STATUS_PRINTING);
    JobInformation record;
    EXPECT_FALSE(HandleNotification(record, notification));

    const Block missing({buffer(JOB_NOTIFY_TYPE, JOB_NOTIFY_FIELD_DEVMODE, 9, nullptr, 0),
        number(JOB_NOTIFY_FIELD_STATUS, 9, JOB_STATUS_PRINTED)});
    JobInformation printed;
    printed.copies = 4; // from the job before
    ASSERT_TRUE(HandleNotification(
        printed, ToChangeNotification(PRINTER_CHANGE_SET_JOB, win32::DecodeNotifyInfo(missing.view()))));
    EXPECT_EQ(printed.state, JobStates::Complete);
    EXPECT_EQ(printed.jobId, 9u);
    EXPECT_EQ(printed.copies, 1);
    EXPECT_FALSE(printed.color);
}

// A refresh lists every job in one block: each job reaches the monitor on
// its own, with its own fields and state.
TEST(WindowsNotifyTest, ABlockOfSeveralJobsReachesTheMonitorOneJobAtATime)
{
    const std::u16string first = u"first";
    const std::u16string second = u"second";
    const Block block({text(JOB_NOTIFY_FIELD_DOCUMENT, 3, first),
        number(JOB_NOTIFY_FIELD_STATUS, 3, JOB_STATUS_PRINTED), text(JOB_NOTIFY_FIELD_DOCUMENT, 4, second),
        number(JOB_NOTIFY_FIELD_STATUS, 4, JOB_STATUS_PAUSED), number(JOB_NOTIFY_FIELD_TOTAL_PAGES, 3, 7)});
    const QList<ChangeNotification> parts
        = SplitByJob(ToChangeNotification(PRINTER_CHANGE_SET_JOB, win32::DecodeNotifyInfo(block.view())));
    ASSERT_EQ(parts.size(), 2);
    JobInformation record;
    ASSERT_TRUE(HandleNotification(record, parts[0]));
    EXPECT_EQ(record.jobId, 3u);
    EXPECT_EQ(record.document, QByteArray("first"));
    EXPECT_EQ(record.totalPages, 7);
    EXPECT_EQ(record.state, JobStates::Complete);
    ASSERT_TRUE(HandleNotification(record, parts[1]));
    EXPECT_EQ(record.jobId, 4u);
    EXPECT_EQ(record.document, QByteArray("second"));
    EXPECT_EQ(record.state, JobStates::Paused);
    EXPECT_EQ(parts[1].change, PRINTER_CHANGE_SET_JOB);

    // No block, an empty block and a one-job block come back as they are.
    const ChangeNotification none{PRINTER_CHANGE_DELETE_JOB, std::nullopt};
    ASSERT_EQ(SplitByJob(none).size(), 1);
    EXPECT_FALSE(SplitByJob(none).first().info);
    const ChangeNotification empty{PRINTER_CHANGE_ADD_JOB, QList<NotifyEntry>{}};
    ASSERT_EQ(SplitByJob(empty).size(), 1);
    EXPECT_TRUE(SplitByJob(empty).first().info->isEmpty());
    EXPECT_EQ(SplitByJob(parts[0]).first().info->size(), 3);
}
