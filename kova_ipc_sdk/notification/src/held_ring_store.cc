/*
 * Keeps ring records and spilled pictures as numbered files in one folder, under a single lock
 * held through the disk work. Rings and pictures count separately, both from 1, so that 0 can mean
 * none or failed. A write passes through the encoder, a temporary file and a rename; a read passes
 * through the decoder, which decides whether the file counts. At a start the folder is set first,
 * then old pictures are cleared and old rings loaded before anything is saved: loading moves the
 * next ring number past the files found, and clearing removes every picture file.
 */
#include "held_ring_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>

#include "board/board.h"
#include "uni_log.h"

namespace kova_notify {

namespace {

// Guards the variables below and the files themselves. The helpers take no lock and expect the
// caller to hold it; it is not recursive, so no public function here may call another.
std::mutex store_mu;
std::string g_dir;
uint32_t g_next = 1;
uint32_t g_next_picture = 1;
std::map<uint32_t, uint64_t> g_pictures;  // the picture files written in this run, by number: their sizes
uint64_t g_picture_bytes = 0;

// Number 7 with "rec" gives "/ring-00000007.rec" after the folder; the "pic" prefix keeps pictures
// apart from rings of the same number.
std::string record_path(uint32_t id, const char *ext, const char *prefix = "ring") {
    char name[40];
    std::snprintf(name, sizeof name, "/%s-%08u.%s", prefix, id, ext);
    return g_dir + name;
}

// A write may take only part of the bytes, so the rest is offered again; a result of 0 counts as
// failure, which keeps the loop from spinning.
bool write_all(int fd, const uint8_t *p, size_t n) {
    while (n > 0) {
        const ssize_t w = ::write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// A rename or removal is sure to outlast a power cut only once the folder itself is synced.
bool sync_dir() {
    const int fd = board_open(g_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = ::fsync(fd) == 0;
    board_close(fd);
    return ok;
}

// Appends to out, so callers pass it empty. Reading stops once the cap is reached, which bounds
// the memory a stray large file can take; the decoder then refuses it because its length cannot
// match.
bool read_file(const std::string &path, std::vector<uint8_t> *out) {
    FILE *f = board_fopen(path.c_str(), "rbe");
    if (f == nullptr) return false;
    uint8_t buf[4096];
    size_t n;
    const size_t cap = kHeldRingPictureMax + kHeldRingOverhead + 1;  // one more tells "too long"
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0 && out->size() < cap) out->insert(out->end(), buf, buf + n);
    const bool ok = !std::ferror(f);
    std::fclose(f);
    return ok;
}

}  // namespace

// Trailing slashes go because file names bring their own: "/data/rings//" becomes "/data/rings". A
// path of slashes only ends up empty and so turns storage off.
void held_ring_store_set_dir(const std::string &dir) {
    std::lock_guard<std::mutex> lk(store_mu);
    g_dir = dir;
    while (!g_dir.empty() && g_dir.back() == '/') g_dir.pop_back();
    if (!g_dir.empty() && board_mkdirs(g_dir.c_str(), 0755) != 0 && errno != EEXIST)
        PR_ERR("folder of held rings %s not made: %s", g_dir.c_str(), std::strerror(errno));
}

namespace {

// Writes the record under its number, whole: a record there before stays
// until the new one replaces it. Called with store_mu held.
bool write_record(uint32_t id, const HeldRingRecord &r, const std::vector<uint8_t> &bytes, const char *prefix = "ring") {
    const std::string tmp = record_path(id, "tmp", prefix), path = record_path(id, "rec", prefix);
    const int fd = board_open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    // The data is synced before the rename, or a power cut could leave the final name on a file
    // whose bytes never arrived.
    bool ok = fd >= 0 && write_all(fd, bytes.data(), bytes.size()) && ::fsync(fd) == 0;
    // The close stands first in the expression so that it runs after a failed write too; its own
    // error also fails the record.
    if (fd >= 0) ok = board_close(fd) == 0 && ok;
    ok = ok && board_rename(tmp.c_str(), path.c_str()) == 0;
    if (!ok) {
        PR_ERR("doorbell press of %u not kept on storage: %s", r.time, std::strerror(errno));
        board_unlink(tmp.c_str());
        return false;
    }
    // Only a warning: the record is already in place under its name and counts as kept.
    if (!sync_dir()) PR_WARN("folder of held rings not synced: %s", std::strerror(errno));
    return true;
}

}  // namespace

uint32_t held_ring_store_save(const HeldRingRecord &r) {
    const std::vector<uint8_t> bytes = encode_held_ring(r);
    std::lock_guard<std::mutex> lk(store_mu);
    if (g_dir.empty() || bytes.empty()) return 0;
    // The number is spent even when the write fails, so gaps are normal and a number is not handed
    // out twice in a run.
    const uint32_t id = g_next++;
    return write_record(id, r, bytes) ? id : 0;
}

bool held_ring_store_replace(uint32_t id, const HeldRingRecord &r) {
    const std::vector<uint8_t> bytes = encode_held_ring(r);
    std::lock_guard<std::mutex> lk(store_mu);
    if (g_dir.empty() || bytes.empty() || id == 0) return false;
    // A record removed meanwhile (its ring went) is not written again.
    struct stat st;
    // Checked under the same lock as the write, so no removal can slip in between and have its
    // record come back.
    if (board_stat(record_path(id, "rec").c_str(), &st) != 0) return false;
    return write_record(id, r, bytes);
}

bool held_ring_store_enabled() {
    std::lock_guard<std::mutex> lk(store_mu);
    return !g_dir.empty();
}

// A file already gone counts as removed. The folder is synced so that a power cut does not bring
// the record back and ring the press again.
void held_ring_store_remove(uint32_t id) {
    if (id == 0) return;
    std::lock_guard<std::mutex> lk(store_mu);
    if (g_dir.empty()) return;
    if (board_unlink(record_path(id, "rec").c_str()) != 0 && errno != ENOENT)
        PR_ERR("record of held ring %u not removed: %s", id, std::strerror(errno));
    else
        sync_dir();
}

// The callback runs with the lock held and must not call into this store, or it would deadlock.
void held_ring_store_test_hold(uint32_t ms, void (*locked)(void)) {
    std::lock_guard<std::mutex> lk(store_mu);
    if (locked) locked();
    board_sleep_ms(ms);
}

bool held_ring_store_add_picture(uint32_t id, uint8_t picture_type, const std::vector<uint8_t> &picture) {
    std::lock_guard<std::mutex> lk(store_mu);
    if (g_dir.empty() || id == 0) return false;
    // Read, changed and written whole under the lock a removal takes: a
    // record removed meanwhile (the broker has its ring) is not written again.
    const std::string path = record_path(id, "rec");
    std::vector<uint8_t> bytes;
    HeldRingRecord r;
    if (!read_file(path, &bytes) || decode_held_ring(bytes.data(), bytes.size(), &r) != HeldRingError::kNone) return false;
    // A picture already there stays and counts as success, so a repeated call changes nothing.
    if (!r.picture.empty()) return true;
    r.picture_type = picture_type;
    r.picture = picture;
    const std::vector<uint8_t> out = encode_held_ring(r);
    return !out.empty() && write_record(id, r, out);
}

uint32_t held_picture_save(const HeldRingRecord &r) {
    const std::vector<uint8_t> bytes = encode_held_ring(r);
    std::lock_guard<std::mutex> lk(store_mu);
    if (g_dir.empty()) return 0;
    if (bytes.empty()) {
        PR_ERR("doorbell picture of %u not put on storage: %zu bytes, more than a record holds", r.time, r.picture.size());
        return 0;
    }
    struct statfs fs;
    // A failed query counts as no free space, so the picture is refused.
    const uint64_t free_bytes =
        board_statfs(g_dir.c_str(), &fs) == 0 ? static_cast<uint64_t>(fs.f_bavail) * static_cast<uint64_t>(fs.f_bsize) : 0;
    // Whole records count, not just pictures: one with a 1 MiB picture takes 1048595 bytes, so 15
    // of them fit in the 16 MiB and a 16th is refused. Each also needs its own size plus 4 MiB
    // free.
    if (g_picture_bytes + bytes.size() > kHeldPictureStoreMax || free_bytes < bytes.size() + kHeldPictureFreeMin) {
        PR_ERR("doorbell picture of %u not put on storage: storage full (%llu bytes of pictures held there, %llu free)",
               r.time, static_cast<unsigned long long>(g_picture_bytes), static_cast<unsigned long long>(free_bytes));
        return 0;
    }
    const uint32_t id = g_next_picture++;
    if (!write_record(id, r, bytes, "pic")) return 0;
    // Counted only once written, with the record's size, so that held_picture_remove takes off
    // exactly what was added here.
    g_pictures[id] = bytes.size();
    g_picture_bytes += bytes.size();
    return id;
}

bool held_picture_load(uint32_t id, HeldRingRecord *out) {
    std::lock_guard<std::mutex> lk(store_mu);
    if (g_dir.empty() || id == 0) return false;
    std::vector<uint8_t> bytes;
    const std::string path = record_path(id, "rec", "pic");
    const HeldRingError e = read_file(path, &bytes) ? decode_held_ring(bytes.data(), bytes.size(), out)
                                                    : HeldRingError::kTruncated;
    if (e != HeldRingError::kNone) PR_ERR("doorbell picture %s not read back: %s", path.c_str(), held_ring_error_text(e));
    return e == HeldRingError::kNone;
}

void held_picture_remove(uint32_t id) {
    if (id == 0) return;
    std::lock_guard<std::mutex> lk(store_mu);
    // The entry is erased with its bytes, so a second removal of the same number cannot subtract
    // them twice.
    auto it = g_pictures.find(id);
    if (it != g_pictures.end()) {
        g_picture_bytes -= it->second;
        g_pictures.erase(it);
    }
    if (g_dir.empty()) return;
    if (board_unlink(record_path(id, "rec", "pic").c_str()) != 0 && errno != ENOENT)
        PR_ERR("doorbell picture %u not removed from storage: %s", id, std::strerror(errno));
}

void held_picture_clear() {
    std::lock_guard<std::mutex> lk(store_mu);
    g_pictures.clear();
    g_picture_bytes = 0;
    if (g_dir.empty()) return;
    if (DIR *d = board_opendir(g_dir.c_str())) {
        while (const dirent *e = readdir(d)) {
            unsigned id = 0;
            char ext[4] = {};
            int used = 0;
            // The %n is not counted in the result, so 2 means number and extension were both read.
            // The check at its position refuses longer names such as "pic-00000001.recx"; both
            // "rec" and "tmp" files match.
            if (std::sscanf(e->d_name, "pic-%8u.%3[a-z]%n", &id, ext, &used) != 2 || e->d_name[used] != '\0') continue;
            PR_WARN("doorbell picture %s of a run before removed", e->d_name);
            board_unlink((g_dir + "/" + e->d_name).c_str());
        }
        closedir(d);
    }
}

// Collects the numbers first and reads the files afterwards in sorted order, since a folder
// listing has no order of its own. Number 0 is passed over because it stands for no record.
std::vector<std::pair<uint32_t, HeldRingRecord>> held_ring_store_load(size_t max) {
    std::vector<std::pair<uint32_t, HeldRingRecord>> out;
    std::lock_guard<std::mutex> lk(store_mu);
    if (g_dir.empty()) return out;
    std::vector<uint32_t> ids;
    if (DIR *d = board_opendir(g_dir.c_str())) {
        while (const dirent *e = readdir(d)) {
            unsigned id = 0;
            char ext[4] = {};
            int used = 0;
            if (std::sscanf(e->d_name, "ring-%8u.%3[a-z]%n", &id, ext, &used) != 2 || id == 0 ||
                e->d_name[used] != '\0')
                continue;
            if (std::strcmp(ext, "tmp") == 0) board_unlink((g_dir + "/" + e->d_name).c_str());  // never renamed
            else if (std::strcmp(ext, "rec") == 0) ids.push_back(id);
        }
        closedir(d);
    }
    std::sort(ids.begin(), ids.end());
    for (const uint32_t id : ids) {
        // Done before decoding, so even a damaged file's number is passed: with files 3 and 7
        // found, the next ring gets 8.
        g_next = std::max(g_next, id + 1);
        const std::string path = record_path(id, "rec");
        std::vector<uint8_t> bytes;
        HeldRingRecord r;
        const HeldRingError e = read_file(path, &bytes) ? decode_held_ring(bytes.data(), bytes.size(), &r)
                                                        : HeldRingError::kTruncated;
        if (e != HeldRingError::kNone) {
            PR_ERR("record of held ring %s dropped: %s", path.c_str(), held_ring_error_text(e));
            board_unlink(path.c_str());
            continue;
        }
        out.emplace_back(id, std::move(r));
    }
    // Only sound records count towards max. The front is the oldest: with 66 read and a max of 64,
    // the first two lose their files.
    while (out.size() > max) {
        PR_WARN("held ring of %u dropped: more kept than rung after a restart", out.front().second.time);
        board_unlink(record_path(out.front().first, "rec").c_str());
        out.erase(out.begin());
    }
    return out;
}

}  // namespace kova_notify
