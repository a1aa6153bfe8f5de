// The language file parser on any bytes: never crashes, and the tables it
// leaves always keep their promises.
#include <cstdint>
#include <cstdlib>

#include "common/text.h"
#include "i18n/componenttexts.h"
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

    // Form translation's look-ups on the same tables.
    tables.currentLanguage = language;
    // Bounded: each look-up scans a whole table.
    for (qsizetype i = 0; i < tables.componentStrings.size() && i < 64; ++i) {
        const ComponentStringEntry& entry = tables.componentStrings[i];
        const int found = FindComponentEntry(entry.name, tables);
        if (entry.name.isEmpty() ? found != -1
                                 : (found < 0 || found > i || tables.componentStrings[found].name != entry.name))
            std::abort(); // a named entry is found, itself or an earlier one of its name
        FindComponentText(entry.name, entry.text, tables);
    }
    const QList<QByteArray>& italian = tables.sourceStrings[LanguageItalian];
    for (qsizetype n = 0, looked = 0; n < italian.size() && looked < 64; ++n) {
        if (italian[n].isEmpty())
            continue;
        ++looked;
        const int number = FindSourceNumber(italian[n], tables);
        if (number < 0 || number > n)
            std::abort(); // a text is found at its own number or a lower one
        FindComponentText("f.c.caption", italian[n], tables);
    }
    return 0;
}
