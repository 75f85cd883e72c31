// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArray>
#include <QByteArrayView>

namespace tandemlark {

// The transparent form of a message text as it goes on the wire after DATA, made piece by
// piece, so that a file of any size can be sent in bounded pieces. The bytes are exactly
// those of smtpData() on the whole text, wherever the pieces are cut:
//
// every CR or LF that is not part of a CR LF pair becomes CR LF (RFC 5321, section 2.3.8);
// every line that begins with "." gets one more in front (section 4.5.2), the first line
// included; finish() gives the end of data, CR LF "." CR LF, which follows the text whether
// or not it ends with a line break.
//
// Between pieces the encoder holds no text, only whether the next byte starts a line and
// whether a CR ended the last piece (it goes out as CR LF at once; an LF that opens the next
// piece is its pair and is not doubled).
class DataEncoder {
public:
    // Appends the transparent form of the next piece of the text to out.
    void encode(QByteArrayView piece, QByteArray &out);
    QByteArray encode(QByteArrayView piece);

    // The end of data; the encoder is then ready for the next message.
    QByteArray finish();

    void reset();

    static QByteArrayView endOfData() { return QByteArrayView("\r\n.\r\n", 5); }

private:
    bool m_atLineStart = true;
    bool m_afterCr = false;
};

} // namespace tandemlark
