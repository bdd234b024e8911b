// A test PKI made with openssl, once per build tree: a CA, RSA and ECDSA
// server certificates for localhost signed by it, and a certificate for
// localhost from a second CA the device does not trust.
#ifndef KOVA_TEST_PKI_H
#define KOVA_TEST_PKI_H

#include <sys/file.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "transport_test_util.h"

namespace tt {

class TestPki {
public:
    // Every test case runs in a process of its own, and making RSA keys
    // takes seconds on a loaded machine: the PKI is made once per build
    // tree and shared. A lock keeps concurrent cases from making it twice;
    // it is made in a scratch folder and renamed into place when complete.
    bool make() {
        const std::string base = std::string(KOVA_BINARY_DIR) + "/tests/iot_transport";
        std::error_code ec;
        std::filesystem::create_directories(base, ec);
        dir_ = base + "/test-pki";
        int lock = open((dir_ + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (lock < 0 || flock(lock, LOCK_EX) != 0) {
            if (lock >= 0) close(lock);
            return false;
        }
        bool ok = fresh() || build();
        flock(lock, LOCK_UN);
        close(lock);
        return ok;
    }
    std::string file(const std::string &name) const { return dir_ + "/" + name; }
    std::string log() const {
        std::ifstream f(dir_ + ".tmp/openssl.log");
        std::ostringstream os;
        os << f.rdbuf();
        return os.str();
    }

private:
    // Certificates are valid for 30 days and remade after 7.
    bool fresh() const {
        std::error_code ec;
        auto t = std::filesystem::last_write_time(file("complete"), ec);
        return !ec && std::filesystem::file_time_type::clock::now() - t < std::chrono::hours(24 * 7);
    }
    bool build() {
        const std::string d = dir_ + ".tmp";
        std::error_code ec;
        std::filesystem::remove_all(d, ec);
        if (!std::filesystem::create_directories(d, ec)) return false;
        {
            std::ofstream f(d + "/san.cnf");
            f << "subjectAltName=DNS:localhost\nbasicConstraints=CA:FALSE\n";
        }
        std::string q = " >>" + d + "/openssl.log 2>&1";
        // Only the certificates that must carry RSA keys get them; the rest
        // use P-256, which is made at once.
        std::string cmds[] = {
            ca(d, "ca", "-newkey rsa:2048"),
            ca(d, "rogue", "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1"),
            req(d, "rsa", "-newkey rsa:2048"),
            sign(d, "rsa", "ca"),
            req(d, "ec", "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1"),
            sign(d, "ec", "ca"),
            req(d, "bad", "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1"),
            sign(d, "bad", "rogue"),
        };
        for (const auto &c : cmds)
            if (std::system((c + q).c_str()) != 0) return false;
        std::ofstream(d + "/complete") << "made\n";
        std::filesystem::remove_all(dir_, ec);
        std::filesystem::rename(d, dir_, ec);
        return !ec;
    }
    static std::string ca(const std::string &d, const std::string &name, const std::string &key) {
        return "/usr/bin/openssl req -x509 " + key + " -nodes -keyout " + d + "/" + name + ".key -out " + d + "/" +
               name + ".pem -days 30 -subj /CN=kova-test-" + name +
               " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign";
    }
    static std::string req(const std::string &d, const std::string &name, const std::string &key) {
        return "/usr/bin/openssl req " + key + " -nodes -keyout " + d + "/" + name + ".key -out " + d + "/" + name +
               ".csr -subj /CN=localhost";
    }
    static std::string sign(const std::string &d, const std::string &name, const std::string &ca) {
        return "/usr/bin/openssl x509 -req -in " + d + "/" + name + ".csr -CA " + d + "/" + ca + ".pem -CAkey " + d +
               "/" + ca + ".key -CAcreateserial -days 30 -out " + d + "/" + name + ".pem -extfile " + d +
               "/san.cnf";
    }
    std::string dir_;
};

// openssl s_server on 127.0.0.1 and a port chosen now.
class SServer {
public:
    bool start(const std::vector<std::string> &extra, TempDir &dir, const std::string &log_name) {
        for (int attempt = 0; attempt < 3; ++attempt) {
            port_ = free_port();
            std::vector<std::string> argv = {"/usr/bin/openssl", "s_server", "-accept",
                                             "127.0.0.1:" + std::to_string(port_)};
            argv.insert(argv.end(), extra.begin(), extra.end());
            log_ = dir.file(log_name);
            if (!proc_.start(argv, log_)) return false;
            for (int i = 0; i < 250; ++i) {
                std::string out = read_log();
                if (out.find("ACCEPT") != std::string::npos) return true;
                if (!proc_.running()) break;
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            proc_.stop();
        }
        return false;
    }
    int port() const { return port_; }
    std::string read_log() const {
        std::ifstream f(log_);
        std::ostringstream os;
        os << f.rdbuf();
        return os.str();
    }
    void stop() { proc_.stop(); }

private:
    Process proc_;
    int port_ = -1;
    std::string log_;
};

}  // namespace tt

#endif
