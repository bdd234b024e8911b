// A host-board stand-in tool that hangs: each run of the tool takes the
// whole seconds held in "/.board/delay/<tool>" (read right after it logs
// itself) and ends at once when the file goes. The file goes with the
// object too, so whatever fails, a hung tool answers before the test takes
// the station down.
#ifndef KOVA_TEST_TOOL_DELAY_H
#define KOVA_TEST_TOOL_DELAY_H

#include "test_board.h"

#include <unistd.h>

#include <string>

namespace kova_test {

class ToolDelay {
public:
    ToolDelay(const TempBoardRoot &root, const std::string &tool) : root_(root), path_("/.board/delay/" + tool) {}
    ~ToolDelay() { ::unlink(root_.host(path_).c_str()); }
    ToolDelay(const ToolDelay &) = delete;
    ToolDelay &operator=(const ToolDelay &) = delete;

    // The runs that start from now on take this long (0: no time at all,
    // while a run already hung goes on).
    void hang(int seconds) const { root_.write(path_, std::to_string(seconds) + "\n"); }
    // The hung runs answer; false when there was nothing to answer.
    bool answer() const { return ::unlink(root_.host(path_).c_str()) == 0; }

private:
    const TempBoardRoot &root_;
    const std::string path_;
};

}  // namespace kova_test

#endif
