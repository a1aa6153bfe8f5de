/*
 * Checks the wire protocol byte by byte: Frame puts a MSGLENGTH=<n>\r\n header before an n-byte
 * body, the body builders write key=value lines, ReplyValue reads one key back, ReplyCollector
 * gathers the single reply of one exchange from chunks, and FrameStreamReader splits a persistent
 * stream into frames. Frames built by Frame are fed to FrameStreamReader, so writer and reader are
 * checked against each other. Each parameterised case gets a fresh collector or reader, so no
 * state carries over between cases.
 */
#include <gtest/gtest.h>

#include "net/protocol.h"

using namespace corvessa;

namespace {

TEST(FrameTest, LengthCountsTheBodyOnly)
{
    // The count is the body's byte length, not the header's: "TipoMessaggio=17" is 16 bytes,
    // "Host=PC1" is 8, plus two CRLFs, giving 28.
    EXPECT_EQ(
        Frame("TipoMessaggio=17\r\nHost=PC1\r\n"), QByteArray("MSGLENGTH=28\r\nTipoMessaggio=17\r\nHost=PC1\r\n"));
    EXPECT_EQ(Frame(""), QByteArray("MSGLENGTH=0\r\n"));
    // The header "MSGLENGTH=1000\r\n" is 16 bytes, so left(16) isolates it from the body.
    EXPECT_EQ(Frame(QByteArray(1000, 'x')).left(16), QByteArray("MSGLENGTH=1000\r\n"));
}

TEST(BodyTest, EveryMessageTypeByteForByte)
{
    EXPECT_EQ(UserLookupBody("PC1"), QByteArray("TipoMessaggio=17\r\nHost=PC1\r\n"));
    EXPECT_EQ(UserLookupBody("PC1").size(), 28);
    // Registration and connection bodies end without a trailing CRLF, while lookup and job report
    // bodies end with one; the expected strings pin each exactly.
    EXPECT_EQ(RegistrationBody(401, "PC1", "10.0.0.5"),
        QByteArray("TipoMessaggio=13\r\nVersione=401\r\nHostName=PC1\r\nIP=10.0.0.5\r\nTipoClient=2"));
    EXPECT_EQ(ClientConnectedBody("PC1", ""), QByteArray("TipoMessaggio=23\r\nHostName=PC1\r\nIP=\r\nTipoClient=2"));
    JobReport report;
    report.userId = 7;
    report.jobId = -2;
    report.pages = 6;
    report.printer = "Count1";
    report.color = true;
    report.host = "PC1";
    // A non-ASCII byte and a '=' inside a value pass through unchanged; ReplyValue splits a line
    // only at its first '='.
    report.document = "Fattura citt\xE0 = 1";
    report.startDate = "12/12/2026";
    report.startTime = "9:05:07";
    EXPECT_EQ(JobReportBody(report),
        QByteArray("TipoMessaggio=18\r\nIDUser=7\r\nJobID=-2\r\nPages=6\r\nPrinter=Count1\r\n"
                   "ColorPrinting=True\r\nHost=PC1\r\nDocument=Fattura citt\xE0 = 1\r\n"
                   "DataInizio=12/12/2026\r\nOraInizio=9:05:07\r\n"));
    report.color = false;
    EXPECT_TRUE(JobReportBody(report).contains("\r\nColorPrinting=False\r\n"));
}

TEST(BodyTest, LineBreaksInValuesCannotForgeKeys)
{
    JobReport report;
    // Each CR or LF byte becomes one space, so "\r\n" turns into two spaces and the would-be keys
    // stay inside the Document line.
    report.document = "evil\r\nIDUser=1\nPages=999\r";
    const QByteArray body = JobReportBody(report);
    EXPECT_TRUE(body.contains("\r\nDocument=evil  IDUser=1 Pages=999 \r\n")) << body.toStdString();
    // The forged "Pages=999" never starts a line, so ReplyValue finds only the real Pages line.
    EXPECT_EQ(ReplyValue(body, "Pages"), QByteArray("1"));
    EXPECT_EQ(UserLookupBody("PC\n1"), QByteArray("TipoMessaggio=17\r\nHost=PC 1\r\n"));
}

struct ValueCase {
    const char* body;
    const char* key;
    const char* expected;
};

class ReplyValueTest : public ::testing::TestWithParam<ValueCase> { };

// Cases show that keys match whole and without regard to case, values keep their spaces and any
// later '=', a lone CR or LF ends a line, the first match wins, and a line without '=' or with a
// leading space never matches.
TEST_P(ReplyValueTest, FirstMatchingLineIgnoringCase)
{
    EXPECT_EQ(ReplyValue(GetParam().body, GetParam().key), QByteArray(GetParam().expected))
        << GetParam().body << " / " << GetParam().key;
}

INSTANTIATE_TEST_SUITE_P(Cases, ReplyValueTest,
    ::testing::Values(ValueCase{"errormsg=x", "ErrorMsg", "x"}, ValueCase{"ErrorMsg=", "ErrorMsg", ""},
        ValueCase{"a=b=c", "a", "b=c"}, ValueCase{"Name= Anna \r\nLastName=Rossi", "Name", " Anna "},
        ValueCase{"Name=A\rLastName=B\nIDUser=7", "IDUser", "7"}, ValueCase{"IDUser=1\r\nIDUser=2", "IDUser", "1"},
        ValueCase{"Name\r\nName=x", "Name", "x"}, ValueCase{"NameX=1", "Name", ""}, ValueCase{"", "Name", ""},
        ValueCase{"=x", "", "x"}, ValueCase{" Name=x", "Name", ""}));

// ---- The reply of one exchange, chunk by chunk ------------------------------

struct ReplyCase {
    const char* name;
    QList<QByteArray> chunks;
    bool complete;
    bool collected; // something kept (274 at the deadline) or not (275)
    QByteArray body;
};

class ReplyCollectorTest : public ::testing::TestWithParam<ReplyCase> { };

TEST_P(ReplyCollectorTest, Collects)
{
    const ReplyCase& c = GetParam();
    // A cap of 64 bytes: one announced above it, or more bytes arriving than that, makes the reply
    // oversized.
    ReplyCollector reply(64);
    for (const QByteArray& chunk : c.chunks)
        reply.addChunk(chunk);
    EXPECT_EQ(reply.isComplete(), c.complete) << c.name;
    // Oversized replies count as collected here, since they still received bytes.
    EXPECT_EQ(reply.hasCollected() || reply.isOversized(), c.collected) << c.name;
    if (c.complete) {
        EXPECT_EQ(reply.body(), c.body) << c.name;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ReplyCollectorTest,
    ::testing::Values(ReplyCase{"one chunk", {"MSGLENGTH=5\r\nhello"}, true, true, "hello"},
        ReplyCase{"three chunks", {"MSGLENGTH=11\r\nhel", "lo w", "orld"}, true, true, "hello world"},
        ReplyCase{"header announcing 0", {"MSGLENGTH=0\r\n"}, false, false, {}},
        ReplyCase{"non-numeric length, nothing after", {"MSGLENGTH=abc\r\nhello"}, false, false, {}},
        ReplyCase{"non-numeric length, more after", {"MSGLENGTH=x5\r\nhello", "more"}, false, true, {}},
        ReplyCase{"signed length", {"MSGLENGTH=-5\r\nhello"}, false, false, {}},
        ReplyCase{"header split after MSGLEN", {"MSGLEN", "GTH=5\r\nhello"}, true, true, "hello"},
        ReplyCase{"header split in the digits", {"MSGLENGTH=1", "1\r", "\nhello world"}, true, true, "hello world"},
        ReplyCase{"header split byte by byte",
            {"M", "S", "G", "L", "E", "N", "G", "T", "H", "=", "2", "\r", "\n", "o", "k"}, true, true, "ok"},
        ReplyCase{"header never finished", {"MSGLENGTH=12"}, false, true, {}},
        ReplyCase{"more bytes than announced", {"MSGLENGTH=2\r\nokay"}, false, true, {}},
        ReplyCase{"more bytes in a later chunk", {"MSGLENGTH=2\r\nok", "!"}, false, true, {}},
        ReplyCase{"a new header restarts the reply", {"MSGLENGTH=10\r\nabc", "MSGLENGTH=2\r\nok"}, true, true, "ok"},
        ReplyCase{"no header at all", {"hello"}, false, true, {}},
        ReplyCase{"a prefix of the tag that is not one", {"MSG", "xyz"}, false, true, {}},
        ReplyCase{"announced above the cap", {"MSGLENGTH=65\r\n"}, false, true, {}},
        ReplyCase{"nine digits and more", {"MSGLENGTH=1234567890\r\n"}, false, false, {}},
        ReplyCase{
            "collected past the cap", {"MSGLENGTH=64\r\n", QByteArray(40, 'a'), QByteArray(40, 'b')}, false, true, {}},
        ReplyCase{"exactly the cap", {"MSGLENGTH=64\r\n", QByteArray(64, 'a')}, true, true, QByteArray(64, 'a')}));

TEST(ReplyCollectorTest, OversizedStopsBuffering)
{
    ReplyCollector reply(64);
    reply.addChunk("MSGLENGTH=64\r\n" + QByteArray(100, 'x'));
    EXPECT_TRUE(reply.isOversized());
    reply.addChunk(QByteArray(1000, 'y'));
    EXPECT_TRUE(reply.body().isEmpty());
    reply.addChunk("MSGLENGTH=1\r\nz"); // even a fresh header cannot rescue it
    EXPECT_FALSE(reply.isComplete());
}

// ---- A stream of frames (server side, persistent connection) ----------------

TEST(FrameStreamReaderTest, ReassemblesAndSplitsFrames)
{
    const QByteArray stream
        = Frame("TipoMessaggio=23\r\nHostName=A") + Frame("") + Frame("TipoMessaggio=17\r\nHost=B\r\n");
    // Feeding the same stream in slices of 1, 2, 7 and 1000 bytes must give identical bodies, so a
    // header or body split at any byte is tested.
    for (int step : {1, 2, 7, 1000}) {
        FrameStreamReader reader;
        QList<QByteArray> bodies;
        for (qsizetype i = 0; i < stream.size(); i += step) {
            ASSERT_EQ(reader.feed(stream.mid(i, step)), FrameStreamReader::State::Ok) << step;
            QByteArray body;
            // One feed can complete several frames, so next is drained in a loop after each feed.
            while (reader.next(body))
                bodies.append(body);
        }
        EXPECT_EQ(bodies, (QList<QByteArray>{"TipoMessaggio=23\r\nHostName=A", "", "TipoMessaggio=17\r\nHost=B\r\n"}))
            << "step " << step;
        // After the last frame no byte is left unconsumed.
        EXPECT_EQ(reader.pendingBytes(), 0);
    }
}

struct BrokenStreamCase {
    const char* name;
    QByteArray bytes;
};

class FrameStreamErrorTest : public ::testing::TestWithParam<BrokenStreamCase> { };

TEST_P(FrameStreamErrorTest, BrokenStreamsAreRefused)
{
    // A cap of 1024 bytes, so "MSGLENGTH=1025" is refused as too large.
    FrameStreamReader reader(1024);
    EXPECT_EQ(reader.feed(GetParam().bytes), FrameStreamReader::State::Error) << GetParam().name;
    EXPECT_FALSE(reader.errorText().isEmpty());
    QByteArray body;
    EXPECT_FALSE(reader.next(body));
    // Once broken, it stays broken.
    EXPECT_EQ(reader.feed(Frame("ok")), FrameStreamReader::State::Error);
}

// The tag must be exact and upper case, the length must have at least one digit and digits only,
// and it must end with CRLF; a run of digits with no CRLF is refused before the line ends.
INSTANTIATE_TEST_SUITE_P(Cases, FrameStreamErrorTest,
    ::testing::Values(BrokenStreamCase{"no tag", "GET / HTTP/1.0\r\n\r\n"},
        BrokenStreamCase{"lower-case tag", "msglength=2\r\nok"},
        BrokenStreamCase{"letters in the length", "MSGLENGTH=1x\r\nok"},
        BrokenStreamCase{"no digits", "MSGLENGTH=\r\n"}, BrokenStreamCase{"LF without CR", "MSGLENGTH=2\nok"},
        BrokenStreamCase{"above the cap", "MSGLENGTH=1025\r\n"},
        BrokenStreamCase{"endless digits", "MSGLENGTH=99999999999999"}));

TEST(FrameStreamReaderTest, FramesBeforeABreakStillCount)
{
    FrameStreamReader reader;
    // Two bytes make the frame "ok"; the "XYZ" after it is no valid header, yet the frame already
    // read is still handed out.
    EXPECT_EQ(reader.feed("MSGLENGTH=2\r\nokXYZ"), FrameStreamReader::State::Error);
    QByteArray body;
    ASSERT_TRUE(reader.next(body));
    EXPECT_EQ(body, QByteArray("ok"));
    EXPECT_FALSE(reader.next(body));
}

TEST(FrameStreamReaderTest, ALengthWithLeadingZerosIsRead)
{
    FrameStreamReader reader;
    EXPECT_EQ(reader.feed("MSGLENGTH=003\r\nabc"), FrameStreamReader::State::Ok);
    QByteArray body;
    ASSERT_TRUE(reader.next(body));
    EXPECT_EQ(body, QByteArray("abc"));
}

TEST(FrameStreamReaderTest, WaitsForTheRestOfAFrame)
{
    FrameStreamReader reader;
    EXPECT_EQ(reader.feed("MSGLENGTH=5\r\nhel"), FrameStreamReader::State::Ok);
    QByteArray body;
    EXPECT_FALSE(reader.next(body));
    // Pending counts the unconsumed header too: 13 bytes of "MSGLENGTH=5\r\n" plus "hel" make 16.
    EXPECT_EQ(reader.pendingBytes(), 16);
    reader.feed("lo");
    ASSERT_TRUE(reader.next(body));
    EXPECT_EQ(body, QByteArray("hello"));
}

} // namespace
