// SPDX-License-Identifier: GPL-3.0-or-later
// How deep the SMTP session is in its own handlers, for the session's source files only. It
// counts; it does not decide: the session shows its boxes once the outermost handler is done.
#pragma once

namespace tandemlark {

// Handlers that show a box do so only once the outermost one is about to return, never
// from within the status box's own change handler.
class HandlerScope {
public:
    explicit HandlerScope(int &depth)
        : m_depth(depth)
    {
        ++m_depth;
    }
    ~HandlerScope() { --m_depth; }
    HandlerScope(const HandlerScope &) = delete;
    HandlerScope &operator=(const HandlerScope &) = delete;

private:
    int &m_depth;
};

} // namespace tandemlark
