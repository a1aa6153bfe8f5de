/*
 * Tests the loading of a language file and the look-ups that give form components their texts.
 * Loading one language keeps, in file order, only the [components] entries of that language plus
 * the numbered [sourcestrings]. FindComponentEntry matches a whole key. FindSourceNumber gives the
 * lowest number whose Italian text equals the design text, ignoring case only for A to Z.
 * FindComponentText prefers an explicit entry, otherwise translates through that number, and falls
 * back to English when the language's text is empty.
 */
#include <optional>

#include <gtest/gtest.h>

#include "i18n/componenttexts.h"
#include "tests/support/temphome.h"

using namespace corvessa;

namespace {

// Explicit entries in several languages, duplicates and names that begin
// with another entry's name; messages with the same Italian text twice, an
// empty French text, an Italian text without any translation, number 0.
const QByteArray Fixture = "[components]\n"
                           "f.captionlabel.caption.eng=Label text\n"
                           "f.caption.eng=Form title\n"
                           "f.bt.caption.eng=First\n"
                           "f.bt.caption.ita=Prima\n"
                           "f.bt.caption.eng=Second\n"
                           "f.bt.hint.eng=Hint only\n"
                           "f.empty.caption.eng=\n"
                           "f.bt2.caption.eng=Not bt\n"
                           "no marker on this line\n"
                           ".eng=nameless\n"
                           "[sourcestrings]\n"
                           "0.ita=Zero\n0.eng=Nought\n"
                           "7.ita=annulla\n7.eng=Cancel\n7.fre=Annuler\n"
                           "30.ita=Annulla\n30.eng=Abort\n30.fre=Abandonner\n"
                           "63.ita=Stampante\n63.eng=Printer\n63.fre=\n"
                           "64.ita=Nessuno\n"
                           "65.ita=Citt\xE0\n65.eng=Town\n";

// Writes the fixture into a file under the temporary home and loads it for one language into
// `tables`.
class ComponentEntryTest : public ::testing::Test {
protected:
    test::TempHome home;
    LanguageTables tables;

    void load(int language)
    {
        const QString file = home.root() + QStringLiteral("/language.txt");
        test::writeFile(file, Fixture);
        ASSERT_TRUE(LoadLanguageFile(language, file, tables));
    }
};

// Both prefixes are lower-cased and end with a dot, so a property name can be appended directly.
TEST(ComponentKeyTest, FormAndComponentPrefixesAreLowerCase)
{
    EXPECT_EQ(FormKeyPrefix("TfrmPrinterMonitor"), QByteArray("tfrmprintermonitor."));
    EXPECT_EQ(ComponentKeyPrefix("TfrmPrinterMonitorConfig", "cbAutoRun") + "caption",
        QByteArray("tfrmprintermonitorconfig.cbautorun.caption"));
}

TEST_F(ComponentEntryTest, TheFirstWholeNameInFileOrderIsFound)
{
    load(LanguageEnglish);
    // Eight entries remain: the Italian line is dropped, and so is the line without a language
    // marker. The ".eng=nameless" line is kept as index 7 with an empty name.
    ASSERT_EQ(tables.componentStrings.size(), 8); // the Italian entry is not kept
    EXPECT_EQ(FindComponentEntry("f.captionlabel.caption", tables), 0);
    EXPECT_EQ(FindComponentEntry("f.caption", tables), 1);
    // Of two entries with the same name, the first in file order wins, so index 3 ("Second") is
    // never found.
    EXPECT_EQ(FindComponentEntry("f.bt.caption", tables), 2); // not the later duplicate
    EXPECT_EQ(tables.componentStrings[2].text, QByteArray("First"));
    EXPECT_EQ(FindComponentEntry("f.bt.hint", tables), 4);
    EXPECT_EQ(FindComponentEntry("f.empty.caption", tables), 5);
    EXPECT_EQ(FindComponentEntry("f.unknown.caption", tables), -1);
    // A key that only begins an entry's name, or that an entry's name only
    // begins, names another property.
    EXPECT_EQ(FindComponentEntry("f.b", tables), -1);
    // A key that still carries the language suffix is not an entry name.
    EXPECT_EQ(FindComponentEntry("f.bt.caption.eng", tables), -1);
    EXPECT_EQ(FindComponentEntry("f.bt2", tables), -1);
    ASSERT_EQ(tables.componentStrings[7].name, QByteArray());
    // The empty key must not match index 7, even though that entry's name is empty too.
    EXPECT_EQ(FindComponentEntry("", tables), -1); // an unnamed element has no entries
}

TEST_F(ComponentEntryTest, TheLowestNumberOfAnItalianTextIsFound)
{
    load(LanguageEnglish);
    // Numbers 7 and 30 both match under case folding ("annulla" and "Annulla"), and the lower
    // number is returned.
    EXPECT_EQ(FindSourceNumber("Annulla", tables), 7); // 7 and 30 hold it
    EXPECT_EQ(FindSourceNumber("ANNULLA", tables), 7);
    EXPECT_EQ(FindSourceNumber("Stampante", tables), 63);
    EXPECT_EQ(FindSourceNumber("Zero", tables), 0);
    EXPECT_EQ(FindSourceNumber("Cancel", tables), -1); // only Italian texts count
    // No trimming: a trailing blank makes the text differ.
    EXPECT_EQ(FindSourceNumber("Annulla ", tables), -1);
    EXPECT_EQ(FindSourceNumber("Citt\xE0", tables), 65);
    // A byte outside A to Z is compared as is. Its upper-case form in another byte does not fold
    // to it.
    EXPECT_EQ(FindSourceNumber("CITT\xC0", tables), -1); // only A to Z fold
}

// Tables filled by hand. Language 2 holds numbers 0 to 3 only, so number 5 ("Cinque") lies beyond
// it and is neither found nor translated, while number 1 is.
TEST(ComponentEntryTablesTest, NumbersBeyondTheCurrentLanguageAreNotFound)
{
    LanguageTables tables;
    tables.sourceStrings[LanguageItalian] = {"", "Uno", "", "", "", "Cinque"};
    tables.sourceStrings[2] = {"", "Un", "", ""};
    tables.currentLanguage = 2;
    EXPECT_EQ(FindSourceNumber("Uno", tables), 1);
    EXPECT_EQ(FindSourceNumber("Cinque", tables), -1);
    EXPECT_EQ(FindComponentText("f.x.caption", "Cinque", tables), std::nullopt);
    tables.currentLanguage = 9; // never a language: nothing is found, nothing breaks
    EXPECT_EQ(FindSourceNumber("Uno", tables), -1);
    EXPECT_EQ(FindComponentText("f.x.caption", "Uno", tables), std::nullopt);
}

// One parameterised look-up: the language to load, the component key, the design text, and the
// text expected.
struct TextCase {
    const char* what;
    int language;
    const char* key;
    const char* design;
    std::optional<QByteArray> expected; // nothing: the design text stays
};

// Reuses the fixture's load with each case's language.
class ComponentTextTest : public ComponentEntryTest, public ::testing::WithParamInterface<TextCase> { };

TEST_P(ComponentTextTest, FindsTheNewText)
{
    const TextCase& c = GetParam();
    load(c.language);
    EXPECT_EQ(FindComponentText(c.key, c.design, tables), c.expected) << c.what;
}

// Worked example for the French case: "Annulla" is number 7, and 7.fre gives "Annuler". The
// form-title case needs "f.caption" to miss "f.captionlabel.caption", because only whole names
// match. In the other-language case, French keeps none of the f.bt entries, so the look-up
// decides.
const TextCase TextCases[] = {
    {"looked up in English", LanguageEnglish, "f.x.caption", "Annulla", QByteArray("Cancel")},
    {"letter case of the design text is folded", LanguageEnglish, "f.x.caption", "ANNULLA", QByteArray("Cancel")},
    {"Italian takes the file's text and case", LanguageItalian, "f.x.caption", "Annulla", QByteArray("annulla")},
    {"French", 2, "f.x.caption", "Annulla", QByteArray("Annuler")},
    {"empty French falls back to English", 2, "f.x.caption", "Stampante", QByteArray("Printer")},
    {"French and English both empty: empty", 2, "f.x.caption", "Nessuno", QByteArray("")},
    {"English empty: empty", LanguageEnglish, "f.x.caption", "Nessuno", QByteArray("")},
    {"explicit entry wins over the look-up", LanguageEnglish, "f.bt.caption", "Annulla", QByteArray("First")},
    {"explicit Italian entry", LanguageItalian, "f.bt.caption", "Annulla", QByteArray("Prima")},
    {"explicit hint leaves the caption", LanguageEnglish, "f.bt.caption", "Stampante", QByteArray("First")},
    {"explicit hint", LanguageEnglish, "f.bt.hint", "Annulla", QByteArray("Hint only")},
    {"explicit empty entry empties", LanguageEnglish, "f.empty.caption", "Annulla", QByteArray("")},
    {"explicit entry for an empty caption", LanguageEnglish, "f.bt.caption", "", QByteArray("First")},
    {"empty caption is not looked up", LanguageEnglish, "f.x.caption", "", std::nullopt},
    {"number 0 is no form text", LanguageEnglish, "f.x.caption", "Zero", std::nullopt},
    {"unknown text", LanguageEnglish, "f.x.caption", "Sconosciuto", std::nullopt},
    {"form title not taken from captionlabel", LanguageEnglish, "f.caption", "Annulla", QByteArray("Form title")},
    {"entries of another language are absent", 2, "f.bt.caption", "Annulla", QByteArray("Annuler")},
    {"accented Italian text", LanguageEnglish, "f.x.caption", "citt\xE0", QByteArray("Town")},
};

INSTANTIATE_TEST_SUITE_P(Cases, ComponentTextTest, ::testing::ValuesIn(TextCases));

// Default-constructed tables hold nothing, so every look-up finds nothing rather than failing.
TEST(ComponentEntryTablesTest, EmptyTablesChangeNothing)
{
    const LanguageTables tables;
    EXPECT_EQ(FindComponentEntry("f.caption", tables), -1);
    EXPECT_EQ(FindSourceNumber("Annulla", tables), -1);
    EXPECT_EQ(FindComponentText("f.caption", "Annulla", tables), std::nullopt);
}

} // namespace
