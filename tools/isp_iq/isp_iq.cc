// isp_iq: checks an IQ API bin or a calibration bin, and applies one (or
// sets or gets one ISP API id) on a host board of its own, for people who
// tune a station or prepare its factory files.
//
//   isp_iq check FILE [--cali]
//   isp_iq load FILE [--key K] [--chn C] [--cali ITEM] [--isp-version MAJOR.MINOR]
//   isp_iq get ID [--chn C] [--isp-version MAJOR.MINOR]
//   isp_iq set ID HEX [--chn C]
//
// check prints the head, every record (bin) and the sums; its status is 1
// when the file would be refused. load applies the file and lists the ISP
// API blocks that reached the board. get prints an id's block in hex; set
// sends HEX bytes to an id. Status 0 on success, 1 on a refusal, 2 on a
// usage error.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "board/board.h"
#include "board/board_host.h"
#include "board/board_simdev.h"
#include "isp_api.h"
#include "isp_api_iq.h"
#include "isp_iq_bin.h"

namespace {

// Turns one command line into either a pure file check or a call into the ISP API against a
// temporary simulated board. parse fills Options, and main then sends check to check_bin or
// check_cali, which work on the bytes alone. The other commands go through on_board, which relies
// on main having laid out, selected and reset the board first. The handlers return the process
// status instead of exiting, so main can still take the board down. The board's own call counters,
// not the tool, supply the list of blocks printed after a load or set.
struct Options {
    std::string cmd, arg, hex;
    uint32_t key = 0, chn = 0, item = 0;
    bool cali = false, version = false;
    uint32_t major = 0, minor = 0;
};

int usage() {
    std::fprintf(stderr,
                 "usage: isp_iq check FILE [--cali]\n"
                 "       isp_iq load FILE [--key K] [--chn C] [--cali ITEM] [--isp-version MAJOR.MINOR]\n"
                 "       isp_iq get ID [--chn C] [--isp-version MAJOR.MINOR]\n"
                 "       isp_iq set ID HEX [--chn C]\n");
    return 2;
}

// Base 0 lets the prefix choose the radix: 4096, 0x1000 and 010000 all give 4096. The whole string
// must be consumed, and out is written only on success.
bool number(const char *s, uint32_t &out) {
    char *end = nullptr;
    // strtoul sets errno on overflow but never clears it, so a stale value would refuse a good
    // number.
    errno = 0;
    const unsigned long v = std::strtoul(s, &end, 0);
    if (end == s || *end != '\0' || errno != 0 || v > 0xFFFFFFFFul) return false;
    out = static_cast<uint32_t>(v);
    return true;
}

bool parse(int argc, char **argv, Options &o) {
    if (argc < 3) return false;
    o.cmd = argv[1];
    o.arg = argv[2];
    int i = 3;
    if (o.cmd == "set") {
        if (argc < 4) return false;
        o.hex = argv[3];
        i = 4;
    } else if (o.cmd != "check" && o.cmd != "load" && o.cmd != "get") {
        return false;
    }
    for (; i < argc; ++i) {
        const std::string a = argv[i];
        const bool has = i + 1 < argc;
        // For check, --cali is a bare flag. This test must come before the next one, which would
        // take the following argument as an item number.
        if (a == "--cali" && o.cmd == "check") {
            o.cali = true;
        } else if (a == "--cali" && has) {
            o.cali = true;
            if (!number(argv[++i], o.item)) return false;
        } else if (a == "--key" && has) {
            if (!number(argv[++i], o.key)) return false;
        } else if (a == "--chn" && has) {
            if (!number(argv[++i], o.chn)) return false;
        } else if (a == "--isp-version" && has) {
            const std::string v = argv[++i];
            const size_t dot = v.find('.');
            // Splits at the first dot, so 1.2 gives major 1 and minor 2, while 1.2.3 is refused
            // because "2.3" is not a number.
            if (dot == std::string::npos || !number(v.substr(0, dot).c_str(), o.major) ||
                !number(v.substr(dot + 1).c_str(), o.minor))
                return false;
            o.version = true;
        } else {
            return false;
        }
    }
    return true;
}

bool read_host_file(const std::string &path, std::vector<uint8_t> &out) {
    std::ifstream f(path, std::ios::binary);
    if (!f) return false;
    out.assign(std::istreambuf_iterator<char>(f), {});
    return f.good() || f.eof();
}

int check_bin(const std::vector<uint8_t> &b) {
    const uint32_t len = static_cast<uint32_t>(b.size());
    IspBinHead h;
    if (IspBin_ReadHead(b.data(), len, &h) != 0) {
        if (len < ISP_BIN_HEAD_SIZE)
            std::printf("head: %u bytes, shorter than the %u-byte head\n", len, ISP_BIN_HEAD_SIZE);
        else
            std::printf("head: data size %u is above the %u bytes after the head\n", h.u32DataSize,
                        len - ISP_BIN_HEAD_SIZE);
        return 1;
    }
    // The sum covers just the data size the head declares: the head itself and any bytes after the
    // data stay out of it.
    const uint32_t sum = MI_ISP_ByteSum(b.data() + ISP_BIN_HEAD_SIZE, h.u32DataSize);
    std::printf("head: version %u.%u, data size %u, checksum 0x%08X (computed 0x%08X), checksum version %u, "
                "magic key 0x%08X\n",
                h.u32Version >> 16, h.u32Version & 0xFFFF, h.u32DataSize, h.u32Checksum, sum, h.u32ChecksumVersion,
                h.u32MagicKey);
    int rc = 0;
    const uint8_t *recs = b.data() + ISP_BIN_HEAD_SIZE;
    uint32_t off = 0;
    IspBinRecord r;
    for (uint32_t n = 0;; ++n) {
        // The call below moves off forward, so the record's own start is kept for the messages.
        const uint32_t at = off;
        const int32_t got = IspBin_NextRecord(recs, h.u32DataSize, &off, &r);
        if (got == 0) break;
        if (got < 0) {
            std::printf("record %u at %u: runs past the data\n", n, at);
            rc = 1;
            // Without a valid size there is no next offset, so the walk ends here. The other
            // record faults only set rc and go on, so one run reports them all.
            break;
        }
        // Not a failure: a bin whose records all carry another key still passes if its sum holds.
        if (r.u32Key != h.u32MagicKey) {
            std::printf("record %u at %u: key 0x%08X, size %u: another key, skipped\n", n, at, r.u32Key, r.u32Size);
            continue;
        }
        if (IspBin_ReadParts(r.pData, r.u32Size, &r) != 0) {
            std::printf("record %u at %u: group %u, size %u: parts do not fit\n", n, at, r.u32Group, r.u32Size);
            rc = 1;
            continue;
        }
        // A need of 0 means the record is skipped without harm. With a need of 20, a part 0 of 12
        // bytes fails the bin and one of 24 bytes applies.
        const uint32_t need = IspBin_ApplySize(r.u32Group, r.u16ApiId);
        const char *verdict = need == 0                                      ? "no apply row, skipped"
                              : r.u16Parts == 0 || r.au32PartLen[0] < need ? "part 0 too short"
                                                                           : "applies";
        // Repeats the condition behind the "part 0 too short" verdict; change both together or the
        // text and the status will disagree.
        if (need && (r.u16Parts == 0 || r.au32PartLen[0] < need)) rc = 1;
        std::printf("record %u at %u: group %u, API 0x%04X, %u part(s), part 0 %u bytes, API size %u: %s\n", n, at,
                    r.u32Group, r.u16ApiId, r.u16Parts, r.u16Parts ? r.au32PartLen[0] : 0u, need, verdict);
    }
    if (h.u32ChecksumVersion == 0) {
        std::printf("sum: not checked (checksum version 0)\n");
    } else if (sum != h.u32Checksum) {
        std::printf("sum: BAD\n");
        rc = 1;
    } else {
        std::printf("sum: ok\n");
    }
    std::printf("%s\n", rc == 0 ? "bin ok" : "bin refused");
    return rc;
}

int check_cali(const std::vector<uint8_t> &b) {
    const uint32_t len = static_cast<uint32_t>(b.size());
    IspCaliHead h;
    uint32_t summed = 0;
    if (IspCali_ReadHead(b.data(), len, &h, &summed) != 0) {
        if (len < ISP_CALI_HEAD_SIZE)
            std::printf("head: %u bytes, shorter than the %u-byte head\n", len, ISP_CALI_HEAD_SIZE);
        else
            std::printf("head: data size %u is not within 20 .. %u bytes\n", h.u32DataSize, len);
        std::printf("calibration refused\n");
        return 1;
    }
    const uint32_t sum = MI_ISP_ByteSum(b.data() + ISP_CALI_HEAD_SIZE, summed);
    // The second-lowest version byte says whether the file is summed: 0x0101 is format 1 with a
    // sum, 0x0001 is format 1 without, and then a mismatch is not held against it.
    const bool flagged = ((h.u32Version >> 8) & 0xFF) != 0;
    std::printf("head: format %u, data size %u, checksum 0x%08X (computed 0x%08X over %u bytes), %s\n",
                h.u32Version & 0xFF, h.u32DataSize, h.u32Checksum, sum, summed, flagged ? "summed" : "not summed");
    const bool bad = flagged && sum != h.u32Checksum;
    std::printf("sum: %s\n", !flagged ? "not checked" : bad ? "BAD" : "ok");
    std::printf("%s\n", bad ? "calibration refused" : "calibration ok");
    return bad ? 1 : 0;
}

void print_hex(const uint8_t *p, uint32_t n) {
    // Breaks after each 16th byte and after the last, so 20 bytes print as lines of 16 and 4, and
    // none print nothing.
    for (uint32_t i = 0; i < n; ++i) std::printf("%02x%s", p[i], (i % 16 == 15 || i + 1 == n) ? "\n" : " ");
}

// Separators go before the digits are paired, so "01:02 0a" and "01020a" both give three bytes. An
// odd digit count is refused; an empty string gives no bytes and succeeds.
bool parse_hex(const std::string &s, std::vector<uint8_t> &out) {
    std::string h;
    for (char c : s)
        if (c != ' ' && c != ':') h += c;
    if (h.size() % 2) return false;
    for (size_t i = 0; i < h.size(); i += 2) {
        char *end = nullptr;
        const std::string byte = h.substr(i, 2);
        const unsigned long v = std::strtoul(byte.c_str(), &end, 16);
        if (*end != '\0') return false;
        out.push_back(static_cast<uint8_t>(v));
    }
    return true;
}

// The ids whose blocks reached the board, with their sizes.
void list_board_blocks(uint32_t chn) {
    std::vector<uint8_t> block(64 * 1024);
    // The range stops short of 0x2E00, so ids such as 0x2E01, which the probe tool reads
    // statistics from, are not listed.
    for (uint32_t id = 0x1000; id <= 0x2DFF; ++id) {
        if (board_simdev_isp_calls(id, 1) == 0) continue;
        const int n = board_simdev_isp_last_set(id, chn, block.data(), static_cast<uint32_t>(block.size()));
        std::printf("board: API 0x%04X set %llu time(s), %d bytes\n", id,
                    static_cast<unsigned long long>(board_simdev_isp_calls(id, 1)), n);
    }
}

int on_board(const Options &o) {
    // Set before any API call, so that the whole command runs against the chosen version.
    if (o.version && board_simdev_isp_version(o.major, o.minor) != 0) return 1;
    uint32_t id = 0;
    if (o.cmd == "load") {
        std::vector<uint8_t> b;
        if (!read_host_file(o.arg, b)) {
            std::fprintf(stderr, "isp_iq: cannot read %s\n", o.arg.c_str());
            return 1;
        }
        const uint32_t len = static_cast<uint32_t>(b.size());
        // Only one of item and key is used: with --cali, a --key value has no effect.
        const int32_t r = o.cali ? MI_ISP_ALGO_API_CmdLoadCaliData(o.chn, b.data(), len, o.item)
                                 : MI_ISP_API_ParseBinData(o.chn, b.data(), len, o.key);
        std::printf("result: %d (0x%x)\n", r, static_cast<uint32_t>(r));
        // Listed even after a refusal, to show what reached the board before it; set lists on
        // success only.
        list_board_blocks(o.chn);
        return r == 0 ? 0 : 1;
    }
    // Converted here and not in parse because for load the same argument is a path.
    if (!number(o.arg.c_str(), id)) return usage();
    if (o.cmd == "get") {
        std::vector<uint8_t> block(64 * 1024);
        // Passed in as the buffer's capacity; after the call it is used as the length of the block
        // to print.
        uint32_t size = static_cast<uint32_t>(block.size());
        const uint32_t r = MI_ISP_GET_ALL(o.chn, id, &size, block.data());
        std::printf("result: 0x%x, %u bytes\n", r, size);
        if (r != 0) return 1;
        print_hex(block.data(), size);
        return 0;
    }
    std::vector<uint8_t> data;
    if (!parse_hex(o.hex, data)) return usage();
    const uint32_t r = MI_ISP_SET_ALL(o.chn, id, static_cast<uint32_t>(data.size()), data.data());
    std::printf("result: 0x%x\n", r);
    if (r == 0) list_board_blocks(o.chn);
    return r == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv) {
    Options o;
    if (!parse(argc, argv, o)) return usage();
    if (o.cmd == "check") {
        std::vector<uint8_t> b;
        if (!read_host_file(o.arg, b)) {
            std::fprintf(stderr, "isp_iq: cannot read %s\n", o.arg.c_str());
            return 1;
        }
        return o.cali ? check_cali(b) : check_bin(b);
    }
    // A board of its own under /tmp, removed at the end.
    char tmpl[] = "/tmp/isp-iq-XXXXXX";
    // mkdtemp fills in the X's and returns tmpl itself, so the array must outlive dir.
    const char *dir = mkdtemp(tmpl);
    if (!dir) {
        std::perror("mkdtemp");
        return 1;
    }
    board_host_lay_root(dir);
    board_set_root(dir);
    board_simdev_reset();
    // If the manual clock is refused the command does not run, but the cleanup below still does.
    const int rc = board_simdev_set_clock_mode(BOARD_SIMDEV_CLOCK_MANUAL) == 0 ? on_board(o) : 1;
    board_simdev_reset();
    // The board lets go of the directory before it is deleted.
    board_set_root(nullptr);
    std::error_code ec;
    // The error_code form does not throw on a failed removal, so the command's own status is still
    // returned.
    std::filesystem::remove_all(dir, ec);
    return rc;
}
