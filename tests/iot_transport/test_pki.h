// A test PKI made with openssl when the tests start: a CA, RSA and ECDSA
// server certificates for localhost signed by it, and a certificate for
// localhost from a second CA the device does not trust.
#ifndef KOVA_TEST_PKI_H
#define KOVA_TEST_PKI_H

#include <cstdlib>
#include <string>

#include "transport_test_util.h"

namespace tt {

class TestPki {
public:
    bool make() {
        const std::string d = dir_.path();
        dir_.write("san.cnf", "subjectAltName=DNS:localhost\nbasicConstraints=CA:FALSE\n");
        std::string q = " >>" + d + "/openssl.log 2>&1";
        std::string cmds[] = {
            ca("ca"),
            ca("rogue"),
            "/usr/bin/openssl req -newkey rsa:2048 -nodes -keyout " + d + "/rsa.key -out " + d +
                "/rsa.csr -subj /CN=localhost",
            sign("rsa", "ca"),
            "/usr/bin/openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " + d +
                "/ec.key -out " + d + "/ec.csr -subj /CN=localhost",
            sign("ec", "ca"),
            "/usr/bin/openssl req -newkey rsa:2048 -nodes -keyout " + d + "/bad.key -out " + d +
                "/bad.csr -subj /CN=localhost",
            sign("bad", "rogue"),
        };
        for (const auto &c : cmds)
            if (std::system((c + q).c_str()) != 0) return false;
        return true;
    }
    std::string file(const std::string &name) const { return dir_.file(name); }
    std::string log() const { return dir_.read("openssl.log"); }

private:
    std::string ca(const std::string &name) const {
        const std::string d = dir_.path();
        return "/usr/bin/openssl req -x509 -newkey rsa:2048 -nodes -keyout " + d + "/" + name + ".key -out " + d +
               "/" + name + ".pem -days 2 -subj /CN=kova-test-" + name +
               " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign";
    }
    std::string sign(const std::string &name, const std::string &ca) const {
        const std::string d = dir_.path();
        return "/usr/bin/openssl x509 -req -in " + d + "/" + name + ".csr -CA " + d + "/" + ca + ".pem -CAkey " + d +
               "/" + ca + ".key -CAcreateserial -days 2 -out " + d + "/" + name + ".pem -extfile " + d + "/san.cnf";
    }
    TempDir dir_;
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
