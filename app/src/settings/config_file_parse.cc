// The INI reader: a pure line parser, and the file read around it.
#include "config_file_parse.h"

#include "app_log.h"
#include "board/board.h"

#include <cassert>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

namespace {

// Looks up one key in one section of INI text and copies its value into the caller's buffer.
// ConfigGetValue reads a file into memory and hands it to ConfigParseValue, which takes lines from
// next_line, waits for the section header and then lets key_line judge each line. The lines and
// values are views into the text, so that text must outlive the scan. The l_trim, r_trim and
// a_trim functions offer the same trimming to C callers.
bool is_space(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

std::string_view trim_left(std::string_view s) {
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    return s;
}

std::string_view trim_right(std::string_view s) {
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    return s;
}

// The next line of the text without its line end; false at the end.
bool next_line(std::string_view &rest, std::string_view &line) {
    if (rest.empty()) return false;
    size_t nl = rest.find('\n');
    line = rest.substr(0, nl);
    // Without a line feed the rest is the last line, so everything is consumed; otherwise the line
    // feed goes too, or the next call would find an empty line.
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return true;
}

enum class KeyLine { kOther, kMatch, kEnd };

// One line inside the section.
KeyLine key_line(std::string_view line, std::string_view key, std::string_view &value) {
    // The caller passes a non-empty line without leading white space; front() relies on that.
    if (line.front() == '#') return KeyLine::kOther;
    if (line.front() == '[') return KeyLine::kEnd;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) return KeyLine::kOther;
    // The name ends at the first of these characters, so "volume = 5" gives "volume" without its
    // blank.
    std::string_view name = line.substr(0, line.find_first_of("=|^ \t"));
    // A longer name is not cut down to the limit: it names another key.
    if (name.size() > CONFIG_KEY_MAX || name != key) return KeyLine::kOther;
    std::string_view raw = line.substr(eq + 1);
    std::string_view trimmed = trim_right(trim_left(raw));
    value = trimmed.empty() ? raw : trimmed;
    return KeyLine::kMatch;
}

}  // namespace

extern "C" int ConfigParseValue(const char *text, size_t len, const char *section, const char *key, char *value,
                                size_t capacity) {
    if (!text || !section || !key || !value || capacity == 0) return -1;
    const std::string header = std::string("[") + section + "]";
    std::string_view rest(text, len), line;
    bool inside = false;
    int line_no = 0;
    while (next_line(rest, line)) {
        ++line_no;
        // The length is measured before trimming, so leading white space counts towards the limit.
        if (line.size() > CONFIG_LINE_MAX) {
            // Its tail is not read as a line of its own.
            APP_ERR("line %d over %d characters skipped", line_no, CONFIG_LINE_MAX);
            continue;
        }
        line = trim_left(line);
        if (line.empty()) continue;
        if (!inside) {
            // Only the start is compared, so text after the closing bracket does not matter.
            inside = line.substr(0, header.size()) == header;
            continue;
        }
        std::string_view v;
        KeyLine k = key_line(line, key, v);
        // The next section header ends the search, even if the wanted section appears again
        // further down.
        if (k == KeyLine::kEnd) return -1;
        if (k != KeyLine::kMatch) continue;
        // One byte is kept for the terminator: 8 characters need a capacity of 9. On failure the
        // caller's buffer stays untouched.
        if (v.size() >= capacity) {
            APP_ERR("value of %s in [%s] has %zu characters, room for %zu", key, section, v.size(), capacity - 1);
            return -1;
        }
        std::memcpy(value, v.data(), v.size());
        value[v.size()] = '\0';
        return 0;
    }
    return -1;
}

extern "C" int ConfigGetValue(const char *file, const char *section, const char *key, char *value,
                              size_t capacity) {
    FILE *f = board_fopen(file, "r");
    if (!f) {
        printf("openfile [%s] error [%s]\n", file, strerror(errno));
        return -1;
    }
    std::string text;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    std::fclose(f);
    return ConfigParseValue(text.data(), text.size(), section, key, value, capacity);
}

extern "C" char *l_trim(char *out, const char *in) {
    assert(out && in && out != in);
    std::string_view s = trim_left(in);
    std::memmove(out, s.data(), s.size());
    out[s.size()] = '\0';
    return out;
}

extern "C" char *r_trim(char *out, const char *in) {
    assert(out && in && out != in);
    std::string_view s = trim_right(in);
    std::memmove(out, s.data(), s.size());
    out[s.size()] = '\0';
    return out;
}

extern "C" char *a_trim(char *out, const char *in) {
    assert(out && in && out != in);
    // Text of white space only becomes an empty string here, unlike in key_line.
    std::string_view s = trim_right(trim_left(in));
    std::memmove(out, s.data(), s.size());
    out[s.size()] = '\0';
    return out;
}
