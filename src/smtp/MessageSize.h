// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArray>
#include <QtGlobal>

namespace tandemlark {

struct OutboxMessage;

// The size of a message as the server receives it after DATA, for SIZE= (RFC 1870, section
// 6.1): its octets with every line end as CR LF and the CR LF that ends the data, without the
// dots of transparency or the end-of-data dot. Exact for a message held in memory; for one
// sent from its file, which is not read ahead for this, the file's size and that CR LF, an
// estimate that is exact for a file written with CR LF and without Bcc lines.
qint64 messageSize(const OutboxMessage &message);

// The announced limit of an EHLO reply's "SIZE n" line: -1 when SIZE is not offered, 0 when it
// is offered without a limit.
qint64 announcedSizeLimit(const QByteArray &ehloReply);

} // namespace tandemlark
