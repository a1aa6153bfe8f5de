// The change-notification decoding over blocks laid out as the spooler lays
// out PRINTER_NOTIFY_INFO, built here with pointers into the fixture.
#include <cstddef>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "check.h"
#include "platform/windows/notifydecode.h"

using namespace corvessa::win32;

namespace {

// Entry type codes (printer 0, job 1) and job field numbers in the spooler's numbering, which the
// decoder filters on.
constexpr std::uint16_t Job = 1;
constexpr std::uint16_t Printer = 0;
constexpr std::uint16_t Machine = 1, User = 3, DevMode = 9, Status = 10, Document = 13, TotalPages = 20,
                        PagesPrinted = 21, TotalBytes = 22, BytesPrinted = 23;

// A block in the spooler's layout; the memory the entries point to lives
// as long as the fixture.
class Block {
public:
    // Adds a numeric entry with both 32-bit words, so a test can see that the high word survives
    // decoding.
    Block& number(std::uint16_t type, std::uint16_t field, std::uint32_t id, std::uint32_t low, std::uint32_t high = 0)
    {
        NotifyInfoDataView item{};
        item.Type = type;
        item.Field = field;
        item.Id = id;
        item.NotifyData.adwData[0] = low;
        item.NotifyData.adwData[1] = high;
        m_items.push_back(item);
        return *this;
    }
    // UTF-16 text; cbBuf counts the terminator as the spooler does.
    Block& text(std::uint16_t field, std::uint32_t id, std::u16string value)
    {
        // Kept in a deque because emplace_back there leaves earlier elements in place, so pBuf
        // pointers taken for earlier entries stay valid; for "ann" cbBuf is (3 + 1) * 2 = 8.
        const std::u16string& kept = m_texts.emplace_back(std::move(value));
        return buffer(Job, field, id, kept.c_str(), static_cast<std::uint32_t>((kept.size() + 1) * 2));
    }
    Block& bytes(std::uint16_t field, std::uint32_t id, std::string value)
    {
        // Same deque reason; cbBuf is the exact byte count with no terminator added.
        const std::string& kept = m_bytes.emplace_back(std::move(value));
        return buffer(Job, field, id, kept.data(), static_cast<std::uint32_t>(kept.size()));
    }
    // Raw form for entries whose pointer or size need not match any content: null pointers, odd
    // sizes, printer-type entries.
    Block& buffer(std::uint16_t type, std::uint16_t field, std::uint32_t id, const void* data, std::uint32_t size)
    {
        NotifyInfoDataView item{};
        item.Type = type;
        item.Field = field;
        item.Id = id;
        item.NotifyData.Data.cbBuf = size;
        item.NotifyData.Data.pBuf = data;
        m_items.push_back(item);
        return *this;
    }
    Block& flags(std::uint32_t value)
    {
        m_flags = value;
        return *this;
    }
    Block& version(std::uint32_t value)
    {
        m_version = value;
        return *this;
    }
    // Lays the header and entries into 8-byte-aligned storage and returns a pointer into it. Each
    // call rewrites the store, so a pointer from an earlier call must not be used after the next
    // one.
    const NotifyInfoView* view()
    {
        const std::size_t header = offsetof(NotifyInfoView, aData);
        // Room for at least one entry even when empty: nine entries need 16 + 9 * 32 = 304 bytes,
        // none need 16 + 32 = 48.
        const std::size_t size = header + std::max<std::size_t>(m_items.size(), 1) * sizeof(NotifyInfoDataView);
        // Rounded up to whole 64-bit words so the entries' pointers are aligned: 304 bytes become
        // 38 words.
        m_store.assign((size + 7) / 8, 0);
        auto* raw = reinterpret_cast<unsigned char*>(m_store.data());
        const std::uint32_t count = static_cast<std::uint32_t>(m_items.size());
        // Header fields are written by offset into the zeroed bytes instead of through a
        // constructed object.
        std::memcpy(raw + offsetof(NotifyInfoView, Version), &m_version, 4);
        std::memcpy(raw + offsetof(NotifyInfoView, Flags), &m_flags, 4);
        std::memcpy(raw + offsetof(NotifyInfoView, Count), &count, 4);
        if (!m_items.empty())
            std::memcpy(raw + header, m_items.data(), m_items.size() * sizeof(NotifyInfoDataView));
        return reinterpret_cast<const NotifyInfoView*>(raw);
    }

private:
    std::uint32_t m_version = NotifyInfoVersion;
    std::uint32_t m_flags = 0;
    std::vector<NotifyInfoDataView> m_items;
    std::deque<std::u16string> m_texts;
    std::deque<std::string> m_bytes;
    std::vector<std::uint64_t> m_store;
};

// Builds a 96-byte device mode with little-endian 16-bit values at offsets 76, 86 and 92; the
// decoder is expected to copy these bytes unchanged.
std::string devMode(std::int16_t copies, std::int16_t orientation, std::int16_t color)
{
    std::string bytes(96, '\0');
    const auto put = [&bytes](std::size_t offset, std::int16_t value) {
        bytes[offset] = char(value & 0xFF);
        bytes[offset + 1] = char((value >> 8) & 0xFF);
    };
    put(76, orientation);
    put(86, copies);
    put(92, color);
    return bytes;
}

// Decoded text buffers end with a NUL, so expected texts are compared with one appended.
std::string withNul(std::string text)
{
    text += '\0';
    return text;
}

} // namespace

// The Block builder writes by these offsets, so every other case here assumes this 64-bit layout
// holds.
TEST_CASE("The layout is the one of 64-bit Windows")
{
    CHECK_EQ(sizeof(NotifyInfoDataView), std::size_t(32));
    CHECK_EQ(offsetof(NotifyInfoDataView, Id), std::size_t(8));
    CHECK_EQ(offsetof(NotifyInfoDataView, NotifyData), std::size_t(16));
    CHECK_EQ(offsetof(NotifyInfoView, aData), std::size_t(16));
}

// Versions 1 and 3 are refused while the default NotifyInfoVersion is accepted; an empty block
// decodes to a block with no entries rather than to no block.
TEST_CASE("No block, or a version of another layout, gives no block")
{
    CHECK(!DecodeNotifyInfo(nullptr));
    Block block;
    block.number(Job, Status, 7, 0x10);
    CHECK(!DecodeNotifyInfo(block.version(1).view()));
    CHECK(!DecodeNotifyInfo(block.version(3).view()));
    const auto empty = DecodeNotifyInfo(Block().view());
    REQUIRE(empty);
    CHECK(empty->entries.empty());
    CHECK(!empty->discarded);
}

// Entries come back in block order, not in the order the watch requests them, each keeping its
// type, id and field. UTF-16 texts arrive as Windows-1252 plus a NUL, so the euro sign becomes
// byte 0x80 and u with umlaut becomes 0xFC.
TEST_CASE("The nine job fields of one job come through in order")
{
    const std::string mode = devMode(3, 2, 2);
    Block block;
    block.text(Machine, 42, u"\\\\WS-07")
        .text(User, 42, u"m\u00fcller")
        .bytes(DevMode, 42, mode)
        .number(Job, Status, 42, 0x10)
        .text(Document, 42, u"Invoice \u20ac 12.pdf")
        .number(Job, TotalPages, 42, 5)
        .number(Job, PagesPrinted, 42, 2)
        .number(Job, TotalBytes, 42, 123456)
        .number(Job, BytesPrinted, 42, 4096);
    const auto decoded = DecodeNotifyInfo(block.view());
    REQUIRE(decoded);
    REQUIRE(decoded->entries.size() == 9);
    const std::uint16_t order[]
        = {Machine, User, DevMode, Status, Document, TotalPages, PagesPrinted, TotalBytes, BytesPrinted};
    for (std::size_t i = 0; i < 9; ++i) {
        CHECK_EQ(decoded->entries[i].field, order[i]);
        CHECK_EQ(decoded->entries[i].type, Job);
        CHECK_EQ(decoded->entries[i].id, 42u);
    }
    CHECK_EQ(decoded->entries[0].buffer, withNul("\\\\WS-07"));
    CHECK_EQ(decoded->entries[1].buffer, withNul("m\xfcller"));
    CHECK_EQ(decoded->entries[2].buffer, mode);
    CHECK_EQ(decoded->entries[3].number[0], 0x10u);
    CHECK_EQ(decoded->entries[4].buffer, withNul("Invoice \x80 12.pdf"));
    CHECK_EQ(decoded->entries[5].number[0], 5u);
    CHECK_EQ(decoded->entries[6].number[0], 2u);
    CHECK_EQ(decoded->entries[7].number[0], 123456u);
    CHECK_EQ(decoded->entries[8].number[0], 4096u);
    // A numeric entry leaves its buffer empty.
    CHECK(decoded->entries[3].buffer.empty());
}

// Of the six entries only the job status survives: printer-type entries go whatever their field,
// and job fields 14, 0 and 99 are not among the nine kept.
TEST_CASE("Printer entries and fields not asked for are left out, so the job's entry comes first")
{
    const std::u16string printerName = u"Office";
    Block block;
    // Printer fields share numbers with job fields: 1 is the share name, 20
    // the count of jobs.
    block.buffer(Printer, 1, 0, printerName.c_str(), 14)
        .number(Printer, TotalPages, 0, 3)
        .number(Job, 14, 9, 1) // priority
        .buffer(Job, 0, 9, printerName.c_str(), 14) // printer name of the job
        .number(Job, Status, 9, 0x80)
        .number(Job, 99, 9, 5);
    const auto decoded = DecodeNotifyInfo(block.view());
    REQUIRE(decoded);
    REQUIRE(decoded->entries.size() == 1);
    CHECK_EQ(decoded->entries[0].id, 9u);
    CHECK_EQ(decoded->entries[0].field, Status);
    CHECK_EQ(decoded->entries[0].number[0], 0x80u);
}

TEST_CASE("Entries of two jobs keep their own ids")
{
    Block block;
    block.number(Job, Status, 3, 0x10).text(User, 3, u"ann").number(Job, Status, 4, 0x80).text(User, 4, u"bob");
    const auto decoded = DecodeNotifyInfo(block.view());
    REQUIRE(decoded && decoded->entries.size() == 4);
    CHECK_EQ(decoded->entries[1].id, 3u);
    CHECK_EQ(decoded->entries[1].buffer, withNul("ann"));
    CHECK_EQ(decoded->entries[3].id, 4u);
    CHECK_EQ(decoded->entries[3].buffer, withNul("bob"));
}

// cbBuf counts bytes, so 6 bytes are three units and "abcdef" gives "abc", while 7 bytes drop the
// half unit to the same three. 6002 bytes for 3000 units are cut to MaxTextBytes. A character with
// no Windows-1252 byte becomes '?', a surrogate pair becomes a single '?', and the text stops at
// its first NUL.
TEST_CASE("Text buffers: odd sizes, missing terminators, nulls and surrogates")
{
    struct Row {
        const char* what;
        std::u16string units; // as stored
        std::uint32_t cbBuf;
        bool nullPointer;
        std::string expected; // without the NUL added
    };
    const std::u16string longText(3000, u'x');
    const std::vector<Row> rows = {
        {"empty", u"", 2, false, ""},
        {"size zero", u"abc", 0, false, ""},
        {"null pointer with a size", u"", 40, true, ""},
        {"no terminator inside the size", u"abcdef", 6, false, "abc"},
        {"odd size drops the half unit", u"abcdef", 7, false, "abc"},
        {"text ends at its first NUL", std::u16string(u"ab\0cd", 5), 12, false, "ab"},
        {"no 1252 form", u"\u0142\u00f3d\u017a", 10, false,
            "?\xf3"
            "d?"},
        {"surrogate pair is one character", u"a\U0001F600b", 10, false, "a?b"},
        {"lone high surrogate", std::u16string(1, char16_t(0xD800)) + u"z", 6, false, "?z"},
        {"lone low surrogate", std::u16string(1, char16_t(0xDC00)) + u"z", 6, false, "?z"},
        {"undefined 1252 bytes stand for themselves", u"\u0081\u009d", 6, false, "\x81\x9d"},
        {"long text is cut", longText, 6002, false, std::string(MaxTextBytes, 'x')},
    };
    for (const Row& row : rows) {
        Block block;
        block.buffer(Job, Document, 1, row.nullPointer ? nullptr : row.units.data(), row.cbBuf);
        const auto decoded = DecodeNotifyInfo(block.view());
        if (!decoded || decoded->entries.size() != 1) {
            corvessa::check::fail(__FILE__, __LINE__, row.what);
            continue;
        }
        if (decoded->entries[0].buffer != withNul(row.expected))
            corvessa::check::fail(__FILE__, __LINE__, std::string("wrong text: ") + row.what);
    }
}

// A device mode keeps its embedded NULs and gets no terminator. A null pointer with size 220
// decodes as empty, and MaxDevModeBytes + 100 bytes are cut to MaxDevModeBytes.
TEST_CASE("A device mode is copied as bytes, a missing one is empty, a huge one is capped")
{
    std::string withNuls("\x01\x00\x02\x00", 4);
    const std::string huge(MaxDevModeBytes + 100, 'd');
    Block block;
    block.bytes(DevMode, 1, withNuls).buffer(Job, DevMode, 2, nullptr, 220).bytes(DevMode, 3, huge);
    const auto decoded = DecodeNotifyInfo(block.view());
    REQUIRE(decoded && decoded->entries.size() == 3);
    CHECK_EQ(decoded->entries[0].buffer, withNuls);
    CHECK(decoded->entries[1].buffer.empty());
    CHECK_EQ(decoded->entries[2].buffer.size(), MaxDevModeBytes);
}

// Both words are kept unchanged, here an all-ones low word beside a distinct high word.
TEST_CASE("Numbers keep both words")
{
    Block block;
    block.number(Job, TotalBytes, 1, 0xFFFFFFFFu, 0x12345678u);
    const auto decoded = DecodeNotifyInfo(block.view());
    REQUIRE(decoded && decoded->entries.size() == 1);
    CHECK_EQ(decoded->entries[0].number[0], 0xFFFFFFFFu);
    CHECK_EQ(decoded->entries[0].number[1], 0x12345678u);
}

// NotifyInfoDiscarded in the flags sets discarded, and the entries are still decoded alongside it.
TEST_CASE("A block whose changes were dropped says so")
{
    Block block;
    block.flags(NotifyInfoDiscarded).number(Job, Status, 1, 0);
    const auto decoded = DecodeNotifyInfo(block.view());
    REQUIRE(decoded);
    CHECK(decoded->discarded);
    CHECK_EQ(decoded->entries.size(), std::size_t(1));
}

// Every byte from 1 to 255 maps to exactly one UTF-16 unit and back, bytes without an assigned
// character included. The second argument of Utf16ToAnsi limits how many units are converted.
TEST_CASE("Windows-1252 both ways for every byte")
{
    for (int byte = 1; byte < 256; ++byte) {
        const std::string one(1, char(byte));
        const std::u16string wide = AnsiToUtf16(one);
        if (wide.size() != 1 || Utf16ToAnsi(wide) != one)
            corvessa::check::fail(__FILE__, __LINE__, "round trip of byte " + std::to_string(byte));
    }
    CHECK(AnsiToUtf16("\x80") == u"\u20ac");
    CHECK(AnsiToUtf16("\x9f") == u"\u0178");
    CHECK_EQ(Utf16ToAnsi(u"\u2122\u0153"), std::string("\x99\x9c"));
    CHECK_EQ(Utf16ToAnsi(u"abcdef", 3), std::string("abc"));
}

int main()
{
    return corvessa::check::runAll();
}
