/*
 * Resolves the new caption or hint text of form elements from the language tables. An explicit
 * [components] entry is looked up first, by whole lower-case key; otherwise the design text is
 * matched against the Italian messages, and the same message number is read in the current
 * language, with English as the fallback. The prefix builders lower-case their names to match the
 * lower-case names the parser stores. Each look-up is a linear scan of one table.
 */
#include "i18n/componenttexts.h"

#include <algorithm>

#include "common/text.h"

namespace corvessa {

QByteArray FormKeyPrefix(const QByteArray& formName)
{
    return LowerAscii(formName) + '.';
}

QByteArray ComponentKeyPrefix(const QByteArray& formName, const QByteArray& componentName)
{
    return LowerAscii(formName) + '.' + LowerAscii(componentName) + '.';
}

int FindComponentEntry(const QByteArray& key, const LanguageTables& tables)
{
    if (key.isEmpty())
        return -1;
    const ComponentList& entries = tables.componentStrings;
    for (qsizetype i = 0; i < entries.size(); ++i)
        if (entries[i].name == key)
            return int(i);
    return -1;
}

int FindSourceNumber(const QByteArray& text, const LanguageTables& tables)
{
    const int language = tables.currentLanguage;
    if (language < 0 || language >= LanguageCount)
        return -1;
    const QList<QByteArray>& italian = tables.sourceStrings[LanguageItalian];
    // Capping at the current language's length means any number returned is an index that
    // language's array holds. For parsed tables every language is padded to Italian's length, so
    // the cap is Italian's own size.
    const qsizetype limit = std::min(italian.size(), tables.sourceStrings[language].size());
    for (qsizetype n = 0; n < limit; ++n)
        if (SameTextAscii(italian[n], text))
            return int(n);
    return -1;
}

std::optional<QByteArray> FindComponentText(
    const QByteArray& key, const QByteArray& current, const LanguageTables& tables)
{
    const int entry = FindComponentEntry(key, tables);
    if (entry >= 0)
        return tables.componentStrings[entry].text;
    if (current.isEmpty())
        return std::nullopt;
    // Number 0 never carries a form text.
    const int number = FindSourceNumber(current, tables);
    // A result of -1 (no Italian match) also ends here.
    if (number < 1)
        return std::nullopt;
    // The language is in range here, because FindSourceNumber returns -1 for any other. value()
    // gives "" past the end, which leads on to English.
    const QByteArray own = tables.sourceStrings[tables.currentLanguage].value(number);
    if (!own.isEmpty())
        return own;
    // The English text even when that is empty: a translator who left both
    // empty gets an empty text, as the language file says.
    return tables.sourceStrings[LanguageEnglish].value(number);
}

} // namespace corvessa
