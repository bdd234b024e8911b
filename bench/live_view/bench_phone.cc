// One phone of the live-view benchmark (see bench_phone.h).
#include "bench_phone.h"

#include "test_spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace live_view {

// Runs a phone process and turns its output into lines that other threads can wait for. The reader
// thread splits the output into JSON lines, stores them under mu_ and queues signalling texts,
// which the forwarder thread hands on. Callers write a command and then wait for an event,
// starting from an index into the stored lines.
double num(const cJSON *js, const char *name) { return cJSON_GetNumberValue(cJSON_GetObjectItem(js, name)); }

std::string str(const cJSON *js, const char *name) {
    const cJSON *m = cJSON_GetObjectItem(js, name);
    return cJSON_IsString(m) ? m->valuestring : "";
}

Phone::Phone(const std::string &binary, const std::string &id, const std::string &dev, const std::string &token,
             int seconds, const std::string &err_file, Forward forward)
    : id_(id), forward_(std::move(forward)) {
    // Started with posix_spawn (see test_spawn.h): a fork would charge the
    // station's CPU with copy-on-write faults. The phone ends by itself when
    // its input closes, so it does not outlive a benchmark that died.
    const kova_test::Spawned sp =
        kova_test::spawn_piped({binary, "--id", id, "--connect", dev, token, "--seconds", std::to_string(seconds)},
                               true, err_file);
    pid_ = sp.pid;
    to_ = sp.in;
    from_ = sp.out;
    if (pid_ < 0) return;
    reader_ = std::thread([this] { read_lines(); });
    forwarder_ = std::thread([this] { forward_loop(); });
}

Phone::~Phone() {
    // The phone gets about 10 s (200 checks, 50 ms apart) to quit before it is killed. waitpid
    // also reaps it, so no zombie is left.
    if (pid_ > 0) {
        send("quit");
        for (int i = 0; i < 200; ++i) {
            if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    {
        std::lock_guard<std::mutex> l(mu_);
        stop_ = true;
        cv_.notify_all();
    }
    if (to_ >= 0) ::close(to_);
    // The reader ends when the phone's output closes, so the join comes after the process is gone.
    // from_ is closed last because the reader may still be in read on it.
    if (reader_.joinable()) reader_.join();
    if (forwarder_.joinable()) forwarder_.join();
    if (from_ >= 0) ::close(from_);
}

void Phone::send(const std::string &line) {
    // A lock of its own keeps lines whole, and a write blocked on a full pipe does not hold mu_,
    // which the reader needs to go on draining the phone's output.
    std::lock_guard<std::mutex> l(write_mu_);
    const std::string s = line + "\n";
    // A phone that ended is seen by its waits; the write's failure says
    // nothing more.
    (void)!::write(to_, s.data(), s.size());
}

const Phone::Line *Phone::wait(const std::string &event, size_t from, int ms) {
    std::unique_lock<std::mutex> l(mu_);
    const auto end = Clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        for (size_t i = from; i < lines_.size(); ++i)
            if (str(lines_[i]->json.get(), "event") == event) return lines_[i].get();
        // Tested after the scan, so a line written just before the phone ended is still found.
        if (eof_ || cv_.wait_until(l, end) == std::cv_status::timeout) return nullptr;
    }
}

size_t Phone::mark() {
    std::lock_guard<std::mutex> l(mu_);
    return lines_.size();
}

bool Phone::connected(int ms) {
    const Line *c = wait("connect", 0, ms);
    return c && num(c->json.get(), "handle") > 0;
}

cJSON *Phone::stats(int ms) {
    // Marked before the request, so that an earlier stats line is not taken for the answer.
    const size_t m = mark();
    send("stats");
    const Line *s = wait("stats", m, ms);
    return s ? s->json.get() : nullptr;
}

void Phone::read_lines() {
    std::string pending;
    char buf[8192];
    for (;;) {
        const ssize_t n = ::read(from_, buf, sizeof buf);
        if (n <= 0) break;
        // Lines completed by the same read share this time, taken before any parsing.
        const Clock::time_point at = Clock::now();
        pending.append(buf, static_cast<size_t>(n));
        for (size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
            cJSON *js = cJSON_Parse(pending.substr(0, nl).c_str());
            pending.erase(0, nl + 1);
            if (!js) continue;
            auto line = std::make_unique<Line>();
            line->json.reset(js);
            line->at = at;
            std::lock_guard<std::mutex> l(mu_);
            if (str(js, "out") == "mqtt") outgoing_.push_back(str(js, "text"));
            lines_.push_back(std::move(line));
            cv_.notify_all();
        }
    }
    std::lock_guard<std::mutex> l(mu_);
    eof_ = true;
    cv_.notify_all();
}

// Signalling goes out in the order the phone wrote it, one text at a time.
void Phone::forward_loop() {
    for (;;) {
        std::string text;
        {
            std::unique_lock<std::mutex> l(mu_);
            cv_.wait(l, [&] { return stop_ || !outgoing_.empty(); });
            if (stop_) return;
            text = std::move(outgoing_.front());
            outgoing_.pop_front();
        }
        // Called without mu_, so a slow receiver of signalling does not hold up the reader or the
        // waits.
        forward_(text);
    }
}

}  // namespace live_view
