// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// Counting the writes a test's program makes: write(2) and writev(2) are defined here, in the
// test's own binary, so that every call of the process (Qt's and the program's, on any thread)
// comes here first, is told to writeCalled(), and then goes on to the C library's. Included by
// one file of a test binary, which defines writeCalled().

#include <atomic>
#include <cstdio>
#include <thread>

#include <dlfcn.h>
#include <sys/uio.h>
#include <unistd.h>

namespace tandemlark::test {

// Called before each write(2) or writev(2) of the process, on the calling thread.
void writeCalled(int fd);

// The C library's own function of that name, behind the one the test defines.
template <typename Function> Function realFunction(const char *name)
{
    return reinterpret_cast<Function>(::dlsym(RTLD_NEXT, name));
}

// The path a descriptor names now, into target; false when it names none that can be read.
inline bool descriptorPath(int fd, char (&target)[4096])
{
    char link[64];
    ::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t length = ::readlink(link, target, sizeof target - 1);
    if (length <= 0)
        return false;
    target[length] = 0;
    return true;
}

// Writes counted by the thread that made them, while watching: the window's or another.
struct WritesByThread {
    std::atomic<bool> watching { false };
    std::thread::id windowThread;
    std::atomic<int> onWindowThread { 0 };
    std::atomic<int> elsewhere { 0 };

    void start()
    {
        onWindowThread = 0;
        elsewhere = 0;
        watching = true;
    }
    void count()
    {
        if (std::this_thread::get_id() == windowThread)
            ++onWindowThread;
        else
            ++elsewhere;
    }
};

} // namespace tandemlark::test

extern "C" ssize_t write(int fd, const void *bytes, size_t count)
{
    using Write = ssize_t (*)(int, const void *, size_t);
    static const Write real = tandemlark::test::realFunction<Write>("write");
    tandemlark::test::writeCalled(fd);
    return real(fd, bytes, count);
}

extern "C" ssize_t writev(int fd, const struct iovec *vectors, int count)
{
    using WriteV = ssize_t (*)(int, const struct iovec *, int);
    static const WriteV real = tandemlark::test::realFunction<WriteV>("writev");
    tandemlark::test::writeCalled(fd);
    return real(fd, vectors, count);
}
