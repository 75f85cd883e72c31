// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArray>
#include <QByteArrayList>
#include <QString>

namespace tandemlark {

// What one address-list header value (From, To, Cc, Bcc; RFC 5322, section 3.4) gives the
// SMTP envelope.
struct EnvelopeAddresses {
    // Each address as MAIL FROM or RCPT TO carries it between "<" and ">": an RFC 5321
    // Mailbox, in the order written. Display names, comments and groups are gone.
    QByteArrayList paths;
    // Mailboxes written in the value that no server could be given (no domain, 8-bit bytes in
    // the local part, a word where an address belongs), as they were read; none is used.
    QByteArrayList unusable;
    // The value is no well-formed address list (a quote, comment or bracket left open, a
    // stray "@", ";" between addresses, text after an address that is neither a comment nor
    // the next address after a comma): nothing of it is used, since any reading would guess.
    bool unreadable = false;
    // Set when the value was not read at all, for a reason of this computer's and not of the
    // value (the address parser could not be loaded): in words for the user.
    QString whyUnreadable;
};

// The unfolded value of one header field (no CR LF in it), as bytes.
EnvelopeAddresses parseAddressList(const QByteArray &value);

// An RFC 5321 Mailbox (section 4.1.2) in plain ASCII, within the lengths of section 4.5.3.1:
// what may stand between "<" and ">" of MAIL FROM or RCPT TO.
bool isMailbox(const QByteArray &address);

// For tests: values that need the address parser load it from this file name from now on (one
// that is not there, say); nullptr goes back to the installed library.
void useAddressParserLibraryForTests(const char *soname);

} // namespace tandemlark
