#pragma once

#include <atomic>

#include <QByteArray>
#include <QString>

#include "i18n/languagefile.h"

// The process-wide message table: every text the agent composes is fetched
// here by number, in the configured language, with English and then a
// "Translation error" text as fallbacks.
namespace corvessa {

// Texts our message dialogs use in place of the toolkit's own.
struct StandardDialogTexts {
    QByteArray yes;
    QByteArray no;
    QByteArray cancel;
    QByteArray informationCaption;
    QByteArray confirmCaption;
};

// The built-in row of a language (0..5).
const StandardDialogTexts& StandardDialogTextsFor(int language);

struct LanguageTables {
    std::atomic<int> currentLanguage{0};
    SourceTable sourceStrings;
    ComponentList componentStrings;
    // Both stay empty (the toolkit's own texts) until a load succeeds.
    StandardDialogTexts dialogTexts;
    QByteArray emptyGridText;
};

// The one table of the process. Read and written on the main thread; the
// crash hook may read the current language from elsewhere, hence the atomic.
LanguageTables& Messages();

// Makes `language` current and reads "language.txt" from the common product
// folder (the first of the common data folders that has one). On success also sets the dialog texts and the empty-grid
// text (message 169); on failure the tables stay empty and those two keep their previous values.
bool LoadLanguage(int language);
// The same from an explicit file.
bool LoadLanguageFile(int language, const QString& fileName, LanguageTables& tables = Messages());

// Never empty, never throws.
QByteArray GetLangString(int number);
QByteArray GetLangString(int number, int language);
QByteArray GetLangString(int number, int language, const LanguageTables& tables);

// The three-letter code of the current language.
QByteArray CurrentLanguageCode();

} // namespace corvessa
