/*
 * Turns the spooler's change-notification block into plain records. Only job entries of the known
 * fields pass. Numbers are copied, UTF-16 texts become Windows-1252 with a NUL added, and device
 * modes are copied as bytes. Texts and device modes are capped, at MaxTextBytes and
 * MaxDevModeBytes, so a large spooler buffer cannot grow a record without bound. Both text
 * conversions use one table for 0x80..0x9F. Where <winspool.h> exists, static_asserts tie the view
 * structs to the real layout.
 */
#include "platform/windows/notifydecode.h"

#include <algorithm>
#include <array>
#include <cstring>

#ifdef _WIN32
#include <windows.h>
#include <winspool.h>

namespace corvessa::win32 {
// The decoder reads the spooler's own memory through these views.
static_assert(sizeof(NotifyInfoDataView) == sizeof(PRINTER_NOTIFY_INFO_DATA));
// A mismatched offset would read fields from the wrong bytes, so the build stops instead.
static_assert(offsetof(NotifyInfoDataView, Id) == offsetof(PRINTER_NOTIFY_INFO_DATA, Id));
static_assert(offsetof(NotifyInfoDataView, NotifyData) == offsetof(PRINTER_NOTIFY_INFO_DATA, NotifyData));
static_assert(offsetof(NotifyInfoView, Count) == offsetof(PRINTER_NOTIFY_INFO, Count));
static_assert(offsetof(NotifyInfoView, aData) == offsetof(PRINTER_NOTIFY_INFO, aData));
static_assert(sizeof(NotifyInfoView) == sizeof(PRINTER_NOTIFY_INFO));
} // namespace corvessa::win32
#endif

namespace corvessa::win32 {
namespace {

// Same numbers as platform/spooler.h, which needs Qt.
constexpr std::uint16_t JobType = 1;
// How an entry's data is read: two numbers, a UTF-16 text, or raw bytes.
enum class Kind { Number, Text, Bytes };

// An unknown field gives nullopt, and DecodeNotifyInfo then drops the entry.
std::optional<Kind> jobFieldKind(std::uint16_t field)
{
    switch (field) {
    case 1: // machine name
    case 3: // user name
    case 13: // document
        return Kind::Text;
    case 9: // device mode
        return Kind::Bytes;
    case 10: // status
    case 20: // total pages
    case 21: // pages printed
    case 22: // total bytes
    case 23: // bytes printed
        return Kind::Number;
    default:
        return std::nullopt;
    }
}

// 0x80..0x9F of Windows-1252; 0 where the code page has no character (those
// five bytes stand for the control of the same number both ways, as in
// common/ansi.cpp).
constexpr std::array<char16_t, 32> HighControls = {0x20AC, 0, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6,
    0x2030, 0x0160, 0x2039, 0x0152, 0, 0x017D, 0, 0, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014, 0x02DC,
    0x2122, 0x0161, 0x203A, 0x0153, 0, 0x017E, 0x0178};

char ansiOf(char32_t c)
{
    // Below 0x80 and from 0xA0 to 0xFF, Windows-1252 and Unicode agree, so the code point is the
    // byte.
    if (c < 0x80 || (c >= 0xA0 && c <= 0xFF))
        return static_cast<char>(c);
    for (std::size_t i = 0; i < HighControls.size(); ++i)
        if (HighControls[i] == c || (HighControls[i] == 0 && c == 0x80 + i))
            return static_cast<char>(0x80 + i);
    // Any other character, such as U+4E2D, becomes '?'.
    return '?';
}

std::u16string unitsOf(const void* data, std::size_t bytes)
{
    // An odd trailing byte is dropped: 7 bytes give 3 units.
    std::u16string units(bytes / 2, u'\0');
    if (!units.empty())
        std::memcpy(units.data(), data, units.size() * 2); // no alignment is assumed
    return units;
}

} // namespace

std::string Utf16ToAnsi(std::u16string_view text, std::size_t maxBytes)
{
    const std::size_t nul = text.find(u'\0');
    if (nul != std::u16string_view::npos)
        text = text.substr(0, nul);
    std::string out;
    // Each character adds exactly one byte and the cap is checked first, so the output never
    // exceeds maxBytes.
    for (std::size_t i = 0; i < text.size() && out.size() < maxBytes; ++i) {
        const char16_t unit = text[i];
        if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            // A valid high-low pair costs one '?' for both units, not two.
            ++i; // a pair: never a 1252 character
            out += '?';
        } else if (unit >= 0xD800 && unit <= 0xDFFF) {
            out += '?';
        } else {
            out += ansiOf(unit);
        }
    }
    return out;
}

std::u16string AnsiToUtf16(std::string_view text)
{
    std::u16string out;
    out.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        const char16_t mapped = byte >= 0x80 && byte < 0xA0 ? HighControls[byte - 0x80] : char16_t(byte);
        // A zero table entry falls back to the byte's own code point.
        out += mapped != 0 ? mapped : char16_t(byte);
    }
    return out;
}

std::optional<NotifyBlock> DecodeNotifyInfo(const NotifyInfoView* info)
{
    // Any version but NotifyInfoVersion is refused, because only that layout is known.
    if (!info || info->Version != NotifyInfoVersion)
        return std::nullopt;
    NotifyBlock block;
    block.discarded = (info->Flags & NotifyInfoDiscarded) != 0;
    const NotifyInfoDataView* data = info->aData;
    // aData is declared with one element, but Count entries are read from it in a row.
    for (std::uint32_t i = 0; i < info->Count; ++i) {
        const NotifyInfoDataView& item = data[i];
        const auto kind = jobFieldKind(item.Field);
        // Skipping keeps the order of the rest, so the first kept entry is a job entry, as the
        // monitor needs.
        if (item.Type != JobType || !kind)
            continue;
        NotifyRecord record;
        record.type = item.Type;
        record.field = item.Field;
        record.id = item.Id;
        const std::uint32_t size = item.NotifyData.Data.cbBuf;
        const void* bytes = item.NotifyData.Data.pBuf;
        switch (*kind) {
        case Kind::Number:
            record.number[0] = item.NotifyData.adwData[0];
            record.number[1] = item.NotifyData.adwData[1];
            break;
        case Kind::Text:
            if (bytes)
                record.buffer = Utf16ToAnsi(unitsOf(bytes, std::min<std::size_t>(size, (MaxTextBytes + 1) * 2)));
            // The NUL is added even when pBuf is null, so an empty text is a single NUL.
            record.buffer += '\0';
            break;
        case Kind::Bytes:
            if (bytes) {
                const auto* first = static_cast<const char*>(bytes);
                // Bytes past MaxDevModeBytes are dropped; a null pointer leaves the buffer empty,
                // without the NUL that texts get.
                record.buffer.assign(first, first + std::min<std::size_t>(size, MaxDevModeBytes));
            }
            break;
        }
        block.entries.push_back(std::move(record));
    }
    return block;
}

} // namespace corvessa::win32
