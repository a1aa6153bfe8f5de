// The language file parser on any bytes: never crashes, and the tables it
// leaves always keep their promises.
#include <cstdint>
#include <cstdlib>

#include "common/text.h"
#include "i18n/languagefile.h"
#include "i18n/messagetable.h"

using namespace corvessa;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const int language = data[0] % LanguageCount;
    const QByteArray content = QByteArray::fromRawData(reinterpret_cast<const char*>(data + 1), qsizetype(size - 1));

    LanguageTables tables;
    ParseLanguageText(language, content, tables.sourceStrings, tables.componentStrings);

    for (int l = 1; l < LanguageCount; ++l)
        if (tables.sourceStrings[l].size() < tables.sourceStrings[0].size())
            std::abort(); // every language is padded to Italian's length
    for (const ComponentStringEntry& entry : tables.componentStrings)
        if (LowerAscii(entry.name) != entry.name || entry.name != TrimControls(entry.name))
            std::abort(); // names are trimmed and in lower case
    for (const int number : {-1, 0, 5, 169, 262, 9999, 10000})
        if (GetLangString(number, language, tables).isEmpty())
            std::abort(); // a message is never empty
    return 0;
}
