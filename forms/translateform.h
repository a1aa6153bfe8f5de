#pragma once

#include <QByteArray>
#include <QList>

#include "i18n/messagetable.h"

class QAbstractButton;
class QObject;
class QWidget;

namespace corvessa {

// Translates a form in place with the current language: the form itself
// first, then every caption- or hint-bearing element created with it, then
// `extras` in the given order (elements the form keeps outside its object
// tree, such as its tray icon). Every dialog calls it first thing when it is
// created, right after setupUi; the main window is translated by StartUp.
// Later texts set by the form itself win.
void TranslateForm(QWidget* form, const QList<QObject*>& extras = {}, const LanguageTables& tables = Messages());

// One element of `form`, or the form itself. Its caption is a window's
// title; the text of a label, button, check box, radio button or action;
// the title of a group box or menu; the tab text of a tab page. Its hint is
// the tool tip (also a tray icon's). An element without a caption still has
// its hint translated. Never throws.
void TranslateComponent(QWidget* form, QObject* component, const LanguageTables& tables = Messages());

// Sizes a check box or radio button to its caption: text width + 26 for a
// check box, + 23 for a radio button. Position and height stay.
void FitCheckWidth(QAbstractButton* control);

// The form's name as the language file writes it, before lower-casing: its
// object name (setupUi gives it the form's class name), else its class name.
QByteArray FormName(const QWidget* form);

// The elements TranslateForm visits after the form, in that order.
QList<QObject*> FormComponents(QWidget* form);

} // namespace corvessa
