/*
 * Tests TranslateForm, which rewrites the Italian design captions and hints of a form's widgets,
 * actions and any extra objects passed in, using the language file that LoadLanguage reads from a
 * temporary home. Each test writes the file, loads a language, builds a form and only then
 * translates, because translation uses whatever language is loaded at that moment. The
 * parameterized suite checks a table of expected texts per language; the other tests cover
 * visiting order, whole-key matching, one visit per element, form naming, a missing file and the
 * main window's start-up.
 */
#include <array>
#include <memory>

#include <QCheckBox>
#include <QDialog>
#include <QFontMetrics>
#include <QFrame>
#include <QGroupBox>
#include <QHash>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QRadioButton>
#include <QSystemTrayIcon>
#include <QTabWidget>

#include <gtest/gtest.h>

#include "app/core/agentconfig.h"
#include "app/gui/joblistmodel.h"
#include "app/gui/mainwindow.h"
#include "common/timeformats.h"
#include "common/userdialogs.h"
#include "forms/translateform.h"
#include "i18n/messagetable.h"
#include "tests/support/localserver.h"
#include "tests/support/recordingdialogs.h"
#include "tests/support/serverprocess.h"
#include "tests/support/temphome.h"

using namespace corvessa;

namespace {

// Explicit entries (one a later duplicate, several for elements that lack
// the property, entries whose names begin with the form's own keys) and
// messages: one Italian text under 7 and 30, an empty French text, a text
// with no translation at all, number 0.
const QByteArray Fixture = "[components]\n"
                           "tfrmprova.captionlabel.caption.eng=Label text\n"
                           "tfrmprova.caption.eng=Explicit title\n"
                           "tfrmprova.btesplicito.caption.eng=Explicit caption\n"
                           "tfrmprova.btesplicito.caption.ita=Didascalia esplicita\n"
                           "tfrmprova.btsolohint.hint.eng=Explicit hint\n"
                           "tfrmprova.edcampo.caption.eng=Not a caption\n"
                           "tfrmprova.lbsenzatesto.caption.fre=Texte explicite\n"
                           "tfrmprova.cbmnemonico.caption.eng=&Keep && go\n"
                           "tfrmprova.btesplicito.caption.eng=Later duplicate\n"
                           "tfrmsecondo.captionlabel.caption.eng=Second label\n"
                           "tfrmsecondo.hintlabel.hint.eng=Second hint\n"
                           "a line without a marker\n"
                           ".eng=nameless\n"
                           "tfrmprova..caption.eng=\n"
                           "tfrmprova.lbsconosciuto.caption.eng\n"
                           "[sourcestrings]\n"
                           "0.ita=Zero\n0.eng=Nought\n"
                           "7.ita=annulla\n7.eng=Cancel\n7.fre=Annuler\n"
                           "30.ita=Annulla\n30.eng=Abort\n30.fre=Abandonner\n"
                           "63.ita=Stampante\n63.eng=Printer\n63.fre=\n"
                           "64.ita=Nessuno\n"
                           "65.ita=Avvio\n65.eng=Run automatically when I log on\n65.fre=Lancer automatiquement\n"
                           "66.ita=Uno\n66.eng=The first of several choices\n"
                           "67.ita=Prova\n67.eng=Trial\n67.fre=Essai\n"
                           "68.ita=Apri\n68.eng=Open\n68.fre=Ouvrir\n"
                           // A translation that is itself an Italian text: visiting an
                           // element twice would show it.
                           "70.ita=Open\n70.eng=Chained\n"
                           "69.ita=Inizializzazione...\n69.eng=Initializing...\n69.fre=Initialisation...\n";

// Used as an index into Case's three-element arrays, like the other two language parameters, so
// each must be 0, 1 or 2.
constexpr int French = 2;

// A form as setupUi would build it, with the Italian design texts; no
// layout, so widths stay as set.
struct TestForm {
    // Owns the form; its widgets, menu and dialog are Qt children freed with it.
    std::unique_ptr<QWidget> form;
    // A member rather than a child of the form, so it is missing from FormComponents and the tests
    // hand it to TranslateForm as an extra object.
    QSystemTrayIcon tray;
    // Finds any element by name for the checks, including the unnamed label under "(unnamed)"; the
    // form itself is not stored here.
    QHash<QString, QObject*> parts;

    // Sets the object name, which the language file's explicit entries are keyed by in lower case,
    // records the object and returns it for further setup.
    template <typename T> T* add(const char* name, T* object)
    {
        object->setObjectName(QLatin1String(name));
        parts.insert(QLatin1String(name), object);
        return object;
    }
};

std::unique_ptr<TestForm> makeForm()
{
    auto f = std::make_unique<TestForm>();
    QWidget* form = new QWidget;
    f->form.reset(form);
    form->setObjectName(QStringLiteral("TfrmProva"));
    form->setWindowTitle(QStringLiteral("Prova"));
    // Every button's tool tip is also an Italian text, so its hint goes through the look-up too.
    auto button = [&](const char* name, const char* text, const char* tip) {
        auto* b = f->add(name, new QPushButton(QLatin1String(text), form));
        b->setToolTip(QLatin1String(tip));
    };
    auto label = [&](const char* name, const QString& text, QWidget* parent) {
        return f->add(name, new QLabel(text, parent));
    };
    label("captionLabel", QStringLiteral("Etichetta"), form);
    button("btAnnulla", "Annulla", "Annulla");
    button("btEsplicito", "Annulla", "Stampante");
    button("btSoloHint", "Annulla", "Annulla");
    label("lbStampante", QStringLiteral("Stampante"), form);
    label("lbNessuno", QStringLiteral("Nessuno"), form);
    // Empty caption but an Italian hint: the caption can change only through the explicit French
    // entry.
    label("lbSenzaTesto", QString(), form)->setToolTip(QStringLiteral("Stampante"));
    auto* edit = f->add("edCampo", new QLineEdit(QStringLiteral("Annulla"), form));
    edit->setToolTip(QStringLiteral("Annulla"));
    label("lbZero", QStringLiteral("Zero"), form);
    // A 100000-character caption that matches nothing; the suite checks that it comes back whole.
    label("lbLungo", QString(100000, QLatin1Char('A')), form);
    auto* frame = f->add("frPannello", new QFrame(form));
    label("lbInterno", QStringLiteral("Apri"), frame);
    // Never named, so it is kept under "(unnamed)" and shows as an empty name in the visiting
    // order.
    auto* unnamed = new QLabel(QStringLiteral("Apri"), form);
    f->parts.insert(QStringLiteral("(unnamed)"), unnamed);
    f->add("gbGruppo", new QGroupBox(QStringLiteral("Stampante"), form));
    auto* tabs = f->add("tcPagine", new QTabWidget(form));
    // Created without a parent; addTab reparents it, and its caption is its tab's text.
    auto* page = f->add("tsGenerale", new QWidget);
    page->setToolTip(QStringLiteral("Apri"));
    tabs->addTab(page, QStringLiteral("Stampante"));
    auto* check = f->add("cbAvvio", new QCheckBox(QStringLiteral("Avvio"), form));
    // A 60-pixel width and a font 9 points larger, so the English caption must widen it; the
    // position and the 17-pixel height are checked to stay.
    check->setGeometry(10, 20, 60, 17);
    QFont big = check->font();
    big.setPointSize(big.pointSize() + 9);
    check->setFont(big);
    f->add("cbMnemonico", new QCheckBox(QStringLiteral("Avvio"), form));
    auto* radio = f->add("rbUno", new QRadioButton(QStringLiteral("Uno"), form));
    radio->setGeometry(10, 40, 20, 17);
    auto* menu = f->add("PopupMenu", new QMenu(QStringLiteral("Apri"), form));
    f->add("imApri", menu->addAction(QStringLiteral("Apri")));
    f->add("N1", menu->addSeparator());
    f->add("imEsci", menu->addAction(QStringLiteral("Zero")))->setToolTip(QStringLiteral("Stampante"));
    // A dialog the form has opened is a form of its own.
    auto* other = f->add("dlgAltro", new QDialog(form));
    // lbAltro keeps "Apri" in every language, because the dialog's elements are not visited with
    // this form.
    label("lbAltro", QStringLiteral("Apri"), other);
    // The hint is message 69's Italian text; the tray is reached only through TranslateForm's
    // extra list.
    f->add("CoolTrayIcon", &f->tray)->setToolTip(QStringLiteral("Inizializzazione..."));
    return f;
}

// Reads the property that TranslateForm treats as the caption for each kind of element; an object
// with none adds a test failure and returns an empty string.
QString captionOf(QObject* object)
{
    if (auto* action = qobject_cast<QAction*>(object))
        return action->text();
    if (auto* menu = qobject_cast<QMenu*>(object))
        return menu->title();
    if (auto* button = qobject_cast<QAbstractButton*>(object))
        return button->text();
    if (auto* label = qobject_cast<QLabel*>(object))
        return label->text();
    if (auto* box = qobject_cast<QGroupBox*>(object))
        return box->title();
    if (auto* edit = qobject_cast<QLineEdit*>(object))
        return edit->text();
    // A tab page's caption is its tab's text.
    for (QObject* above = object->parent(); above; above = above->parent())
        if (auto* tabs = qobject_cast<QTabWidget*>(above))
            return tabs->tabText(tabs->indexOf(qobject_cast<QWidget*>(object)));
    ADD_FAILURE() << "no caption for " << object->objectName().toStdString();
    return {};
}

// Tray icons and actions keep their own tool tip; every other element checked here is a widget.
QString hintOf(QObject* object)
{
    if (auto* tray = qobject_cast<QSystemTrayIcon*>(object))
        return tray->toolTip();
    if (auto* action = qobject_cast<QAction*>(object))
        return action->toolTip();
    return qobject_cast<QWidget*>(object)->toolTip();
}

// Expected texts in Italian, English and French; nullptr: not checked.
struct Case {
    const char* component;
    std::array<const char*, 3> caption;
    std::array<const char*, 3> hint;
};

// Rows follow the language file: 7 and 30 both hold "Annulla" regardless of case and 7 comes
// first, 63 has an empty French text, 64 has only Italian, message 0 is never used so "Zero"
// stays, and the later duplicate btesplicito entry does not replace the first.
const Case Cases[] = {
    // The explicit caption entry wins even though the look-up would succeed.
    {"btEsplicito", {"Didascalia esplicita", "Explicit caption", "Annuler"}, {"Stampante", "Printer", "Printer"}},
    // 7 and 30 hold the Italian text; 7 wins, in the file's letter case.
    {"btAnnulla", {"annulla", "Cancel", "Annuler"}, {"annulla", "Cancel", "Annuler"}},
    // An explicit hint leaves the caption to the look-up.
    {"btSoloHint", {"annulla", "Cancel", "Annuler"}, {"annulla", "Explicit hint", "Annuler"}},
    // French empty: English.
    {"lbStampante", {"Stampante", "Printer", "Printer"}, {"", "", ""}},
    {"rbUno", {"Uno", "The first of several choices", "The first of several choices"}, {"", "", ""}},
    // French and English both empty: the caption becomes empty.
    {"lbNessuno", {"Nessuno", "", ""}, {"", "", ""}},
    // An empty caption is not looked up but an explicit entry still applies;
    // its hint is translated.
    {"lbSenzaTesto", {"", "", "Texte explicite"}, {"Stampante", "Printer", "Printer"}},
    // No caption: the explicit caption entry is ignored, the hint translated.
    {"edCampo", {"Annulla", "Annulla", "Annulla"}, {"annulla", "Cancel", "Annuler"}},
    // An explicit entry of a component whose name begins with "caption" is
    // its own, not the form's.
    {"captionLabel", {"Etichetta", "Label text", "Etichetta"}, {"", "", ""}},
    {"TfrmProva", {"Prova", "Explicit title", "Essai"}, {"", "", ""}},
    {"lbZero", {"Zero", "Zero", "Zero"}, {nullptr, nullptr, nullptr}},
    {"lbInterno", {"Apri", "Open", "Ouvrir"}, {nullptr, nullptr, nullptr}},
    {"(unnamed)", {"Apri", "Open", "Ouvrir"}, {nullptr, nullptr, nullptr}},
    {"gbGruppo", {"Stampante", "Printer", "Printer"}, {nullptr, nullptr, nullptr}},
    {"tsGenerale", {"Stampante", "Printer", "Printer"}, {"Apri", "Open", "Ouvrir"}},
    {"cbAvvio", {"Avvio", "Run automatically when I log on", "Lancer automatiquement"}, {nullptr, nullptr, nullptr}},
    {"cbMnemonico", {"Avvio", "&Keep && go", "Lancer automatiquement"}, {nullptr, nullptr, nullptr}},
    {"PopupMenu", {"Apri", "Open", "Ouvrir"}, {nullptr, nullptr, nullptr}},
    {"imApri", {"Apri", "Open", "Ouvrir"}, {nullptr, nullptr, nullptr}},
    {"imEsci", {"Zero", "Zero", "Zero"}, {"Stampante", "Printer", "Printer"}},
    {"lbAltro", {"Apri", "Apri", "Apri"}, {nullptr, nullptr, nullptr}},
    {"CoolTrayIcon", {nullptr, nullptr, nullptr}, {"Inizializzazione...", "Initializing...", "Initialisation..."}},
};

class TranslateFormTest : public ::testing::TestWithParam<int> {
protected:
    // The file must exist before LoadLanguage, and the form is built and translated once after it,
    // with the tray as extra; every test in the suite reads the result.
    void SetUp() override
    {
        home.writeLanguageFile(Fixture);
        ASSERT_TRUE(LoadLanguage(GetParam()));
        f = makeForm();
        TranslateForm(f->form.get(), {&f->tray});
    }
    // The form is not in parts, so its name is mapped to the form object here; an unknown name
    // gives null, which the caller asserts against.
    QObject* part(const char* name)
    {
        return QLatin1String(name) == QLatin1String("TfrmProva") ? f->form.get() : f->parts.value(QLatin1String(name));
    }

    test::TempHome home;
    std::unique_ptr<TestForm> f;
};

TEST_P(TranslateFormTest, TranslatesCaptionsAndHints)
{
    const int language = GetParam();
    // SCOPED_TRACE names the failing component, since every row is checked within one test.
    for (const Case& c : Cases) {
        SCOPED_TRACE(c.component);
        QObject* object = part(c.component);
        ASSERT_NE(object, nullptr);
        // captionOf has no branch for a plain form widget, so its window title is compared
        // directly.
        if (object == f->form.get()) {
            EXPECT_EQ(f->form->windowTitle(), QLatin1String(c.caption[language]));
        } else if (c.caption[language]) {
            EXPECT_EQ(captionOf(object), QLatin1String(c.caption[language]));
        }
        if (c.hint[language]) {
            EXPECT_EQ(hintOf(object), QLatin1String(c.hint[language]));
        }
    }
    EXPECT_EQ(qobject_cast<QLabel*>(part("lbLungo"))->text(), QString(100000, QLatin1Char('A')));
}

TEST_P(TranslateFormTest, FitsCheckBoxesAndRadioButtonsToTheirCaptions)
{
    // Recomputed whether or not the caption changed; position and height stay.
    auto* check = qobject_cast<QCheckBox*>(part("cbAvvio"));
    // The fitted width is the caption's advance in the element's own font plus 26 for a check box
    // and 23 for a radio button, e.g. an advance of 200 gives 226.
    EXPECT_EQ(check->width(), QFontMetrics(check->font()).horizontalAdvance(check->text()) + 26);
    EXPECT_EQ(check->geometry().topLeft(), QPoint(10, 20));
    EXPECT_EQ(check->height(), 17);
    auto* radio = qobject_cast<QRadioButton*>(part("rbUno"));
    EXPECT_EQ(radio->width(), QFontMetrics(radio->font()).horizontalAdvance(radio->text()) + 23);
    EXPECT_EQ(radio->geometry().topLeft(), QPoint(10, 40));
    EXPECT_EQ(radio->height(), 17);
    // Widening is checked only for English, where both captions are long sentences.
    if (GetParam() == LanguageEnglish) {
        EXPECT_GT(check->width(), 60); // widened
        EXPECT_GT(radio->width(), 20);
        // The mnemonic mark takes no room; "&&" shows one ampersand.
        auto* mnemonic = qobject_cast<QCheckBox*>(part("cbMnemonico"));
        EXPECT_EQ(
            mnemonic->width(), QFontMetrics(mnemonic->font()).horizontalAdvance(QStringLiteral("Keep & go")) + 26);
    }
}

// Test names come from LanguageCodes, so the parameter also indexes that table.
INSTANTIATE_TEST_SUITE_P(Languages, TranslateFormTest, ::testing::Values(LanguageItalian, LanguageEnglish, French),
    [](const ::testing::TestParamInfo<int>& language) { return std::string(LanguageCodes[language.param]); });

TEST(TranslateFormOrderTest, VisitsTheFormsElementsInCreationOrder)
{
    test::TempHome home;
    const auto f = makeForm();
    QStringList names;
    // Descendants come in creation order: the frame's label follows the frame, the tab page
    // follows the tab widget and the menu's actions, separator included, follow the menu, while
    // the dialog, its label and the tray are absent.
    for (QObject* component : FormComponents(f->form.get()))
        names.append(component->objectName());
    EXPECT_EQ(names,
        QStringList({QStringLiteral("captionLabel"), QStringLiteral("btAnnulla"), QStringLiteral("btEsplicito"),
            QStringLiteral("btSoloHint"), QStringLiteral("lbStampante"), QStringLiteral("lbNessuno"),
            QStringLiteral("lbSenzaTesto"), QStringLiteral("edCampo"), QStringLiteral("lbZero"),
            QStringLiteral("lbLungo"), QStringLiteral("frPannello"), QStringLiteral("lbInterno"), QString(),
            QStringLiteral("gbGruppo"), QStringLiteral("tcPagine"), QStringLiteral("tsGenerale"),
            QStringLiteral("cbAvvio"), QStringLiteral("cbMnemonico"), QStringLiteral("rbUno"),
            QStringLiteral("PopupMenu"), QStringLiteral("imApri"), QStringLiteral("N1"), QStringLiteral("imEsci")}));
}

TEST(TranslateFormPrefixTest, AFormsKeysDoNotTakeEntriesOfItsComponents)
{
    // The component entries come first in the file and begin with the
    // form's own "tfrmsecondo.caption" and "tfrmsecondo.hint".
    test::TempHome home;
    home.writeLanguageFile(Fixture);
    ASSERT_TRUE(LoadLanguage(LanguageEnglish));
    // Keys match whole: "tfrmsecondo.captionlabel.caption.eng" is not the form's caption entry, so
    // the title goes through the look-up, "Prova" to "Trial", and the form's tool tip stays empty.
    QWidget form;
    form.setObjectName(QStringLiteral("TfrmSecondo"));
    form.setWindowTitle(QStringLiteral("Prova"));
    auto* captionLabel = new QLabel(QStringLiteral("Etichetta"), &form);
    captionLabel->setObjectName(QStringLiteral("captionLabel"));
    auto* hintLabel = new QLabel(QStringLiteral("Apri"), &form);
    hintLabel->setObjectName(QStringLiteral("hintLabel"));
    TranslateForm(&form);
    EXPECT_EQ(form.windowTitle(), QStringLiteral("Trial"));
    EXPECT_EQ(form.toolTip(), QString());
    EXPECT_EQ(captionLabel->text(), QStringLiteral("Second label"));
    // Message 68 turns "Apri" into "Open", while the explicit hint entry sets the tool tip.
    EXPECT_EQ(hintLabel->text(), QStringLiteral("Open"));
    EXPECT_EQ(hintLabel->toolTip(), QStringLiteral("Second hint"));
}

TEST(TranslateFormOnceTest, EachElementIsTranslatedOnce)
{
    test::TempHome home;
    home.writeLanguageFile(Fixture);
    ASSERT_TRUE(LoadLanguage(LanguageEnglish));
    const auto f = makeForm();
    QObject* inner = f->parts.value(QStringLiteral("lbInterno"));
    // The inner label, the form and the tray are listed again, the tray twice; message 70 would
    // turn "Open" into "Chained" on a second visit, so the expected texts prove one visit each.
    TranslateForm(f->form.get(), {inner, f->form.get(), &f->tray, &f->tray});
    EXPECT_EQ(captionOf(inner), QStringLiteral("Open"));
    EXPECT_EQ(f->form->windowTitle(), QStringLiteral("Explicit title"));
    EXPECT_EQ(f->tray.toolTip(), QStringLiteral("Initializing..."));
}

TEST(TranslateFormNameTest, AFormWithoutAnObjectNameGoesByItsClass)
{
    QDialog dialog;
    // Without an object name the class name stands for the form; a set name is returned with its
    // letter case as set.
    EXPECT_EQ(FormName(&dialog), QByteArray("QDialog"));
    dialog.setObjectName(QStringLiteral("TfrmPrinterMonitorConfig"));
    EXPECT_EQ(FormName(&dialog), QByteArray("TfrmPrinterMonitorConfig"));
}

TEST(TranslateFormNoFileTest, WithoutALanguageFileTheDesignTextsStay)
{
    test::TempHome home;
    // The temporary home holds no language file, so loading fails and the texts set in makeForm
    // stay.
    ASSERT_FALSE(LoadLanguage(LanguageEnglish));
    const auto f = makeForm();
    TranslateForm(f->form.get(), {&f->tray});
    EXPECT_EQ(f->form->windowTitle(), QStringLiteral("Prova"));
    EXPECT_EQ(captionOf(f->parts.value(QStringLiteral("btAnnulla"))), QStringLiteral("Annulla"));
    EXPECT_EQ(f->tray.toolTip(), QStringLiteral("Inizializzazione..."));
    TranslateForm(nullptr, {nullptr}); // nothing to translate, nothing breaks
    TranslateComponent(f->form.get(), nullptr);
}

class MainWindowTranslationTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Italian texts appear only for 508 to 511, the ones the window's menu and tray texts are
        // looked up by.
        home.writeLanguageFile("[components]\n"
                               "tfrmprintermonitor.imesci.caption.eng=Quit the monitor\n"
                               "[sourcestrings]\n"
                               "85.eng=Date\n157.eng=Time\n158.eng=Status\n159.eng=Computer\n5.eng=User\n"
                               "160.eng=Printer\n170.eng=Document\n162.eng=Pages\n120.eng=print jobs\n"
                               "508.ita=Inizializzazione...\n508.eng=Initializing...\n"
                               "509.ita=Apri\n509.eng=Open\n510.ita=Configura\n510.eng=Configure\n"
                               "511.ita=Esci\n511.eng=Exit\n");
    }
    // The configuration loads its own language (Italian without a file);
    // English is made current after it.
    void useEnglish()
    {
        ASSERT_TRUE(LoadLanguage(LanguageEnglish));
    }
    QString action(TfrmPrinterMonitor& window, const char* name)
    {
        // A missing action yields "(missing)", so the comparison fails readably instead of
        // dereferencing null.
        auto* found = window.findChild<QAction*>(QLatin1String(name));
        return found ? found->text() : QStringLiteral("(missing)");
    }

    test::TempHome home;
    const TimeFormats formats;
    test::RecordingDialogs dialogs;
};

TEST_F(MainWindowTranslationTest, StartUpTranslatesTheWindowBeforeSettingTheColumns)
{
    // StartUp gets a local server listening at the configured address, plus services with a fixed
    // reply, host name and time.
    test::LocalServer server(test::testAddress());
    ASSERT_TRUE(server.start());
    AgentConfig config;
    config.Server = test::testAddress().toLatin1();
    useEnglish();
    TfrmPrinterMonitor window(config, formats, dialogs);
    // Building the window does not translate it; StartUp does.
    ASSERT_EQ(action(window, "imApri"), QStringLiteral("Apri"));
    EngineServices services;
    services.exchange = [](const QByteArray&, const QByteArray&, QObject*, const ReplyHandler& done) {
        done(EngineServices::Reply{"Esito=OK", false});
    };
    services.localHostName = [] { return QByteArray("AGENTPC"); };
    services.now = [] { return QDateTime(QDate(2026, 12, 12), QTime(9, 0)); };
    ASSERT_TRUE(window.StartUp(std::move(services)));
    EXPECT_EQ(action(window, "imApri"), QStringLiteral("Open"));
    EXPECT_EQ(action(window, "imConfigura"), QStringLiteral("Configure"));
    EXPECT_EQ(action(window, "imEsci"), QStringLiteral("Quit the monitor"));
    // An action without a tool tip of its own keeps showing its text.
    EXPECT_EQ(window.findChild<QAction*>(QStringLiteral("imEsci"))->toolTip(), QStringLiteral("Quit the monitor"));
    EXPECT_EQ(window.windowTitle(), QStringLiteral("Corvessa Printer Monitor " CORVESSA_VERSION_TEXT));
    // The headers come from messages 85 and 162 and are set after the window is translated.
    EXPECT_EQ(window.jobModel().headerData(0, Qt::Horizontal, Qt::DisplayRole).toString(), QStringLiteral("Date"));
    EXPECT_EQ(window.jobModel().headerData(7, Qt::Horizontal, Qt::DisplayRole).toString(), QStringLiteral("Pages"));
    EXPECT_EQ(window.CoolTrayIcon().toolTip(), QStringLiteral("0 print jobs")); // the list's hint comes after
}

TEST_F(MainWindowTranslationTest, TheTrayHintIsTranslatedWithTheWindow)
{
    AgentConfig config;
    useEnglish();
    TfrmPrinterMonitor window(config, formats, dialogs);
    // Constructing the window leaves the tray's Italian hint; the explicit TranslateForm call with
    // the tray as extra changes it, and the explicit imesci entry applies in the same pass.
    ASSERT_EQ(window.CoolTrayIcon().toolTip(), QStringLiteral("Inizializzazione..."));
    TranslateForm(&window, {&window.CoolTrayIcon()});
    EXPECT_EQ(window.CoolTrayIcon().toolTip(), QStringLiteral("Initializing..."));
    EXPECT_EQ(action(window, "imEsci"), QStringLiteral("Quit the monitor"));
}

} // namespace
