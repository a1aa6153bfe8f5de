// The INI reader and writer on any bytes: never crash, and a value written
// is the value read back.
#include <cstdint>
#include <cstdlib>

#include "app/core/inifile.h"
#include "common/text.h"

using namespace corvessa;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray input = QByteArray::fromRawData(reinterpret_cast<const char*>(data), qsizetype(size));
    // The first line (up to 64 bytes) is the value to write, the rest the file.
    const qsizetype split = std::min<qsizetype>(input.indexOf('\n') < 0 ? 0 : input.indexOf('\n'), 64);
    QByteArray value = input.left(split);
    value.replace('\r', ' ');
    IniDocument ini{input.mid(split)};

    ini.readString("Misc", "Server", "");
    ini.readInteger("Misc", "Autorun", 1);
    ini.readString("Misc", "Language", "ita");

    ini.writeString("Misc", "Server", value);
    ini.writeString("Misc", "AutoRun", "0");

    QByteArray expected = TrimControls(value);
    if (expected.size() >= 2 && (expected.front() == '"' || expected.front() == '\'')
        && expected.back() == expected.front())
        expected = expected.mid(1, expected.size() - 2);
    if (ini.readString("Misc", "Server", "<missing>") != expected.left(IniDocument::ValueReadLimit))
        std::abort();
    if (ini.readInteger("Misc", "Autorun", 1) != 0)
        std::abort();
    return 0;
}
