#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The spooler's change-notification block read into plain values. Free of
// Qt and of <windows.h>, so the same code is built for Windows and tested
// on any system, including under Wine.
namespace corvessa::win32 {

// The layout of PRINTER_NOTIFY_INFO and PRINTER_NOTIFY_INFO_DATA on 64-bit
// Windows (checked against <winspool.h> where that header exists).
struct NotifyInfoDataView {
    std::uint16_t Type;
    std::uint16_t Field;
    std::uint32_t Reserved;
    std::uint32_t Id;
    union {
        std::uint32_t adwData[2];
        struct {
            std::uint32_t cbBuf;
            const void* pBuf;
        } Data;
    } NotifyData;
};

struct NotifyInfoView {
    std::uint32_t Version;
    std::uint32_t Flags;
    std::uint32_t Count;
    NotifyInfoDataView aData[1];
};

inline constexpr std::uint32_t NotifyInfoVersion = 2;
inline constexpr std::uint32_t NotifyInfoDiscarded = 0x01; // PRINTER_NOTIFY_INFO_DISCARDED
// Longest text kept per entry, in bytes (as the CUPS adapter does).
inline constexpr std::size_t MaxTextBytes = 1024;
// Longest device mode kept: the public part plus any driver extra fits.
inline constexpr std::size_t MaxDevModeBytes = 0x20000;

// One entry as the printer change monitor takes it: numbers, or a buffer
// (Windows-1252 text ending with a NUL, or the device mode's bytes).
struct NotifyRecord {
    std::uint16_t type = 0;
    std::uint16_t field = 0;
    std::uint32_t id = 0;
    std::uint32_t number[2] = {0, 0};
    std::string buffer;
};

struct NotifyBlock {
    // The spooler dropped changes; the block must be asked for again in full.
    bool discarded = false;
    std::vector<NotifyRecord> entries;
};

// Reads a block the spooler handed out. Only job entries of the nine fields
// the monitor asks for are kept, in order: the monitor takes the job id from
// the first entry, so an entry of another kind must not come first. Texts are
// UTF-16 in the block and come back as Windows-1252. nullopt for no block or
// a version this code does not know.
std::optional<NotifyBlock> DecodeNotifyInfo(const NotifyInfoView* info);

// UTF-16 (cut at the first NUL) to Windows-1252: a character without a 1252
// form, or a broken surrogate pair, becomes '?'. At most `maxBytes` bytes.
std::string Utf16ToAnsi(std::u16string_view text, std::size_t maxBytes = MaxTextBytes);
// Windows-1252 to UTF-16.
std::u16string AnsiToUtf16(std::string_view text);

} // namespace corvessa::win32
