// Masking of URLs and headers before they reach a log line.
#include "log_mask.h"

#include <strings.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

// Query members whose values identify a call or a device and hold nothing
// a reader of the log could use against it.
constexpr const char *kPublicNames[] = {"a", "v", "t", "et", "devId", "gwId", "uuid", "lang"};

// The match is exact, case included: "devId" keeps its value while "DevId" is masked.
bool public_name(const std::string &name) {
    for (const char *p : kPublicNames)
        if (name == p) return true;
    return false;
}

// Header names (without regard to case) and name parts that carry credentials.
constexpr const char *kSecretHeaders[] = {"authorization", "proxy-authorization", "cookie", "set-cookie"};
// Matched anywhere in the name, so a short part such as "key" also masks harmless headers that
// happen to contain it.
constexpr const char *kSecretParts[] = {"token", "signature", "secret", "password", "key", "sas", "credential"};

bool contains_nocase(const char *hay, const char *needle) {
    const size_t n = std::strlen(needle);
    // strncasecmp stops at the NUL of hay, so a needle longer than what is left cannot read past
    // the end.
    for (const char *p = hay; *p; ++p)
        if (strncasecmp(p, needle, n) == 0) return true;
    return false;
}

// "user:password@" after the scheme goes as "***@".
std::string mask_user_info(const std::string &url, size_t &from) {
    const size_t scheme = url.find("://");
    from = scheme == std::string::npos ? 0 : scheme + 3;
    // The authority ends at the first '/', '?' or '#'. An '@' behind that point belongs to the
    // path or query and is no user information.
    const size_t end = url.find_first_of("/?#", from);
    const size_t at = url.find('@', from);
    if (at == std::string::npos || (end != std::string::npos && at > end)) return url.substr(0, from);
    const std::string head = url.substr(0, from) + "***";
    from = at;
    return head;
}

}  // namespace

std::string log_masked_url(const char *url) {
    if (url == nullptr) return "(null)";
    const std::string u(url);
    size_t at = 0;
    std::string out = mask_user_info(u, at);
    const size_t q = u.find('?', at);
    out.append(u, at, q == std::string::npos ? std::string::npos : q + 1 - at);
    if (q == std::string::npos) return out;
    const size_t frag = u.find('#', q);
    const std::string query = u.substr(q + 1, frag == std::string::npos ? std::string::npos : frag - q - 1);
    size_t i = 0;
    // The bound includes query.size() so that an empty member after a final '&' still takes its
    // turn and ends the loop through the break.
    while (i <= query.size()) {
        const size_t amp = query.find('&', i);
        const std::string member = query.substr(i, amp == std::string::npos ? std::string::npos : amp - i);
        const size_t eq = member.find('=');
        if (eq == std::string::npos) {
            out += member;
        } else {
            const std::string name = member.substr(0, eq);
            // Only the first '=' separates name and value; further ones belong to the value and
            // are masked or kept with it.
            out += name + "=" + (public_name(name) ? member.substr(eq + 1) : std::string("***"));
        }
        if (amp == std::string::npos) break;
        out += '&';
        i = amp + 1;
    }
    if (frag != std::string::npos) out += "#***";
    return out;
}

namespace {

// Cuts to size - 1 characters and always terminates: "abcdef" with size 4 gives "abc". A null out
// or a size of 0 is returned untouched.
const char *copy_cut(const std::string &m, char *out, size_t size) {
    if (out == nullptr || size == 0) return out;
    const size_t n = m.size() < size - 1 ? m.size() : size - 1;
    std::memcpy(out, m.data(), n);
    out[n] = '\0';
    return out;
}

// One line of a header block: the request line's URL, or a header's value.
std::string masked_line(const std::string &line, bool first) {
    if (first) {
        // The URL lies between the first and the last space. In "GET /p?k=1 HTTP/1.1" these are at
        // 3 and 10, so "/p?k=1" is masked and the result is "GET /p?k=*** HTTP/1.1".
        const size_t a = line.find(' '), b = line.rfind(' ');
        if (a == std::string::npos || b <= a) return line;
        return line.substr(0, a + 1) + log_masked_url(line.substr(a + 1, b - a - 1).c_str()) + line.substr(b);
    }
    const size_t colon = line.find(':');
    if (colon == std::string::npos) return line;
    const std::string name = line.substr(0, colon);
    size_t v = colon + 1;
    while (v < line.size() && line[v] == ' ') ++v;
    const std::string value = line.substr(v);
    // The returned pointer may point into value, which is still alive while the sum copies it.
    return line.substr(0, v) + log_mask_header(name.c_str(), value.c_str());
}

}  // namespace

std::string log_masked_headers(const char *block) {
    if (block == nullptr) return "(null)";
    const std::string b(block);
    std::string out;
    size_t i = 0;
    for (bool first = true; i < b.size(); first = false) {
        const size_t eol = b.find('\n', i);
        std::string line = b.substr(i, eol == std::string::npos ? std::string::npos : eol - i);
        // The '\r' is taken off before masking and put back afterwards, so a masked value does not
        // swallow it and the line endings stay as they were.
        const bool cr = !line.empty() && line.back() == '\r';
        if (cr) line.pop_back();
        out += masked_line(line, first);
        if (cr) out += '\r';
        if (eol == std::string::npos) break;
        out += '\n';
        i = eol + 1;
    }
    return out;
}

extern "C" const char *log_mask_url(const char *url, char *out, size_t size) {
    return copy_cut(log_masked_url(url), out, size);
}

extern "C" const char *log_mask_headers(const char *block, char *out, size_t size) {
    return copy_cut(log_masked_headers(block), out, size);
}

// Returns a literal or the caller's own value pointer, never a copy, so the result lives no longer
// than value does. Without a name the header cannot be classified and is masked.
extern "C" const char *log_mask_header(const char *name, const char *value) {
    if (name == nullptr) return "***";
    for (const char *h : kSecretHeaders)
        if (strcasecmp(name, h) == 0) return "***";
    for (const char *p : kSecretParts)
        if (contains_nocase(name, p)) return "***";
    return value != nullptr ? value : "";
}

std::string log_text(const char *text) {
    if (text == nullptr) return "(null)";
    std::string out;
    for (const char *p = text; *p; ++p) {
        // Unsigned, so that bytes from 0x80 up, as in UTF-8 text, do not turn negative and pass
        // for control characters.
        const unsigned char c = static_cast<unsigned char>(*p);
        if (c < 0x20 || c == 0x7F || c == '\\') {
            // Backslash, 'x', two digits and the NUL: a line feed becomes the four characters
            // \x0A. Escaping '\' as \x5C keeps text that already contains "\x0A" distinct from an
            // escaped line feed.
            char esc[5];
            std::snprintf(esc, sizeof esc, "\\x%02X", c);
            out += esc;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}
