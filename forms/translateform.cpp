#include "forms/translateform.h"

#include <exception>
#include <optional>

#include <QAbstractButton>
#include <QAbstractScrollArea>
#include <QAction>
#include <QCheckBox>
#include <QFontMetrics>
#include <QGroupBox>
#include <QLabel>
#include <QMenu>
#include <QPointer>
#include <QRadioButton>
#include <QStackedWidget>
#include <QSystemTrayIcon>
#include <QTabWidget>

#include "i18n/componenttexts.h"
#include "platform/ansi.h"

namespace corvessa {
namespace {

constexpr int CheckBoxMargin = 26;
constexpr int RadioButtonMargin = 23;

// Parts the toolkit builds inside its widgets (scroll area viewports, the
// tab widget's stack, a line edit's clear action) are not the form's
// components; their children may be.
bool isToolkitPart(const QObject* object)
{
    const QString name = object->objectName();
    return name.startsWith(QLatin1String("qt_")) || name.startsWith(QLatin1String("_q_"));
}

// A menu's own action mirrors its title, which the menu itself carries.
bool isMenuAction(const QAction* action)
{
    const auto* menu = qobject_cast<const QMenu*>(action->parent());
    return menu && menu->menuAction() == action;
}

// Another window living under the form (a dialog it opened) is a form of
// its own, translated when it was created. Menus are popups of this form.
bool isOtherForm(const QWidget* widget)
{
    return widget->isWindow() && !qobject_cast<const QMenu*>(widget);
}

// The toolkit parts that hold the form's own widgets: a tab widget's stack
// of pages and a scroll area's viewport. Other parts (a tab bar's scroll
// buttons, scroll bars) are the toolkit's alone.
bool holdsFormWidgets(const QObject* part)
{
    if (qobject_cast<const QStackedWidget*>(part))
        return true;
    const auto* area = qobject_cast<const QAbstractScrollArea*>(part->parent());
    return area && area->viewport() == part;
}

void collect(QObject* parent, QList<QObject*>& out)
{
    for (QObject* child : parent->children()) {
        if (isToolkitPart(child)) {
            if (holdsFormWidgets(child))
                collect(child, out);
            continue;
        }
        if (auto* widget = qobject_cast<QWidget*>(child)) {
            if (isOtherForm(widget))
                continue;
            out.append(widget);
        } else if (auto* action = qobject_cast<QAction*>(child)) {
            if (!isMenuAction(action))
                out.append(action);
        }
        collect(child, out);
    }
}

QTabWidget* tabsOf(QWidget* page)
{
    auto* stack = qobject_cast<QStackedWidget*>(page->parentWidget());
    auto* tabs = stack ? qobject_cast<QTabWidget*>(stack->parentWidget()) : nullptr;
    return tabs && tabs->indexOf(page) >= 0 ? tabs : nullptr;
}

std::optional<QString> captionOf(QWidget* form, QObject* component)
{
    if (component == form)
        return form->windowTitle();
    if (auto* action = qobject_cast<QAction*>(component))
        return action->text();
    if (auto* menu = qobject_cast<QMenu*>(component))
        return menu->title();
    if (auto* button = qobject_cast<QAbstractButton*>(component))
        return button->text();
    if (auto* label = qobject_cast<QLabel*>(component))
        return label->text();
    if (auto* box = qobject_cast<QGroupBox*>(component))
        return box->title();
    if (auto* page = qobject_cast<QWidget*>(component))
        if (QTabWidget* tabs = tabsOf(page))
            return tabs->tabText(tabs->indexOf(page));
    return std::nullopt;
}

void setCaption(QWidget* form, QObject* component, const QString& text)
{
    if (component == form)
        form->setWindowTitle(text);
    else if (auto* action = qobject_cast<QAction*>(component))
        action->setText(text);
    else if (auto* menu = qobject_cast<QMenu*>(component))
        menu->setTitle(text);
    else if (auto* button = qobject_cast<QAbstractButton*>(component))
        button->setText(text);
    else if (auto* label = qobject_cast<QLabel*>(component))
        label->setText(text);
    else if (auto* box = qobject_cast<QGroupBox*>(component))
        box->setTitle(text);
    else if (auto* page = qobject_cast<QWidget*>(component))
        if (QTabWidget* tabs = tabsOf(page))
            tabs->setTabText(tabs->indexOf(page), text);
}

std::optional<QString> hintOf(QObject* component)
{
    if (auto* action = qobject_cast<QAction*>(component)) {
        // Without a tool tip of its own an action shows its text (as its
        // icon text does); that is the caption, not a hint to translate.
        const QString tip = action->toolTip();
        return tip == action->iconText() ? QString() : tip;
    }
    if (auto* widget = qobject_cast<QWidget*>(component))
        return widget->toolTip();
    if (auto* tray = qobject_cast<QSystemTrayIcon*>(component))
        return tray->toolTip();
    return std::nullopt;
}

void setHint(QObject* component, const QString& text)
{
    if (auto* action = qobject_cast<QAction*>(component))
        action->setToolTip(text);
    else if (auto* widget = qobject_cast<QWidget*>(component))
        widget->setToolTip(text);
    else if (auto* tray = qobject_cast<QSystemTrayIcon*>(component))
        tray->setToolTip(text);
}

// The design text as the language file's bytes; a text that Windows-1252
// cannot hold is no Italian design text, so it is not looked up.
QByteArray designText(const QString& text)
{
    const QByteArray bytes = EncodeAnsi(text);
    return DecodeAnsi(bytes) == text ? bytes : QByteArray();
}

template <typename Get, typename Set>
void translateProperty(const QByteArray& key, Get get, Set set, const LanguageTables& tables)
{
    // An element without the property ignores an entry naming it.
    const std::optional<QString> current = get();
    if (!current)
        return;
    if (const std::optional<QByteArray> text = FindComponentText(key, designText(*current), tables))
        set(DecodeAnsi(*text));
}

// The caption as shown: "&x" marks a mnemonic, "&&" is one ampersand.
QString shownText(const QString& text)
{
    QString shown;
    shown.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text[i] == QLatin1Char('&') && i + 1 < text.size())
            ++i;
        shown.append(text[i]);
    }
    return shown;
}

} // namespace

QByteArray FormName(const QWidget* form)
{
    if (!form->objectName().isEmpty())
        return EncodeAnsi(form->objectName());
    QByteArray name = form->metaObject()->className();
    const qsizetype scope = name.lastIndexOf("::");
    return scope >= 0 ? name.mid(scope + 2) : name;
}

QList<QObject*> FormComponents(QWidget* form)
{
    // Creation order: the object tree depth first, each element before its
    // children, siblings in the order they were created (setupUi creates
    // them as the form file lists them; a menu's actions follow the menu).
    QList<QObject*> components;
    if (form)
        collect(form, components);
    return components;
}

void TranslateComponent(QWidget* form, QObject* component, const LanguageTables& tables)
{
    if (!form || !component)
        return;
    try {
        const QByteArray formName = FormName(form);
        const QByteArray prefix = component == form ? FormKeyPrefix(formName)
                                                    : ComponentKeyPrefix(formName, EncodeAnsi(component->objectName()));
        // An unnamed element has no entries of its own, only its texts.
        const bool named = component == form || !component->objectName().isEmpty();
        translateProperty(
            named ? prefix + "caption" : QByteArray(), [&] { return captionOf(form, component); },
            [&](const QString& text) { setCaption(form, component, text); }, tables);
        translateProperty(
            named ? prefix + "hint" : QByteArray(), [&] { return hintOf(component); },
            [&](const QString& text) { setHint(component, text); }, tables);
        FitCheckWidth(qobject_cast<QAbstractButton*>(component));
    } catch (const std::exception&) {
        // What was set stays; the next component goes on.
    }
}

void TranslateForm(QWidget* form, const QList<QObject*>& extras, const LanguageTables& tables)
{
    if (!form)
        return;
    TranslateComponent(form, form, tables);
    // An element that a handler of an earlier change deleted is skipped.
    QList<QPointer<QObject>> components;
    for (QObject* component : FormComponents(form))
        components.append(component);
    for (QObject* extra : extras)
        if (extra != form && !components.contains(extra)) // twice would translate a translation
            components.append(extra);
    for (const QPointer<QObject>& component : components)
        if (component)
            TranslateComponent(form, component, tables);
}

void FitCheckWidth(QAbstractButton* control)
{
    int margin = 0;
    if (qobject_cast<QCheckBox*>(control))
        margin = CheckBoxMargin;
    else if (qobject_cast<QRadioButton*>(control))
        margin = RadioButtonMargin;
    else
        return;
    const int width = QFontMetrics(control->font()).horizontalAdvance(shownText(control->text())) + margin;
    control->resize(width, control->height());
}

} // namespace corvessa
