// Recordings left unfinished (a power cut, a crash, a card pulled while the
// file was written): each is finished in place from the journal in its
// media data, up to the last whole sample, stepping over damaged records,
// and named as its close would have named it; one without a single picture
// (H.264 or JPEG) is deleted.
#include "app_log.h"
#include "board/board.h"
#include "compat_mp4_file.h"
#include "compat_mp4_journal.h"
#include "record_codec.h"
#include "record_internal.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace record {

namespace {

enum class Outcome { kFinished, kNothing, kLeft };

struct FileCloser {
    void operator()(FILE *f) const {
        if (f) std::fclose(f);
    }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

struct DirCloser {
    void operator()(DIR *d) const {
        if (d) closedir(d);
    }
};

// Reads n bytes at `at`; false at the end of the file or on an error
// (*error tells them apart).
bool read_at(FILE *f, uint64_t at, uint8_t *buf, size_t n, bool *error) {
    if (fseeko(f, static_cast<off_t>(at), SEEK_SET) != 0) {
        *error = true;
        return false;
    }
    const size_t got = n ? std::fread(buf, 1, n, f) : 0;
    if (got == n) return true;
    *error = std::ferror(f) != 0;
    return false;
}

uint64_t size_of(FILE *f) {
    struct stat st;
    return fstat(fileno(f), &st) == 0 && st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

// Walks the journal record by record, from whichever set-up record is
// intact (a damaged or lost head sector or page is stepped over); false on
// a read error.
bool replay(FILE *f, kova_mp4::JournalReplay *r) {
    bool error = false;
    kova_mp4::recover_journal(
        size_of(f), [f, &error](uint64_t at, uint8_t *buf, size_t len) { return read_at(f, at, buf, len, &error); },
        r);
    return !error;
}

// Writes the plan: "moov" after the last whole record, the "mdat" size,
// the file cut after "moov", and flushed to the card.
bool apply(FILE *f, const kova_mp4::FinishPlan &p) {
    if (fseeko(f, static_cast<off_t>(p.moov_at), SEEK_SET) != 0 ||
        std::fwrite(p.moov.data(), 1, p.moov.size(), f) != p.moov.size())
        return false;
    if (fseeko(f, static_cast<off_t>(p.mdat_at), SEEK_SET) != 0 || std::fwrite(p.mdat_size, 1, 4, f) != 4) return false;
    // a damaged head is written again, as the writer wrote it
    if (!p.head.empty() &&
        (fseeko(f, 0, SEEK_SET) != 0 || std::fwrite(p.head.data(), 1, p.head.size(), f) != p.head.size()))
        return false;
    if (std::fflush(f) != 0) return false;
    if (ftruncate(fileno(f), static_cast<off_t>(p.moov_at + p.moov.size())) != 0) return false;
    return fsync(fileno(f)) == 0;
}

// Seconds a whole file lasts; false when it does not read whole.
bool whole_seconds(const std::string &path, double *seconds) {
    kova_mp4::Movie m;
    uint64_t size = 0;
    std::string err;
    if (!kova_mp4::read_movie(path.c_str(), &m, &size, &err)) return false;
    *seconds = 0;
    for (const kova_mp4::Track &t : m.tracks)
        if (t.timescale) *seconds = std::max(*seconds, static_cast<double>(t.sum_durations()) / t.timescale);
    return true;
}

// Finishes one unfinished recording in place; *seconds gets its length.
Outcome finish(const std::string &path, double *seconds) {
    // closed already (its name was not given): only the name is missing
    if (whole_seconds(path, seconds)) return Outcome::kFinished;
    FilePtr f(board_fopen(path.c_str(), "r+b"));
    if (!f) {
        APP_ERR("%s not opened: %s", path.c_str(), strerror(errno));
        return Outcome::kLeft;
    }
    kova_mp4::JournalReplay r;
    if (!replay(f.get(), &r)) {
        APP_ERR("%s not read: %s", path.c_str(), strerror(errno));
        return Outcome::kLeft;
    }
    if (!r.playable()) return Outcome::kNothing;
    if (!apply(f.get(), kova_mp4::plan_finish(r))) {
        APP_ERR("%s not finished: %s", path.c_str(), strerror(errno));
        return Outcome::kLeft;
    }
    *seconds = r.seconds();
    APP_INFO("%s finished from its media data: %zu records, %zu damaged or not playable passed over, %.1f s",
             path.c_str(), r.records(), r.passed_over(), *seconds);
    return Outcome::kFinished;
}

// The unfinished recordings of one day directory, recovered; the number
// finished.
int recover_day(const std::string &dir, const std::function<bool(const std::string &)> &in_use) {
    std::vector<std::pair<std::string, uint32_t>> unfinished;
    {
        std::unique_ptr<DIR, DirCloser> d(board_opendir(dir.c_str()));
        if (!d) return 0;
        while (const dirent *e = readdir(d.get())) {
            uint32_t start = 0;
            bool finished = true;
            if (ParseFileStart(e->d_name, ".mp4", true, &start, &finished) && !finished)
                unfinished.emplace_back(e->d_name, start);
        }
    }
    int done = 0;
    for (const auto &u : unfinished) {
        const std::string path = dir + "/" + u.first;
        struct stat st;
        if (board_stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || in_use(path)) continue;
        double seconds = 0;
        switch (finish(path, &seconds)) {
        case Outcome::kFinished:
            if (NameFinishedRecording(dir, u.first, EndClock(u.second, seconds), "mp4")) ++done;
            break;
        case Outcome::kNothing:
            APP_INFO("%s holds nothing to play: deleted", path.c_str());
            if (board_unlink(path.c_str()) != 0) APP_ERR("%s not deleted: %s", path.c_str(), strerror(errno));
            break;
        case Outcome::kLeft:
            break;
        }
    }
    return done;
}

}  // namespace

int RecoverUnfinishedRecordings(const std::function<bool(const std::string &)> &in_use) {
    std::vector<std::string> days;
    {
        std::unique_ptr<DIR, DirCloser> d(board_opendir(kDvrDir));
        if (!d) return 0;
        while (const dirent *e = readdir(d.get())) {
            DayName day;
            if (ParseDayName(e->d_name, &day)) days.push_back(std::string(kDvrDir) + "/" + e->d_name);
        }
    }
    int done = 0;
    for (const std::string &day : days) done += recover_day(day, in_use);
    return done;
}

}  // namespace record
