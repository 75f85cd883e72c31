#pragma once

#include <QByteArray>

namespace tandemlark {

// Where a protocol session shows its progress: each write replaces the whole text.
class StatusSink {
public:
    virtual ~StatusSink() = default;
    virtual void setText(const QByteArray &text) = 0;
};

} // namespace tandemlark
