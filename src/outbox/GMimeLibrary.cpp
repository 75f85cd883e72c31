// SPDX-License-Identifier: GPL-3.0-or-later
#include "GMimeLibrary.h"

#include <dlfcn.h>

#include <atomic>
#include <memory>
#include <type_traits>

namespace tandemlark {

namespace {

// The name a program linked with GMime 3 would load it by.
constexpr const char installedName[] = "libgmime-3.0.so.0";

std::atomic<const GMimeLibrary *> libraryForTests { nullptr };

struct LibraryCloser {
    void operator()(void *handle) const { dlclose(handle); }
};
using LibraryHandle = std::unique_ptr<void, LibraryCloser>;

QString lastLoadError()
{
    const char *error = dlerror();
    return error ? QString::fromLocal8Bit(error) : QStringLiteral("unknown error");
}

} // namespace

const GMimeLibrary &GMimeLibrary::inUse()
{
    if (const GMimeLibrary *library = libraryForTests.load(std::memory_order_acquire))
        return *library;
    // A function-local static is initialised once, also with several threads: the first parse
    // that needs GMime loads it, any other waits for that.
    static const GMimeLibrary installed(installedName);
    return installed;
}

void GMimeLibrary::useForTests(const char *soname)
{
    static std::unique_ptr<GMimeLibrary> named;
    libraryForTests.store(nullptr, std::memory_order_release);
    named = soname ? std::make_unique<GMimeLibrary>(soname) : nullptr;
    libraryForTests.store(named.get(), std::memory_order_release);
}

GMimeLibrary::GMimeLibrary(const char *soname)
{
    if (!load(soname))
        m_whyNotLoaded = QStringLiteral("the address parser %1 could not be loaded (%2)")
                             .arg(QString::fromLocal8Bit(soname), m_whyNotLoaded);
}

bool GMimeLibrary::load(const char *soname)
{
    // RTLD_NOW binds every symbol here, once, as the system's own libraries are built to be;
    // RTLD_LOCAL keeps GMime's symbols out of the program's global scope, so that nothing
    // loaded later binds to them by chance.
    LibraryHandle handle(dlopen(soname, RTLD_NOW | RTLD_LOCAL));
    if (!handle) {
        m_whyNotLoaded = lastLoadError();
        return false;
    }
    const auto resolve = [&](auto &function, const char *name) {
        if (!m_whyNotLoaded.isEmpty())
            return;
        // The library's own scope: its dependencies (GObject) included.
        void *const symbol = dlsym(handle.get(), name);
        if (!symbol)
            m_whyNotLoaded = lastLoadError();
        else
            function = reinterpret_cast<std::remove_reference_t<decltype(function)>>(symbol);
    };
    decltype(&::g_mime_init) init = nullptr;
    decltype(&::internet_address_mailbox_get_type) mailboxType = nullptr;
    decltype(&::internet_address_group_get_type) groupType = nullptr;
    resolve(init, "g_mime_init");
    resolve(mailboxType, "internet_address_mailbox_get_type");
    resolve(groupType, "internet_address_group_get_type");
    resolve(listParse, "internet_address_list_parse");
    resolve(listLength, "internet_address_list_length");
    resolve(listAddress, "internet_address_list_get_address");
    resolve(mailboxAddress, "internet_address_mailbox_get_addr");
    resolve(mailboxIdnAddress, "internet_address_mailbox_get_idn_addr");
    resolve(groupMembers, "internet_address_group_get_members");
    resolve(objectUnref, "g_object_unref");
    if (!m_whyNotLoaded.isEmpty()) {
        // Nothing of a library that is closed again may be called.
        listParse = nullptr;
        listLength = nullptr;
        listAddress = nullptr;
        mailboxAddress = nullptr;
        mailboxIdnAddress = nullptr;
        groupMembers = nullptr;
        objectUnref = nullptr;
        return false;
    }
    // GMime's tables (charsets, the parser's options) are process-wide and made once;
    // g_mime_init() counts its calls, so a second library object that opens the same
    // library does no harm.
    init();
    m_mailboxType = mailboxType();
    m_groupType = groupType();
    (void)handle.release(); // never closed: GObject types cannot be unregistered
    return true;
}

bool GMimeLibrary::isMailbox(InternetAddress *address) const
{
    return address && G_TYPE_FROM_INSTANCE(address) == m_mailboxType;
}

bool GMimeLibrary::isGroup(InternetAddress *address) const
{
    return address && G_TYPE_FROM_INSTANCE(address) == m_groupType;
}

} // namespace tandemlark
