// A recording child for the kill tests: records synthetic media of the
// given length onto <root>/mnt/sdcard as fast as it can, journaling each
// slice's size after every successful sync, then ends the event and exits 0.
// Usage: ss_record_child <board root> <journal> <seconds>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "board/board.h"
#include "kova_stream_storage.h"
#include "ss_fault_ops.h"
#include "ss_test_hooks.h"
#include "ss_test_util.h"

int main(int argc, char **argv) {
    if (argc != 4) return 2;
    board_set_root(argv[1]);
    std::filesystem::create_directories(std::string(argv[1]) + "/mnt/sdcard");
    ss_test::fault().journal_fd = open(argv[2], O_WRONLY | O_CREAT | O_APPEND, 0644);
    kova_ss::set_file_ops(&ss_test::fault_ops());
    kova_ss::set_dp110_sink([](int) {});
    StreamMediaInfo info = ss_test::media_info(25, 25);
    if (kova_ss::test_ready("/mnt/sdcard", &info, 500) != 0) return 3;
    kova_ipc_ss_set_write_mode(2);
    uint64_t ts = 1700000000000ull;
    const int frames = std::atoi(argv[3]) * 25;
    for (int n = 0; n <= frames; ++n, ts += 40) {
        if (n == frames) kova_ipc_ss_set_write_mode(0);
        const uint32_t type = n % 25 == 0 ? MEDIA_FRAME_TYPE_I : MEDIA_FRAME_TYPE_P;
        auto d = ss_test::payload(type, ts);
        kova_ss::test_put_frame(type, d.data(), static_cast<uint32_t>(d.size()), ts, ts * 1000);
        auto a = ss_test::payload(MEDIA_FRAME_TYPE_AUDIO, ts + 20);
        kova_ss::test_put_frame(MEDIA_FRAME_TYPE_AUDIO, a.data(), 640, ts + 20, (ts + 20) * 1000);
    }
    kova_ss::test_reset();
    return 0;
}
