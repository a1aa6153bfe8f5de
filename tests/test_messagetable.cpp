/*
 * Tests the message table. LoadLanguageFile reads a file with a [components] section of named
 * control texts and a [sourcestrings] section of number.code=text entries into a LanguageTables.
 * GetLangString looks a number up in the requested language, then in English, then falls back to a
 * fixed error text naming the number and the language. A load also sets the current language, the
 * empty-grid text taken from message 169, and the standard dialog texts for that language. The
 * parameterised suite loads the shipped file once per language and checks that it covers every
 * catalogue message and every Italian form design text.
 */
#include <QRegularExpression>

#include <gtest/gtest.h>

#include "common/text.h"
#include "i18n/messagetable.h"
#include "tests/support/temphome.h"

using namespace corvessa;

namespace {

// Every message number the agent shows.
const int Catalogue[] = {5, 42, 45, 63, 64, 65, 67, 69, 70, 71, 85, 119, 120, 121, 122, 123, 125, 157, 158, 159, 160,
    162, 169, 170, 173, 210, 258, 259, 260, 261, 262, 274, 275, 295, 437};

// The Italian design texts of the forms, recognised through the file.
const char* const DesignTexts[] = {"Data", "Ora", "Stato", "Computer", "Utente", "Stampante", "Documento", "Pag.",
    "Inizializzazione...", "Apri", "Configura", "Esci", "Configurazione del Monitor", "Conferma", "Annulla",
    "Name del computer Server", "Esegui automaticamente all'avvio di Windows", "Ricerca del server nella rete",
    "Ricerca in corso...", "Scansione della rete", "Scansione della rete in corso...", "Aggiornamento Software",
    "Download in corso...", "Invio Dati"};

class MessageTableTest : public ::testing::Test {
protected:
    LanguageTables tables;
    test::TempHome home;

    // Writes the given content under the temporary home and loads it into this fixture's own
    // tables, leaving the process-wide tables from Messages() alone.
    bool load(int language, const QByteArray& content)
    {
        const QString file = home.root() + QStringLiteral("/language.txt");
        test::writeFile(file, content);
        return LoadLanguageFile(language, file, tables);
    }
};

TEST_F(MessageTableTest, FallsBackToEnglishThenToTheErrorText)
{
    // Language 2 is French (code fre); 300.ita and 50.eng are entries in languages other than the
    // one requested.
    ASSERT_TRUE(load(2,
        "[components]\n[sourcestrings]\n"
        "63.eng=New version\n63.fre=\n"
        "64.fre=Telecharger ?\n64.eng=Download?\n"
        "300.ita=Trecento\n50.eng=Fifty\n"));
    EXPECT_EQ(GetLangString(63, 2, tables), QByteArray("New version")); // French empty
    EXPECT_EQ(GetLangString(64, 2, tables), QByteArray("Telecharger ?"));
    // Message 120 has no entry in any language, so the error text names both the number and the
    // language asked for.
    EXPECT_EQ(GetLangString(120, 1, tables), QByteArray("Translation error : 120, Lang : 1"));
    EXPECT_EQ(GetLangString(99999, 3, tables), QByteArray("Translation error : 99999, Lang : 3"));
    // A negative number, a number far past the table, and an unknown language such as 17 all end
    // in the same error text rather than failing.
    EXPECT_EQ(GetLangString(-1, 1, tables), QByteArray("Translation error : -1, Lang : 1"));
    EXPECT_EQ(GetLangString(5, 17, tables), QByteArray("Translation error : 5, Lang : 17"));
    EXPECT_EQ(GetLangString(50, 7, tables), QByteArray("Fifty")); // English still helps
}

TEST_F(MessageTableTest, ASuccessfulLoadSetsDialogTextsAndTheEmptyGridText)
{
    // Language 3 is spa, so message 169 in Spanish becomes the empty-grid text.
    ASSERT_TRUE(load(3, "[components]\n[sourcestrings]\n169.spa=Sin datos\n169.eng=No data\n"));
    EXPECT_EQ(tables.currentLanguage, 3);
    EXPECT_EQ(tables.emptyGridText, QByteArray("Sin datos"));
    EXPECT_EQ(tables.dialogTexts.yes, QByteArray("S\xED"));
    EXPECT_EQ(tables.dialogTexts.informationCaption, QByteArray("Informaci\xF3n"));

    // A reload in another language replaces them with the new row.
    ASSERT_TRUE(load(4, "[components]\n[sourcestrings]\n169.eng=No data\n"));
    EXPECT_EQ(tables.emptyGridText, QByteArray("No data"));
    // Language 4's row of dialog texts replaces language 3's, and message 169 now falls back to
    // English.
    EXPECT_EQ(tables.dialogTexts.no, QByteArray("Nein"));
    EXPECT_EQ(tables.dialogTexts.confirmCaption, QByteArray("Bevestig"));
}

TEST_F(MessageTableTest, AFailedLoadEmptiesTheTablesButKeepsDialogTexts)
{
    // Language 0 is Italian (code ita), and the line under [components] fills componentStrings.
    ASSERT_TRUE(load(0, "[components]\nf.caption.ita=F\n[sourcestrings]\n437.ita=Errore\n169.ita=Vuoto\n"));
    ASSERT_FALSE(tables.componentStrings.isEmpty());

    EXPECT_FALSE(LoadLanguageFile(5, home.root() + QStringLiteral("/gone.txt"), tables));
    EXPECT_EQ(tables.currentLanguage, 5); // the requested language stays current
    EXPECT_TRUE(tables.componentStrings.isEmpty());
    EXPECT_EQ(GetLangString(437, 5, tables), QByteArray("Translation error : 437, Lang : 5"));
    // The dialog texts are still language 0's row rather than language 5's, and the empty-grid
    // text stays the one last loaded.
    EXPECT_EQ(tables.dialogTexts.yes, QByteArray("Si"));
    EXPECT_EQ(tables.emptyGridText, QByteArray("Vuoto"));
}

TEST_F(MessageTableTest, BeforeAnyLoadTheToolkitTextsStay)
{
    EXPECT_TRUE(tables.dialogTexts.yes.isEmpty());
    EXPECT_TRUE(tables.emptyGridText.isEmpty());
    // A fresh LanguageTables starts at language 0 with empty texts, which leaves the toolkit's own
    // button texts in use.
    EXPECT_EQ(tables.currentLanguage, 0);
}

TEST_F(MessageTableTest, LoadLanguageReadsTheCommonProductFolder)
{
    home.writeLanguageFile("[components]\n[sourcestrings]\n210.eng=Already running\n");
    // Messages() gives the process-wide tables that LoadLanguage fills and that the one-argument
    // GetLangString reads.
    LanguageTables& process = Messages();
    ASSERT_TRUE(LoadLanguage(1));
    EXPECT_EQ(GetLangString(210), QByteArray("Already running"));
    EXPECT_EQ(CurrentLanguageCode(), QByteArray("eng"));
    EXPECT_EQ(process.dialogTexts.yes, QByteArray("Yes"));

    // The per-user copy of the file is never read.
    test::writeFile(home.commonProductFolder() + QStringLiteral("/userlanguage.txt"),
        "[components]\n[sourcestrings]\n210.eng=From the user file\n");
    ASSERT_TRUE(LoadLanguage(1));
    EXPECT_EQ(GetLangString(210), QByteArray("Already running"));

    // With the file gone, LoadLanguage(2) fails but still makes French current, and the earlier
    // English text is no longer found.
    QFile::remove(home.commonProductFolder() + QStringLiteral("/language.txt"));
    EXPECT_FALSE(LoadLanguage(2));
    EXPECT_EQ(GetLangString(210), QByteArray("Translation error : 210, Lang : 2"));
    EXPECT_EQ(CurrentLanguageCode(), QByteArray("fre"));
}

TEST(StandardDialogTextsTest, OneRowPerLanguage)
{
    EXPECT_EQ(StandardDialogTextsFor(0).yes, QByteArray("Si"));
    EXPECT_EQ(StandardDialogTextsFor(1).cancel, QByteArray("Cancel"));
    EXPECT_EQ(StandardDialogTextsFor(2).confirmCaption, QByteArray("Confirmer"));
    EXPECT_EQ(StandardDialogTextsFor(3).yes, QByteArray("S\xED"));
    EXPECT_EQ(StandardDialogTextsFor(4).cancel, QByteArray("Annullieren"));
    EXPECT_EQ(StandardDialogTextsFor(5).no, QByteArray("N\xE3o"));
    EXPECT_EQ(StandardDialogTextsFor(5).informationCaption, QByteArray("Informa\xE7\xE3o"));
    // An out-of-range language such as 99 gets language 0's row, as the Si shared with language 0
    // shows.
    EXPECT_EQ(StandardDialogTextsFor(99).yes, QByteArray("Si"));
}

// The shipped file must give every message in every language.
class ShippedLanguageFileTest : public ::testing::TestWithParam<int> { };

TEST_P(ShippedLanguageFileTest, HasEveryCatalogueMessage)
{
    const int language = GetParam();
    LanguageTables tables;
    ASSERT_TRUE(LoadLanguageFile(language, test::shippedLanguageFile(), tables));
    for (const int number : Catalogue) {
        // sourceStrings[language] holds only that language's own entries, so a message present
        // only in English still counts as missing here.
        const QByteArray own = tables.sourceStrings[language].value(number);
        EXPECT_FALSE(own.isEmpty()) << "message " << number << " missing in " << LanguageCodes[language];
    }
    // Message 262 must contain the marker XXX exactly once.
    EXPECT_EQ(GetLangString(262, language, tables).count("XXX"), 1);
    EXPECT_FALSE(tables.emptyGridText.startsWith("Translation error"));
}

TEST_P(ShippedLanguageFileTest, TranslatesEveryFormDesignText)
{
    const int language = GetParam();
    LanguageTables tables;
    ASSERT_TRUE(LoadLanguageFile(language, test::shippedLanguageFile(), tables));
    for (const char* design : DesignTexts) {
        // The lowest number whose Italian text matches, as form translation finds it.
        int found = -1;
        // Row 0 is Italian; the search starts at 1 and stops at the first match, so a text
        // repeated under several numbers needs its translation at the lowest one.
        for (int n = 1; n < tables.sourceStrings[0].size() && found < 0; ++n)
            if (SameTextAscii(tables.sourceStrings[0][n], design))
                found = n;
        ASSERT_GT(found, 0) << design;
        EXPECT_FALSE(tables.sourceStrings[language].value(found).isEmpty())
            << design << " in " << LanguageCodes[language];
    }
}

TEST_P(ShippedLanguageFileTest, HasTheExplicitAutorunCaption)
{
    const int language = GetParam();
    LanguageTables tables;
    ASSERT_TRUE(LoadLanguageFile(language, test::shippedLanguageFile(), tables));
    // The shipped components section has exactly one entry, the autorun caption, whose name is all
    // lower case.
    ASSERT_EQ(tables.componentStrings.size(), 1);
    EXPECT_EQ(tables.componentStrings[0].name, QByteArray("tfrmprintermonitorconfig.cbautorun.caption"));
    EXPECT_FALSE(tables.componentStrings[0].text.isEmpty());
}

// Range(0, LanguageCount) runs each parameterised test once for every language index from 0 to
// LanguageCount - 1.
INSTANTIATE_TEST_SUITE_P(Languages, ShippedLanguageFileTest, ::testing::Range(0, LanguageCount));

TEST(ShippedLanguageFileTest, IsWindows1252)
{
    const QByteArray content = test::readFile(test::shippedLanguageFile());
    // Accented letters are single bytes, so the file cannot be UTF-8.
    EXPECT_TRUE(content.contains("\xE0")) << "no Windows-1252 a-grave found";
    // Decoding as UTF-8 replaces the lone accented bytes, so encoding back must not reproduce the
    // original content.
    EXPECT_FALSE(QString::fromUtf8(content).toUtf8() == content);
}

} // namespace
