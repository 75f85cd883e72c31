// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArray>

#include <algorithm>

namespace tandemlark {

// Overwrites a credential's bytes with zeros in place. Only a buffer that this array holds
// alone is overwritten: fill() on a shared one would first copy it, and writing through it
// would change the bytes of the other holder (the socket's queue may share a large write)
// before they go out.
inline void overwrite(QByteArray &secret)
{
    if (secret.isDetached())
        std::fill_n(secret.data(), secret.size(), '\0'); // data() copies nothing here
}

// Overwrites a credential, then lets it go, so that a copy of a password does not linger in
// freed memory (or a core dump) once a session is done with it.
inline void wipe(QByteArray &secret)
{
    overwrite(secret);
    secret.clear();
}

} // namespace tandemlark
