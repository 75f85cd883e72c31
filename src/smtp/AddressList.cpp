// GLib's headers use names ("signals") that Qt's headers define as macros: GMime comes first.
#include <gmime/gmime.h>

#include "AddressList.h"

#include <QHostAddress>

#include <memory>
#include <string_view>

namespace tandemlark {

namespace {

// RFC 5321, section 4.5.3.1: 64 octets of local part, 255 of domain, 256 of path with its
// angle brackets.
constexpr qsizetype maximumLocalPart = 64;
constexpr qsizetype maximumDomain = 255;
constexpr qsizetype maximumMailbox = 256 - 2;
constexpr qsizetype maximumLabel = 63; // RFC 1035, section 2.3.4

bool isAlpha(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

bool isLetDig(char c)
{
    return isAlpha(c) || isDigit(c);
}

// RFC 5322, section 3.2.3.
bool isAtext(char c)
{
    return isLetDig(c) || std::string_view("!#$%&'*+-/=?^_`{|}~").find(c) != std::string_view::npos;
}

// Dot-string = Atom *("." Atom)
bool isDotString(std::string_view text)
{
    bool atomStart = true;
    for (const char c : text) {
        if (c == '.') {
            if (atomStart)
                return false;
            atomStart = true;
        } else if (isAtext(c)) {
            atomStart = false;
        } else {
            return false;
        }
    }
    return !atomStart;
}

// Quoted-string = DQUOTE *QcontentSMTP DQUOTE, with qtextSMTP = %d32-33 / %d35-91 / %d93-126
// and quoted-pairSMTP = "\" %d32-126.
bool isQuotedString(std::string_view text)
{
    if (text.size() < 2 || text.front() != '"' || text.back() != '"')
        return false;
    for (size_t i = 1; i + 1 < text.size(); ++i) {
        const char c = text[i];
        if (c == '\\') {
            ++i;
            if (i + 1 >= text.size() || text[i] < 32 || text[i] > 126)
                return false;
        } else if (c < 32 || c > 126 || c == '"') {
            return false;
        }
    }
    return true;
}

// sub-domain = Let-dig [Ldh-str]; Domain = sub-domain *("." sub-domain)
bool isDomain(std::string_view text)
{
    if (text.empty() || qsizetype(text.size()) > maximumDomain)
        return false;
    size_t labelStart = 0;
    for (size_t i = 0; i <= text.size(); ++i) {
        if (i < text.size() && text[i] != '.') {
            if (!isLetDig(text[i]) && text[i] != '-')
                return false;
            continue;
        }
        const size_t length = i - labelStart;
        if (length == 0 || qsizetype(length) > maximumLabel || !isLetDig(text[labelStart])
            || !isLetDig(text[i - 1]))
            return false;
        labelStart = i + 1;
    }
    return true;
}

bool isIPv4(std::string_view text)
{
    int parts = 0;
    size_t i = 0;
    while (i <= text.size()) {
        size_t digits = 0;
        int value = 0;
        while (i < text.size() && isDigit(text[i]) && digits < 4) {
            value = value * 10 + (text[i] - '0');
            ++digits;
            ++i;
        }
        if (digits == 0 || digits > 3 || value > 255)
            return false;
        ++parts;
        if (i == text.size())
            break;
        if (text[i] != '.' || parts == 4)
            return false;
        ++i;
    }
    return parts == 4;
}

// address-literal = "[" ( IPv4-address-literal / IPv6-address-literal ) "]" (RFC 5321,
// section 4.1.3). General-address-literal is left out: IANA has registered no tag but "IPv6",
// and its dcontent would let "<" and ">" into the path.
bool isAddressLiteral(std::string_view text)
{
    if (text.size() < 3 || text.front() != '[' || text.back() != ']')
        return false;
    const std::string_view inner = text.substr(1, text.size() - 2);
    if (isIPv4(inner))
        return true;
    constexpr std::string_view tag = "IPv6:";
    if (inner.substr(0, tag.size()) != tag)
        return false;
    const std::string_view address = inner.substr(tag.size());
    for (const char c : address) {
        if (!isDigit(c) && !(c >= 'a' && c <= 'f') && !(c >= 'A' && c <= 'F') && c != ':'
            && c != '.')
            return false; // no zone, no space: what QHostAddress would take beyond the grammar
    }
    QHostAddress parsed;
    return parsed.setAddress(QString::fromLatin1(address.data(), qsizetype(address.size())))
        && parsed.protocol() == QAbstractSocket::IPv6Protocol;
}

// What a quick look at the value's structure says, independent of the parser. GMime reads
// leniently and says nothing of what it left out or mended: "a@x; b@y" gives a@x alone,
// "a@b@c" gives a@b, an open quote drops everything after it. Each "@" outside quotes,
// comments and domain literals belongs to one mailbox, so the count tells whether the
// parser's reading is the whole value.
struct Shape {
    bool wellFormed = true;
    qsizetype ats = 0;
};

Shape shapeOf(const QByteArray &value)
{
    Shape shape;
    const auto broken = [] { return Shape { false, 0 }; };
    int commentDepth = 0;
    bool inQuote = false;
    bool inLiteral = false;
    bool inAngle = false;
    bool inGroup = false;
    qsizetype atsInAngle = 0;
    for (qsizetype i = 0; i < value.size(); ++i) {
        const char c = value[i];
        if (c == '\0' || c == '\r' || c == '\n')
            return broken();
        if (commentDepth > 0) {
            if (c == '\\')
                ++i;
            else if (c == '(')
                ++commentDepth;
            else if (c == ')')
                --commentDepth;
            continue;
        }
        if (inQuote || inLiteral) {
            if (c == '\\')
                ++i;
            else if (inQuote && c == '"')
                inQuote = false;
            else if (inLiteral && c == ']')
                inLiteral = false;
            else if (inLiteral && c == '[')
                return broken();
            continue;
        }
        switch (c) {
        case '(':
            commentDepth = 1;
            break;
        case '"':
            inQuote = true;
            break;
        case '[':
            inLiteral = true;
            break;
        case '<':
            if (inAngle)
                return broken();
            inAngle = true;
            atsInAngle = 0;
            break;
        case '>':
            if (!inAngle)
                return broken();
            inAngle = false;
            shape.ats += atsInAngle;
            break;
        case '@':
            ++(inAngle ? atsInAngle : shape.ats);
            break;
        case ':':
            if (inAngle) {
                atsInAngle = 0; // the end of an obsolete source route (RFC 5322, section 4.4)
            } else {
                if (inGroup)
                    return broken();
                inGroup = true;
            }
            break;
        case ';':
            if (inAngle || !inGroup)
                return broken();
            inGroup = false;
            break;
        case ')':
        case ']':
            return broken();
        default:
            break;
        }
    }
    if (commentDepth > 0 || inQuote || inLiteral || inAngle)
        return broken();
    return shape; // a group left open at the end loses nothing
}

void initialiseGMimeOnce()
{
    // Process-wide tables that every parse uses; they stay for the life of the process. A
    // function-local static runs its initialiser once, also with several threads.
    static const bool initialised = [] {
        g_mime_init();
        return true;
    }();
    (void)initialised;
}

struct GObjectUnref {
    void operator()(gpointer object) const { g_object_unref(object); }
};
using AddressListPointer = std::unique_ptr<InternetAddressList, GObjectUnref>;

struct ParsedMailbox {
    QByteArray address; // as written, 8-bit text decoded to UTF-8
    QByteArray idnAddress; // with an internationalised domain in its ASCII form
};

void collectMailboxes(InternetAddressList *list, QList<ParsedMailbox> &into, int depth = 0)
{
    const int count = internet_address_list_length(list);
    for (int i = 0; i < count; ++i) {
        InternetAddress *address = internet_address_list_get_address(list, i);
        if (INTERNET_ADDRESS_IS_MAILBOX(address)) {
            InternetAddressMailbox *mailbox = INTERNET_ADDRESS_MAILBOX(address);
            into.push_back({ QByteArray(internet_address_mailbox_get_addr(mailbox)),
                QByteArray(internet_address_mailbox_get_idn_addr(mailbox)) });
        } else if (INTERNET_ADDRESS_IS_GROUP(address) && depth == 0) {
            // RFC 5322 has no group within a group; shapeOf() refuses one.
            collectMailboxes(
                internet_address_group_get_members(INTERNET_ADDRESS_GROUP(address)), into, 1);
        }
    }
}

} // namespace

bool isMailbox(const QByteArray &address)
{
    if (address.isEmpty() || address.size() > maximumMailbox)
        return false;
    const std::string_view text(address.constData(), size_t(address.size()));
    size_t at = 0;
    if (text.front() == '"') {
        size_t i = 1;
        while (i < text.size() && text[i] != '"')
            i += text[i] == '\\' ? 2 : 1;
        at = i + 1;
        if (at >= text.size() || text[at] != '@' || !isQuotedString(text.substr(0, at)))
            return false;
    } else {
        at = text.find('@');
        if (at == std::string_view::npos || !isDotString(text.substr(0, at)))
            return false;
    }
    if (qsizetype(at) > maximumLocalPart)
        return false;
    const std::string_view domain = text.substr(at + 1);
    return isDomain(domain) || isAddressLiteral(domain);
}

EnvelopeAddresses parseAddressList(const QByteArray &value)
{
    const Shape shape = shapeOf(value);
    if (!shape.wellFormed)
        return { {}, {}, true };
    if (value.trimmed().isEmpty())
        return {};
    initialiseGMimeOnce();
    // The default options: RFC 2047 names and 8-bit text in the fallback charsets; what that
    // lenient reading mends is caught by the shape above.
    const AddressListPointer list(internet_address_list_parse(nullptr, value.constData()));
    QList<ParsedMailbox> mailboxes;
    if (list)
        collectMailboxes(list.get(), mailboxes);
    qsizetype withAt = 0;
    for (const ParsedMailbox &mailbox : mailboxes)
        withAt += mailbox.address.contains('@') ? 1 : 0;
    if (withAt != shape.ats)
        return { {}, {}, true };

    EnvelopeAddresses result;
    for (const ParsedMailbox &mailbox : mailboxes) {
        if (isMailbox(mailbox.idnAddress))
            result.paths.push_back(mailbox.idnAddress);
        else
            result.unusable.push_back(mailbox.address);
    }
    return result;
}

} // namespace tandemlark
