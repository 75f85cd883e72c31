// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QString>

class QLineEdit;

namespace tandemlark {

// What a screen reader is told of the window's single-line text boxes.
//
// Qt's own interface for a line edit gives each character an attribute run of its own that
// ends where it starts, and a screen reader that joins the runs into the text it speaks (Orca
// does) drops the last character: "pop.example.ne". Here the whole text is one run.
//
// A box that does not show its text (the password box) tells only one "*" per character, in
// its accessible text and in every event about it. Qt's line edit puts the typed characters
// themselves into its text-changed events, which a screen reader speaks as they come; these
// events are rewritten before they reach the accessibility bridge.
//
// Called once by every window that has such boxes; later calls change nothing.
void installTextBoxAccessibility();

// One "*" for each character of text, as the box shows it.
QString maskedText(const QString &text);

// Whether what the box holds is kept from assistive technology.
bool keepsTextFromAssistiveTechnology(const QLineEdit &box);

} // namespace tandemlark
