// CUPS events on any bytes, both layers: a Get-Notifications answer decoded
// into job events, and those events plus a script of further events, job
// facts, catch-ups and adoptions run through the translator. Never crash;
// a decoded answer read again gives nothing new; every notification is a
// well-formed job notification with bounded texts; a job reported finished
// is never reported again while the translator remembers it; what the
// translator remembers stays bounded.
//
// Input: two bytes (big-endian) giving the length of the IPP message, the
// message, one byte choosing the subscription and sequence to decode with,
// one choosing the translator's limits, then the script (see Script::run).
// fuzz/make_cupsevents_seeds.py writes the seeds.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <map>
#include <set>

#include "fuzz/fuzzcheck.h"
#include "platform/linux/ippdecode.h"

using namespace corvessa;
using namespace corvessa::cups;

namespace {

const QByteArray LocalName = QByteArrayLiteral("PCLOCAL");
const QByteArray PrinterName = QByteArrayLiteral("Office");

class Input {
public:
    Input(const uint8_t* data, size_t size)
        : m_data(data)
        , m_size(size)
    {
    }
    bool empty() const
    {
        return m_position >= m_size;
    }
    uint8_t byte()
    {
        return empty() ? 0 : m_data[m_position++];
    }
    QByteArray bytes(size_t count)
    {
        count = std::min(count, m_size - std::min(m_position, m_size));
        QByteArray out(reinterpret_cast<const char*>(m_data + m_position), qsizetype(count));
        m_position += count;
        return out;
    }
    quint32 word()
    {
        quint32 value = 0;
        for (int i = 0; i < 4; ++i)
            value = (value << 8) | byte();
        return value;
    }
    // Small numbers as they are, then numbers that hurt, then any.
    int number()
    {
        static const int Edges[] = {-1, -2, std::numeric_limits<int>::max(), std::numeric_limits<int>::min(),
            std::numeric_limits<int>::max() / 1024 + 1, 0x7FFF, 0x8000, 100000};
        const uint8_t pick = byte();
        if (pick < 0x40)
            return pick;
        if (pick < 0x40 + std::size(Edges))
            return Edges[pick - 0x40];
        if (pick < 0x80)
            return pick;
        return int(word());
    }
    std::optional<int> maybeNumber()
    {
        if (byte() & 1)
            return std::nullopt;
        return number();
    }
    quint32 jobId()
    {
        const uint8_t pick = byte();
        switch (pick) {
        case 0xFF:
            return word();
        case 0xFE:
            return std::numeric_limits<quint32>::max();
        case 0xFD:
            return quint32(std::numeric_limits<int>::max());
        default:
            return pick % 48; // a small pool: ids repeat
        }
    }
    // Texts as a C string from libcups can be: no NUL inside. Overlong,
    // broken UTF-8 and empty ones included.
    QByteArray text()
    {
        const uint8_t pick = byte();
        QByteArray out;
        if (pick == 0xFF)
            out = bytes(4).repeated(TextLimit + 7); // far over the limit
        else if (pick == 0xFE)
            out = QByteArray("\xF0\x9F\x98", 3).repeated(TextLimit); // cut UTF-8 sequences
        else
            out = bytes(pick % 40);
        out.replace('\0', '\x01');
        return out;
    }

private:
    const uint8_t* m_data;
    size_t m_size;
    size_t m_position = 0;
};

bool IsTextField(quint16 field)
{
    return field == JOB_NOTIFY_FIELD_MACHINE_NAME || field == JOB_NOTIFY_FIELD_USER_NAME
        || field == JOB_NOTIFY_FIELD_DOCUMENT;
}

std::optional<quint32> NumberOf(const ChangeNotification& notification, quint16 field)
{
    for (const NotifyEntry& entry : *notification.info)
        if (entry.field == field)
            return entry.number[0];
    return std::nullopt;
}

class Script {
public:
    Script(Input& input, TranslatorLimits limits)
        : m_input(input)
        , m_limits(limits)
        , m_translator([this](quint32 jobId, bool refresh) { return lookUp(jobId, refresh); }, LocalName, limits)
    {
    }

    void feed(const JobEvent& event)
    {
        if (event.kind != EventKind::PrinterStopped)
            noted(event.jobId);
        check(m_translator.translate(event));
    }

    // One byte picks the call; its arguments follow.
    void run()
    {
        for (int step = 0; step < 512 && !m_input.empty(); ++step) {
            switch (m_input.byte() % 9) {
            case 0:
            case 1:
                feed(event());
                break;
            case 2:
                check(m_translator.catchUp());
                break;
            case 3: {
                const quint32 jobId = m_input.jobId();
                noted(jobId);
                check(m_translator.adopt(jobId, m_input.number()));
                break;
            }
            case 4: {
                const quint32 jobId = m_input.jobId();
                noted(jobId);
                m_translator.noteJob(jobId);
                break;
            }
            case 5: {
                const quint32 jobId = m_input.jobId(); // read before the facts
                m_facts[jobId] = facts();
                break;
            }
            case 6:
                m_facts.erase(m_input.jobId());
                break;
            case 7:
                m_refreshFails = m_input.byte() & 1; // cupsd away: only cached answers
                break;
            case 8:
                burst();
                checkMemory();
                break;
            }
            if (step % 16 == 0) // a full check costs as much as many steps
                checkMemory();
        }
        checkMemory();
    }

    void checkMemory() const
    {
        const std::set<quint32> open = m_translator.openJobs();
        CHECK(open.size() <= m_seen.size());
        CHECK(open.size() <= m_limits.open);
        CHECK(!open.count(0));
        for (const quint32 jobId : open) {
            CHECK(m_seen.count(jobId));
            CHECK(!remembered(jobId));
        }
        // History reaches no further than the ids it was given.
        CHECK(m_translator.highestJob() <= m_highest);
    }

private:
    // Many jobs of consecutive ids created or ended at once: more than the
    // translator keeps in mind when its limits are small.
    void burst()
    {
        const bool created = m_input.byte() & 1;
        const quint32 first = m_input.jobId();
        const int count = std::min(m_input.byte() % 64, m_burstBudget);
        m_burstBudget -= count; // keeps one input quick
        for (int i = 0; i < count; ++i) {
            JobEvent event;
            event.kind = created ? EventKind::JobCreated : EventKind::JobCompleted;
            event.jobId = first + quint32(i);
            event.jobState = created ? JobPending : JobCompleted;
            feed(event);
        }
    }

    JobEvent event()
    {
        static const EventKind Kinds[] = {EventKind::JobCreated, EventKind::JobStateChanged, EventKind::JobProgress,
            EventKind::JobCompleted, EventKind::JobStopped, EventKind::PrinterStopped, EventKind::Other};
        JobEvent event;
        event.kind = Kinds[m_input.byte() % std::size(Kinds)];
        event.jobId = m_input.jobId();
        event.jobState = m_input.number();
        event.jobName = m_input.text();
        event.impressionsCompleted = m_input.maybeNumber();
        return event;
    }

    JobFacts facts()
    {
        static const char* const Hosts[] = {"localhost", "127.0.0.1", "::1", "", "pc7.example"};
        JobFacts facts;
        const uint8_t host = m_input.byte();
        facts.originHost = host < std::size(Hosts) ? QByteArray(Hosts[host]) : m_input.text();
        facts.userName = m_input.text();
        facts.jobName = m_input.text();
        facts.copies = m_input.number();
        facts.orientation = m_input.number();
        facts.colorMode = (m_input.byte() & 1) ? QByteArrayLiteral("color") : m_input.text();
        facts.impressions = m_input.maybeNumber();
        facts.kOctets = m_input.maybeNumber();
        facts.state = m_input.number();
        facts.impressionsCompleted = m_input.maybeNumber();
        return facts;
    }

    std::optional<JobFacts> lookUp(quint32 jobId, bool refresh) const
    {
        if (refresh && m_refreshFails)
            return std::nullopt;
        const auto found = m_facts.find(jobId);
        if (found == m_facts.end())
            return std::nullopt;
        return found->second;
    }

    void noted(quint32 jobId)
    {
        if (jobId != 0)
            m_seen.insert(jobId);
        m_highest = std::max(m_highest, jobId);
    }

    // Whether the translator still knows `jobId` as finished: it keeps the
    // latest ends, as many as its limit.
    bool remembered(quint32 jobId) const
    {
        const auto found = m_finishedAt.find(jobId);
        return found != m_finishedAt.end() && m_finishedCount - found->second < m_limits.finished;
    }

    void check(const QList<ChangeNotification>& notifications)
    {
        for (const ChangeNotification& notification : notifications)
            check(notification);
    }

    void check(const ChangeNotification& notification)
    {
        CHECK(notification.change == PRINTER_CHANGE_ADD_JOB || notification.change == PRINTER_CHANGE_SET_JOB
            || notification.change == PRINTER_CHANGE_WRITE_JOB);
        CHECK((notification.change & ~PRINTER_CHANGE_JOB) == 0);
        CHECK(notification.info && !notification.info->isEmpty());
        const quint32 jobId = notification.info->first().id;
        CHECK(jobId != 0);
        CHECK(!remembered(jobId)); // nothing more about a job that ended
        int texts = 0;
        for (const NotifyEntry& entry : *notification.info) {
            CHECK(entry.type == JOB_NOTIFY_TYPE);
            CHECK(entry.id == jobId);
            if (IsTextField(entry.field)) {
                ++texts;
                CHECK(entry.buffer.endsWith('\0'));
                CHECK(entry.buffer.size() <= TextLimit + 1);
                CHECK(entry.buffer.indexOf('\0') == entry.buffer.size() - 1);
            } else if (entry.field == JOB_NOTIFY_FIELD_DEVMODE) {
                CHECK(entry.buffer.size() >= devmode::MinimumSize);
                const qint16 copies = devmode::ReadShort(entry.buffer, devmode::CopiesOffset).value_or(0);
                const qint16 orientation = devmode::ReadShort(entry.buffer, devmode::OrientationOffset).value_or(0);
                const qint16 color = devmode::ReadShort(entry.buffer, devmode::ColorOffset).value_or(0);
                CHECK(copies >= 1);
                CHECK(orientation == devmode::DMORIENT_PORTRAIT || orientation == devmode::DMORIENT_LANDSCAPE);
                CHECK(color == devmode::DMCOLOR_MONOCHROME || color == devmode::DMCOLOR_COLOR);
            } else {
                CHECK(entry.field == JOB_NOTIFY_FIELD_STATUS || entry.field == JOB_NOTIFY_FIELD_TOTAL_PAGES
                    || entry.field == JOB_NOTIFY_FIELD_PAGES_PRINTED || entry.field == JOB_NOTIFY_FIELD_TOTAL_BYTES
                    || entry.field == JOB_NOTIFY_FIELD_BYTES_PRINTED);
                CHECK(entry.buffer.isEmpty());
            }
        }
        CHECK(texts == 3); // every notification names its job in full

        const std::optional<quint32> status = NumberOf(notification, JOB_NOTIFY_FIELD_STATUS);
        CHECK(!status || *status == 0 || *status == JOB_STATUS_PAUSED || *status == JOB_STATUS_ERROR
            || *status == JOB_STATUS_DELETING || *status == JOB_STATUS_PRINTING || *status == JOB_STATUS_PRINTED);
        const std::optional<quint32> total = NumberOf(notification, JOB_NOTIFY_FIELD_TOTAL_BYTES);
        const std::optional<quint32> printed = NumberOf(notification, JOB_NOTIFY_FIELD_BYTES_PRINTED);
        CHECK(!printed || (total && *printed <= *total));
        const std::optional<quint32> pages = NumberOf(notification, JOB_NOTIFY_FIELD_TOTAL_PAGES);
        const std::optional<quint32> pagesPrinted = NumberOf(notification, JOB_NOTIFY_FIELD_PAGES_PRINTED);
        CHECK(!pages || !pagesPrinted || *pagesPrinted <= *pages);
        if (notification.change == PRINTER_CHANGE_WRITE_JOB)
            CHECK(pagesPrinted && !status);
        else
            CHECK(status.has_value());
        if (status == JOB_STATUS_PRINTED)
            CHECK(pages && pagesPrinted);
        if (status == JOB_STATUS_PRINTED || status == JOB_STATUS_DELETING) {
            CHECK(notification.change == PRINTER_CHANGE_SET_JOB);
            m_finishedAt[jobId] = ++m_finishedCount;
        }
    }

    Input& m_input;
    TranslatorLimits m_limits;
    JobEventTranslator m_translator;
    std::map<quint32, JobFacts> m_facts;
    bool m_refreshFails = false;
    int m_burstBudget = 400;
    std::set<quint32> m_seen; // every id handed to the translator
    quint32 m_highest = 0;
    std::map<quint32, std::size_t> m_finishedAt;
    std::size_t m_finishedCount = 0;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Input input(data, size);
    const size_t length = size_t(input.byte()) << 8 | input.byte();
    const QByteArray message = input.bytes(length);
    const uint8_t how = input.byte();
    const int subscription = how & 3; // 0: an id cupsd never gives
    static const qint64 Sequences[] = {1, 0, 2, 100, std::numeric_limits<int>::max(), std::numeric_limits<int>::min()};
    const qint64 sequence = Sequences[(how >> 2) % std::size(Sequences)];

    // Small limits reach the forgetting quickly; 0xFF gives the real ones.
    const uint8_t limits = input.byte();
    Script script(input,
        limits == 0xFF ? TranslatorLimits{}
                       : TranslatorLimits{std::size_t(limits >> 4) + 1, std::size_t(limits & 15) + 1});
    if (const std::optional<EventBatch> batch = DecodeEventMessage(message, subscription, sequence)) {
        CHECK(batch->nextSequence >= sequence);
        CHECK(batch->nextSequence <= qint64(std::numeric_limits<int>::max()) + 1);
        for (const JobEvent& event : batch->events) {
            // The source hands a printer only its own events.
            if (event.printerName.isEmpty() || event.printerName == PrinterName)
                script.feed(event);
        }
        // Asking again from where it stopped gives only what is new: nothing.
        const std::optional<EventBatch> again = DecodeEventMessage(message, subscription, batch->nextSequence);
        CHECK(again && again->events.isEmpty() && again->nextSequence == batch->nextSequence);
        script.checkMemory();
    }
    script.run();
    return 0;
}
