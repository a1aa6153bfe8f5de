/*
 * Keeps the process-wide language tables and answers message look-ups. LoadLanguageFile sets the
 * current language, parses the file, then caches the empty-grid message and the built-in dialog
 * texts. The shorter GetLangString overloads use the shared tables from Messages(). A look-up
 * falls back from the requested language to English, and then to a generated error text, so the
 * result is never empty.
 */
#include "i18n/messagetable.h"

#include "common/folders.h"

namespace corvessa {
namespace {

// Rows follow LanguageCodes' index order.
const std::array<StandardDialogTexts, LanguageCount> BuiltInDialogTexts = {{
    {"Si", "No", "Annulla", "Informazione", "Conferma"},
    {"Yes", "No", "Cancel", "Information", "Confirm"},
    {"Oui", "Non", "Annuler", "Information", "Confirmer"},
    {"S\xED", "No", "Cancela", "Informaci\xF3n", "Confirma"},
    {"Ja", "Nein", "Annullieren", "Informationen", "Bevestig"},
    {"Sim", "N\xE3o", "Cancelamento", "Informa\xE7\xE3o", "Confirmam"},
}};

constexpr int EmptyGridMessage = 169;

QByteArray entry(const SourceTable& source, int language, int number)
{
    if (language < 0 || language >= LanguageCount || number < 0)
        return {};
    const QList<QByteArray>& texts = source[language];
    // A number past the array gives "", which sends the caller to the next fallback.
    return number < texts.size() ? texts[number] : QByteArray();
}

} // namespace

const StandardDialogTexts& StandardDialogTextsFor(int language)
{
    return BuiltInDialogTexts[(language >= 0 && language < LanguageCount) ? language : 0];
}

LanguageTables& Messages()
{
    // Function-local static: built on first use and shared by every look-up that uses the default
    // tables.
    static LanguageTables tables;
    return tables;
}

bool LoadLanguage(int language)
{
    return LoadLanguageFile(language, FindCommonProductFile(QStringLiteral("language.txt")));
}

bool LoadLanguageFile(int language, const QString& fileName, LanguageTables& tables)
{
    // Set before reading, so a failed load still switches the language, with empty tables. The
    // value is not clamped; the dialog-text and code look-ups clamp to 0 themselves.
    tables.currentLanguage = language;
    if (!ReadLanguageFile(language, fileName, tables.sourceStrings, tables.componentStrings))
        return false;
    // Must follow the parse, since it reads the new tables.
    tables.emptyGridText = GetLangString(EmptyGridMessage, language, tables);
    tables.dialogTexts = StandardDialogTextsFor(language);
    return true;
}

QByteArray GetLangString(int number)
{
    return GetLangString(number, Messages().currentLanguage, Messages());
}

QByteArray GetLangString(int number, int language)
{
    return GetLangString(number, language, Messages());
}

QByteArray GetLangString(int number, int language, const LanguageTables& tables)
{
    QByteArray text = entry(tables.sourceStrings, language, number);
    if (text.isEmpty())
        text = entry(tables.sourceStrings, LanguageEnglish, number);
    if (text.isEmpty())
        text = "Translation error : " + QByteArray::number(number) + ", Lang : " + QByteArray::number(language);
    return text;
}

QByteArray CurrentLanguageCode()
{
    const int language = Messages().currentLanguage;
    return LanguageCodes[(language >= 0 && language < LanguageCount) ? language : 0];
}

} // namespace corvessa
