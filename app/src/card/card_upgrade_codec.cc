// The card upgrade's descriptor and the flash partition table, as text.
#include "app_card_upgrade.h"

#include "config_file_parse.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace {

// Turns the upgrade descriptor into a bit mask of selected images and back, and looks up a flash
// partition's size in a table given as text. Parsing and formatting walk the same image table, so
// bit i of the mask means entry i in both directions. Nothing is kept between calls; results go to
// the caller's buffers.
const CardUpgradeImage kImages[CARD_UPGRADE_IMAGE_COUNT] = {
    {"FILE0", "DSTN517_APP.bin", "app", "/dev/mtd3"},
    {"FILE1", "DSTN517_rootfs.bin", "rootfs", "/dev/mtd2"},
    {"FILE2", "DSTN517_Kernel.bin", "kernel", "/dev/mtd1"},
    {"FILE3", "DSTN517_Uboot.bin", "uboot", "/dev/mtd0"},
    {"FILE4", "DSTN517_DeviceInfo.bin", "deviceinfo", "/dev/mtd4"},
};

const char kSection[] = "upgrade";

// The next line of the text without its line end; false at the end.
bool next_line(std::string_view &rest, std::string_view &line) {
    // Only a used-up text ends the walk: a blank line is returned as an empty line, and a last
    // line without '\n' is still delivered.
    if (rest.empty()) return false;
    size_t nl = rest.find('\n');
    line = rest.substr(0, nl);
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    return true;
}

bool hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

extern "C" const CardUpgradeImage *CardUpgradeImageAt(int i) {
    return (i >= 0 && i < CARD_UPGRADE_IMAGE_COUNT) ? &kImages[i] : nullptr;
}

// The chip is checked before the image flags, so a missing or different CHIP leaves the mask at 0.
// A missing image key counts as not selected. With FILE0=1 and FILE2=1 the mask is 1 | 4 = 5.
extern "C" int CardUpgradeParse(const char *text, size_t len, uint32_t *selected) {
    if (selected) *selected = 0;
    if (!text || !selected) return CARD_UPGRADE_NO_CHIP;
    char value[CONFIG_LINE_MAX + 1];
    if (ConfigParseValue(text, len, kSection, "CHIP", value, sizeof value) != 0) return CARD_UPGRADE_NO_CHIP;
    if (std::strcmp(value, CARD_UPGRADE_CHIP) != 0) return CARD_UPGRADE_CHIP_MISMATCH;
    for (int i = 0; i < CARD_UPGRADE_IMAGE_COUNT; ++i)
        if (ConfigParseValue(text, len, kSection, kImages[i].key, value, sizeof value) == 0 && value[0] == '1')
            *selected |= 1u << i;
    return *selected ? CARD_UPGRADE_OK : CARD_UPGRADE_NONE_SELECTED;
}

extern "C" int CardUpgradeFormat(uint32_t selected, const char *chip, char *out, size_t size) {
    if (!chip || !out || size == 0) return -1;
    std::string text = std::string("[") + kSection + "]\nCHIP=" + chip + "\n";
    for (int i = 0; i < CARD_UPGRADE_IMAGE_COUNT; ++i)
        text += std::string(kImages[i].key) + "=" + ((selected >> i) & 1u ? "1" : "0") + "\n";
    // The terminating null needs room too. A text that does not fit is refused whole, with out
    // untouched; the returned length leaves the null out.
    if (text.size() >= size) return -1;
    std::memcpy(out, text.c_str(), text.size() + 1);
    return static_cast<int>(text.size());
}

extern "C" int CardUpgradePartitionSize(const char *text, size_t len, const char *partition, uint64_t *size) {
    if (!text || !partition || !size) return -1;
    std::string_view name(partition);
    if (name.rfind("/dev/", 0) == 0) name.remove_prefix(5);
    if (name.empty()) return -1;
    std::string_view rest(text, len), line;
    // The colon must follow the name directly, so "mtd1" does not match the line of "mtd10".
    while (next_line(rest, line)) {
        // "mtdN: SSSSSSSS EEEEEEEE "name"": the size is hexadecimal.
        if (line.size() <= name.size() || line.substr(0, name.size()) != name || line[name.size()] != ':') continue;
        std::string_view f = line.substr(name.size() + 1);
        while (!f.empty() && (f.front() == ' ' || f.front() == '\t')) f.remove_prefix(1);
        size_t n = 0;
        while (n < f.size() && hex_digit(f[n])) ++n;
        // Sixteen hex digits are the most that 64 bits hold. A malformed size on the matching line
        // ends the search with -1; "00010000" gives 65536.
        if (n == 0 || n > 16 || (n < f.size() && f[n] != ' ' && f[n] != '\t' && f[n] != '\r')) return -1;
        *size = std::strtoull(std::string(f.substr(0, n)).c_str(), nullptr, 16);
        return 0;
    }
    return -1;
}
