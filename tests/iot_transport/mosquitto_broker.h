// Debian's mosquitto on a loopback port of the test's own, with its defaults
// but for a log of every packet, for the MQTT client's tests against a real
// broker.
#ifndef KOVA_TEST_MOSQUITTO_BROKER_H
#define KOVA_TEST_MOSQUITTO_BROKER_H

#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <memory>
#include <string>

#include "../common/test_ports.h"
#include "../common/test_process.h"

namespace kova_test {

const char kMosquitto[] = "/usr/sbin/mosquitto";

// Starts the broker in `dir` and waits until it listens; `port` is its
// listening port, `log` its packet log. Call under ASSERT_NO_FATAL_FAILURE.
inline void start_mosquitto(const TempDir &dir, uint16_t *port, std::string *log, std::unique_ptr<Child> *broker) {
    ASSERT_EQ(::access(kMosquitto, X_OK), 0) << "mosquitto (scripts/packages) is not installed";
    ASSERT_TRUE(dir.ok());
    *port = free_port(SOCK_STREAM);
    ASSERT_NE(*port, 0);
    *log = dir.path("mosquitto.log");
    {
        std::ofstream conf(dir.path("mosquitto.conf"));
        const passwd *pw = ::getpwuid(::getuid());
        conf << "user " << (pw ? pw->pw_name : "root") << "\n"
             << "allow_anonymous true\npersistence false\n"
             << "log_dest file " << *log << "\nlog_type all\nconnection_messages true\n"
             << "listener " << *port << " 127.0.0.1\n";
    }
    broker->reset(new Child({kMosquitto, "-c", dir.path("mosquitto.conf")}, dir.path("mosquitto.out")));
    const std::string &log_file = *log;
    ASSERT_TRUE(wait_until([&] { return slurp(log_file).find("Opening ipv4 listen socket") != std::string::npos; }, 20000))
        << slurp(dir.path("mosquitto.out"));
}

// How often `what` stands in `text` (overlapping places count).
inline size_t count_of(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

}  // namespace kova_test

#endif
