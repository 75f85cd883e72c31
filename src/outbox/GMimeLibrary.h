// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// GLib's headers use names ("signals") that Qt's headers define as macros: GMime comes first.
// Only GMime's declarations are used: the program does not link it (see GMimeLibrary.cpp).
#include <gmime/gmime.h>

#include <QString>

namespace tandemlark {

// GMime's address-list parser, loaded from its shared library when a value first needs it
// instead of being linked. Linked, GMime and the dozen libraries it brings (gio, gpgme, idn2,
// libmount, ...) are mapped and relocated at every start, before the window shows, although
// most From and To values are bare addresses that never reach GMime.
//
// The functions come from GMime's own headers, so a call through this table is type-checked
// as a linked call would be.
class GMimeLibrary {
public:
    // The one every parse uses: the installed library (its SONAME, as a linked program would
    // load it), loaded and initialised on the first call, once, also with several threads;
    // or the one a test named.
    static const GMimeLibrary &inUse();
    // For tests: parses use the library of this file name instead (one that is not there,
    // say), from now on; nullptr goes back to the installed one. Called while no parse runs.
    static void useForTests(const char *soname);

    // Loads the library and every function below, then initialises GMime. A library once
    // initialised is never unloaded: g_mime_init() registers GObject types and process-wide
    // tables that nothing undoes.
    explicit GMimeLibrary(const char *soname);
    GMimeLibrary(const GMimeLibrary &) = delete;
    GMimeLibrary &operator=(const GMimeLibrary &) = delete;

    bool isLoaded() const { return m_whyNotLoaded.isEmpty(); }
    // Why the library cannot be used, naming it; empty when it is loaded.
    const QString &whyNotLoaded() const { return m_whyNotLoaded; }

    // Whether the address is a mailbox, or a group, of GMime's. Both classes are final, so the
    // instance's own type tells, without the GObject type checks of GMime's macros.
    bool isMailbox(InternetAddress *address) const;
    bool isGroup(InternetAddress *address) const;

    decltype(&::internet_address_list_parse) listParse = nullptr;
    decltype(&::internet_address_list_length) listLength = nullptr;
    decltype(&::internet_address_list_get_address) listAddress = nullptr;
    decltype(&::internet_address_mailbox_get_addr) mailboxAddress = nullptr;
    decltype(&::internet_address_mailbox_get_idn_addr) mailboxIdnAddress = nullptr;
    decltype(&::internet_address_group_get_members) groupMembers = nullptr;
    decltype(&::g_object_unref) objectUnref = nullptr;

private:
    bool load(const char *soname);

    QString m_whyNotLoaded;
    GType m_mailboxType = 0;
    GType m_groupType = 0;
};

} // namespace tandemlark
