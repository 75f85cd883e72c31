// SPDX-License-Identifier: GPL-3.0-or-later
// GLib's headers use names ("signals") that Qt's headers define as macros: GMime comes first.
#include "GMimeLibrary.h"

#include "AddressList.h"

#include <QHostAddress>

#include <algorithm>
#include <memory>
#include <string_view>
#include <utility>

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

// The value's tokens as RFC 5322 reads an address list (section 3.4), comments and white
// space dropped: the shape within which the parser's reading leaves nothing to guess.
enum class Token { Atom, Quoted, Literal, Dot, At, Comma, Colon, Semicolon, Open, Close };

// 8-bit text stands in atoms, as in display names written without encoding.
bool isAtomByte(char c)
{
    return isAtext(c) || static_cast<unsigned char>(c) >= 0x80;
}

bool tokenize(const QByteArray &value, QList<Token> &tokens)
{
    const qsizetype size = value.size();
    // The end of a quoted string, comment or literal that starts at 'at'; -1 if it never ends.
    const auto closing = [&](qsizetype at, char close) -> qsizetype {
        int depth = 0;
        for (qsizetype i = at; i < size; ++i) {
            const char c = value[i];
            if (c == '\\')
                ++i;
            else if (close == ')' && c == '(')
                ++depth;
            else if (c == close && (close != ')' || --depth == 0) && i > at)
                return i;
        }
        return -1;
    };
    for (qsizetype i = 0; i < size; ++i) {
        const char c = value[i];
        qsizetype end = i;
        switch (c) {
        case ' ':
        case '\t':
            continue;
        case '(':
        case '"':
        case '[':
            end = closing(i, c == '(' ? ')' : c == '"' ? '"' : ']');
            if (end < 0)
                return false;
            if (c != '(')
                tokens.push_back(c == '"' ? Token::Quoted : Token::Literal);
            i = end;
            continue;
        case '.':
            tokens.push_back(Token::Dot);
            continue;
        case '@':
            tokens.push_back(Token::At);
            continue;
        case ',':
            tokens.push_back(Token::Comma);
            continue;
        case ':':
            tokens.push_back(Token::Colon);
            continue;
        case ';':
            tokens.push_back(Token::Semicolon);
            continue;
        case '<':
            tokens.push_back(Token::Open);
            continue;
        case '>':
            tokens.push_back(Token::Close);
            continue;
        default:
            break;
        }
        if (!isAtomByte(c))
            return false;
        while (end + 1 < size && isAtomByte(value[end + 1]))
            ++end;
        tokens.push_back(Token::Atom);
        i = end;
    }
    return true;
}

// address-list = [element] *("," [element]), the empty elements of the obsolete syntax
// (section 4.4) allowed; an element is a group, a mailbox, or a word where a mailbox belongs
// (that one is reported as unusable). Text after an address that is neither the next address
// after a comma nor a comment makes the whole value unreadable: "r@y.test:extra",
// "<a@x.test> SIZE=1", "a@x.test b@y.test".
class ListShape {
public:
    explicit ListShape(const QList<Token> &tokens)
        : m_tokens(tokens)
    {
    }

    bool wellFormed()
    {
        m_at = 0;
        return list(false) && m_at == m_tokens.size();
    }

private:
    bool isAt(qsizetype at, Token token) const
    {
        return at < m_tokens.size() && m_tokens[at] == token;
    }

    bool list(bool inGroup)
    {
        while (m_at < m_tokens.size()) {
            if (isAt(m_at, Token::Comma)) {
                ++m_at;
                continue;
            }
            if (inGroup && isAt(m_at, Token::Semicolon))
                return true;
            if (!element(inGroup))
                return false;
            if (m_at < m_tokens.size() && !isAt(m_at, Token::Comma)
                && !(inGroup && isAt(m_at, Token::Semicolon)))
                return false;
        }
        return true;
    }

    bool element(bool inGroup)
    {
        qsizetype stop = m_at;
        while (stop < m_tokens.size() && m_tokens[stop] != Token::Comma
            && m_tokens[stop] != Token::Semicolon && m_tokens[stop] != Token::Colon
            && m_tokens[stop] != Token::Open)
            ++stop;
        const qsizetype start = std::exchange(m_at, stop);
        if (isAt(stop, Token::Open)) {
            ++m_at;
            return phrase(start, stop, true) && angleAddress();
        }
        if (isAt(stop, Token::Colon)) {
            // group = display-name ":" [group-list] ";"; one left open at the end loses nothing.
            if (inGroup || !phrase(start, stop, false))
                return false;
            ++m_at;
            if (!list(true))
                return false;
            if (isAt(m_at, Token::Semicolon))
                ++m_at;
            return true;
        }
        const bool hasAt = std::find(m_tokens.begin() + start, m_tokens.begin() + stop, Token::At)
            != m_tokens.begin() + stop;
        return hasAt ? addressSpec(start, stop) : phrase(start, stop, false);
    }

    // After "<": [obs-route] addr-spec ">".
    bool angleAddress()
    {
        if (isAt(m_at, Token::At)) {
            // obs-route = obs-domain-list ":", the list "@" domain *("," ["@" domain]).
            while (!isAt(m_at, Token::Colon)) {
                if (isAt(m_at, Token::Comma)) {
                    ++m_at;
                    continue;
                }
                if (!isAt(m_at, Token::At))
                    return false;
                const qsizetype start = ++m_at;
                while (m_at < m_tokens.size() && !isAt(m_at, Token::Comma)
                    && !isAt(m_at, Token::Colon))
                    ++m_at;
                if (!domain(start, m_at))
                    return false;
            }
            ++m_at;
        }
        const qsizetype start = m_at;
        while (m_at < m_tokens.size() && !isAt(m_at, Token::Close))
            ++m_at;
        if (!isAt(m_at, Token::Close) || !addressSpec(start, m_at))
            return false;
        ++m_at;
        return true;
    }

    // addr-spec = local-part "@" domain: words joined by dots, then atoms joined by dots or
    // one domain literal. Dots out of place are the mailbox check's business; two words with
    // nothing between them are not one address.
    bool addressSpec(qsizetype start, qsizetype end) const
    {
        const qsizetype at = std::find(m_tokens.begin() + start, m_tokens.begin() + end, Token::At)
            - m_tokens.begin();
        return at < end && dotted(start, at, true) && domain(at + 1, end);
    }

    bool domain(qsizetype start, qsizetype end) const
    {
        if (end == start + 1 && m_tokens[start] == Token::Literal)
            return true;
        return dotted(start, end, false);
    }

    bool dotted(qsizetype start, qsizetype end, bool quotedWords) const
    {
        bool words = false;
        bool afterWord = false;
        for (qsizetype i = start; i < end; ++i) {
            const Token token = m_tokens[i];
            if (token == Token::Dot) {
                afterWord = false;
                continue;
            }
            if (afterWord || !(token == Token::Atom || (quotedWords && token == Token::Quoted)))
                return false;
            afterWord = words = true;
        }
        return words;
    }

    // phrase = 1*(word / "."), as the obsolete syntax has it.
    bool phrase(qsizetype start, qsizetype end, bool mayBeEmpty) const
    {
        if (start == end)
            return mayBeEmpty;
        return std::all_of(m_tokens.begin() + start, m_tokens.begin() + end, [](Token token) {
            return token == Token::Atom || token == Token::Quoted || token == Token::Dot;
        });
    }

    const QList<Token> &m_tokens;
    qsizetype m_at = 0;
};

bool leavesNothingToGuess(const QByteArray &value)
{
    QList<Token> tokens;
    return tokenize(value, tokens) && ListShape(tokens).wellFormed();
}

// One address of plain atoms and nothing else, as most From and To values are
// ("ann@example.org"): GMime would give back the value itself, an ASCII domain as written, at a
// cost above that of reading the rest of the file. Encoded words ("=?") are left to GMime.
bool isBareDotAtomMailbox(const QByteArray &value)
{
    const qsizetype at = value.indexOf('@');
    if (at <= 0 || value.contains("=?"))
        return false;
    const std::string_view text(value.constData(), size_t(value.size()));
    return isDotString(text.substr(0, size_t(at))) && isDotString(text.substr(size_t(at) + 1))
        && isMailbox(value);
}

// Releases a parsed list through the loaded library's g_object_unref().
class AddressListPointer {
public:
    AddressListPointer(const GMimeLibrary &gmime, InternetAddressList *list)
        : m_gmime(gmime)
        , m_list(list)
    {
    }
    ~AddressListPointer()
    {
        if (m_list)
            m_gmime.objectUnref(m_list);
    }
    AddressListPointer(const AddressListPointer &) = delete;
    AddressListPointer &operator=(const AddressListPointer &) = delete;
    InternetAddressList *get() const { return m_list; }
    explicit operator bool() const { return m_list != nullptr; }

private:
    const GMimeLibrary &m_gmime;
    InternetAddressList *const m_list;
};

struct ParsedMailbox {
    QByteArray address; // as written, 8-bit text decoded to UTF-8
    QByteArray idnAddress; // with an internationalised domain in its ASCII form
};

void collectMailboxes(
    const GMimeLibrary &gmime, InternetAddressList *list, QList<ParsedMailbox> &into, int depth = 0)
{
    const int count = gmime.listLength(list);
    for (int i = 0; i < count; ++i) {
        InternetAddress *address = gmime.listAddress(list, i);
        if (gmime.isMailbox(address)) {
            auto *mailbox = reinterpret_cast<InternetAddressMailbox *>(address);
            into.push_back({ QByteArray(gmime.mailboxAddress(mailbox)),
                QByteArray(gmime.mailboxIdnAddress(mailbox)) });
        } else if (gmime.isGroup(address) && depth == 0) {
            // RFC 5322 has no group within a group; shapeOf() refuses one.
            collectMailboxes(gmime,
                gmime.groupMembers(reinterpret_cast<InternetAddressGroup *>(address)), into, 1);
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
    if (!shape.wellFormed || !leavesNothingToGuess(value))
        return { {}, {}, true, {} };
    if (value.trimmed().isEmpty())
        return {};
    if (isBareDotAtomMailbox(value))
        return { { value }, {}, false, {} };
    // Loaded on the first value that needs it. Without it nothing of the value can be read:
    // neither taken nor dropped, the value is unreadable, and the reason says why.
    const GMimeLibrary &gmime = GMimeLibrary::inUse();
    if (!gmime.isLoaded())
        return { {}, {}, true, gmime.whyNotLoaded() };
    // The default options: RFC 2047 names and 8-bit text in the fallback charsets; what that
    // lenient reading mends is caught by the shape above.
    const AddressListPointer list(gmime, gmime.listParse(nullptr, value.constData()));
    QList<ParsedMailbox> mailboxes;
    if (list)
        collectMailboxes(gmime, list.get(), mailboxes);
    qsizetype withAt = 0;
    for (const ParsedMailbox &mailbox : mailboxes)
        withAt += mailbox.address.contains('@') ? 1 : 0;
    if (withAt != shape.ats)
        return { {}, {}, true, {} };

    EnvelopeAddresses result;
    for (const ParsedMailbox &mailbox : mailboxes) {
        if (isMailbox(mailbox.idnAddress))
            result.paths.push_back(mailbox.idnAddress);
        else
            result.unusable.push_back(mailbox.address);
    }
    return result;
}

void useAddressParserLibraryForTests(const char *soname)
{
    GMimeLibrary::useForTests(soname);
}

} // namespace tandemlark
