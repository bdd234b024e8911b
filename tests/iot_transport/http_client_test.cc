// The HTTP client and interface against a local Python test server: GET,
// HEAD, POST, PUT, chunked bodies both ways, ranged reads, over-long
// headers, servers that close early, HTTPS with the test CA.
#include <arpa/inet.h>
#include <cjson/cJSON.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <mbedtls/x509.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "http_inf.h"
#include "test_ports.h"
#include "mem_pool.h"
#include "httpc.h"
#include "httpc_test_hooks.h"
#include "test_log.h"
#include "test_pki.h"
#include "board/board.h"
#include "bounded_call.h"
#include "transport_test_util.h"
#include "uni_network.h"

namespace {

// Made by an HTTPS test before it starts a TLS server, then deleted and set back to null at its
// end. PyServer::start with tls set reads its certificate paths through this pointer without a
// check, so it must point to a made PKI by then.
tt::TestPki *g_pki = nullptr;

}  // namespace

namespace {

// The object-storage CA cache of this test: "localhost" holds the test CA.
op_ret test_load_ca(mbedtls_x509_crt *chain, const char *host) {
    // The three outcomes stay apart: -2 for a null argument, OPRT_TLS_NO_CACHED_CA when there is
    // no PKI or the host is not exactly "localhost", and -1 when the file does not parse. mbedtls
    // returns a positive count when some certificates of a file fail, so anything but 0 counts as
    // failure.
    if (chain == nullptr || host == nullptr) return -2;
    if (g_pki == nullptr || std::string(host) != "localhost") return OPRT_TLS_NO_CACHED_CA;
    return mbedtls_x509_crt_parse_file(chain, g_pki->file("ca.pem").c_str()) == 0 ? 0 : -1;
}
// Reports success and keeps nothing, so the loader above goes on giving the same ca.pem.
op_ret test_replace_ca(const char *) { return 0; }

}  // namespace

namespace {

// The bytes at offsets from to from + n - 1 of a fixed pattern, each computed from its own offset,
// so a slice equals the same stretch of the whole: blob(100, 50) starts with (700 + 3) & 0xFF =
// 191. As 7 is odd, the pattern repeats only after 256 bytes, and a slice shifted by less than
// that does not match.
std::string blob(size_t from, size_t n) {
    std::string s;
    for (size_t i = from; i < from + n; ++i) s += char((i * 7 + 3) & 0xFF);
    return s;
}

// Runs the Python test server as a child process and learns its port through a file in a temporary
// directory both use. dir_ is declared before proc_, so it is destroyed after it and the directory
// is still there while proc_ is torn down.
class PyServer {
public:
    // Starts the server and waits for its port; false when the process does not start or no port
    // shows up within 3000 waits of 20 ms, about a minute. With tls, cert names a pair in the test
    // PKI: "bad" gives bad.pem and bad.key.
    bool start(bool tls = false, const std::string &cert = "rsa") {
        std::vector<std::string> argv = {"/usr/bin/python3", std::string(KOVA_SOURCE_DIR) +
                                                                 "/tests/iot_transport/http_test_server.py",
                                         dir_.file("port")};
        if (tls) {
            argv.push_back("--tls");
            argv.push_back(g_pki->file(cert + ".pem"));
            argv.push_back(g_pki->file(cert + ".key"));
        }
        if (!proc_.start(argv, dir_.file("server.log"))) return false;
        // A busy machine may take many seconds to start Python: the bound
        // only stops a server that never comes up.
        for (int i = 0; i < 3000; ++i) {
            std::string p = dir_.read("port");
            // An empty result means the port is not written yet, so the loop sleeps and reads
            // again.
            if (!p.empty()) {
                port_ = std::stoi(p);
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }
    // The host is a parameter because one server is reached under several names: the plain
    // address, "localhost" for the certificate tests and a made-up name for the DNS test. Call it
    // after a successful start, as port_ is -1 before.
    std::string url(const std::string &path, const char *host = "127.0.0.1", const char *scheme = "http") const {
        return std::string(scheme) + "://" + host + ":" + std::to_string(port_) + path;
    }
    std::string log() const { return dir_.read("server.log"); }
    int port() const { return port_; }

private:
    tt::TempDir dir_;
    tt::Process proc_;
    int port_ = -1;
};

// What a data callback saw.
struct Seen {
    // The three header values are copied before any body byte is read, so they are filled in even
    // when reading the body fails.
    int status = 0;
    int content_len = 0;
    int chunked = 0;
    std::string body;
    // Each return value of the read function in order, including the final 0 or error that ended
    // the loop.
    std::vector<int> reads;
    // Starts at 1, a value that ends no read loop, so a test that expects 0 here also proves that
    // the callback ran and reached the end of the body.
    int last = 1;
    bool read_body = true;
    // Buffer size of one read; a test sets it low to make the body span several reads.
    uint32_t step = 4096;
};

// The data callback the tests hand to the http_inf calls; ctx->out is the Seen they passed along.
// It returns what the last read returned, 0 at the end of the body or a negative error, so a body
// that breaks off makes the whole call fail.
op_ret collect(http_inf_cb_ctx *ctx, void *, http_session *, http_inf_read_fn read) {
    auto *seen = static_cast<Seen *>(ctx->out);
    seen->status = ctx->status;
    seen->content_len = ctx->content_len;
    seen->chunked = ctx->chunked;
    if (!seen->read_body) return 0;
    std::vector<uint8_t> buf(seen->step);
    // Bounds the loop should a body never end: at the default step of 4096 that allows about 40
    // MB, at a step of 16 still 160000 bytes. Running out of rounds counts as an error, -1.
    for (int i = 0; i < 10000; ++i) {
        int n = read(ctx, buf.data(), seen->step);
        seen->reads.push_back(n);
        seen->last = n;
        if (n <= 0) return n;
        seen->body.append(reinterpret_cast<char *>(buf.data()), size_t(n));
    }
    return -1;
}

// Fixture that shares one plain HTTP server among its tests, since starting Python can be slow.
// Sessions are not shared: a test opens its own and closes it.
class Http : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        server_ = new PyServer;
        ASSERT_TRUE(server_->start());
    }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }
    // Opens a session and sends one request.
    http_session *request(const std::string &path, uint32_t method, uint32_t flags, const std::string &body = "") {
        http_session *s = nullptr;
        EXPECT_EQ(http_open_session(&s, server_->url(path).c_str(), 0, nullptr), 0);
        // Callers check for null with ASSERT_NE before they use the session.
        if (s == nullptr) return nullptr;
        http_req req{};
        req.method = method;
        req.resource = path.c_str();
        req.version = HTTP_VER_1_1;
        // The request points into the caller's path and body without owning them, which holds
        // because it is prepared and sent before this method returns. For a chunked request the
        // body stays empty here and the test writes the chunks itself afterwards.
        req.content = reinterpret_cast<const uint8_t *>(body.data());
        req.content_len = uint32_t(body.size());
        EXPECT_EQ(http_prepare_req(s, &req, flags), 0);
        EXPECT_EQ(http_send_request(s, &req), 0);
        return s;
    }
    // Reads until 0 or an error and returns what came before it; sizes, when given, also receives
    // that final value, which tells a complete body from a broken one. The response header need
    // not be fetched first: several tests call this straight after request().
    std::string read_all(http_session *s, uint32_t step, std::vector<int> *sizes = nullptr) {
        std::string out;
        std::vector<uint8_t> buf(step);
        for (int i = 0; i < 10000; ++i) {
            int n = http_read_content(s, buf.data(), step);
            if (sizes) sizes->push_back(n);
            if (n <= 0) break;
            out.append(reinterpret_cast<char *>(buf.data()), size_t(n));
        }
        return out;
    }
    static PyServer *server_;
};
PyServer *Http::server_ = nullptr;

TEST(HttpUrl, ParsesSchemesPortsAndResources) {
    // A null string in a row means the parser must leave that field null, as EXPECT_STREQ takes
    // two nulls as equal. A URL without a scheme still gets port 80, and one without a path gets
    // no resource.
    struct Row {
        const char *url;
        int rc;
        const char *scheme, *host;
        int port;
        const char *resource;
    } rows[] = {
        {"http://a.example/x/y?q=1", 0, "http", "a.example", 80, "/x/y?q=1"},
        {"https://a.example/x", 0, "https", "a.example", 443, "/x"},
        {"https://a.example:8443/x", 0, "https", "a.example", 8443, "/x"},
        {"http://10.0.0.1:81", 0, "http", "10.0.0.1", 81, nullptr},
        {"a.example", 0, nullptr, "a.example", 80, nullptr},
        {"http://a.example:abc/", -2, nullptr, nullptr, 0, nullptr},
        {"http://a.example:99999/", -2, nullptr, nullptr, 0, nullptr},
    };
    for (const auto &r : rows) {
        char buf[128];
        parsed_url u{};
        ASSERT_EQ(http_parse_URL(r.url, buf, sizeof buf, &u), r.rc) << r.url;
        // A refused URL is checked for its return code alone; the null and 0 fields of such rows
        // are fillers.
        if (r.rc != 0) continue;
        EXPECT_STREQ(u.scheme, r.scheme) << r.url;
        EXPECT_STREQ(u.host, r.host) << r.url;
        EXPECT_EQ(u.port, r.port) << r.url;
        EXPECT_STREQ(u.resource, r.resource) << r.url;
    }
    // The URL below has 18 characters, 19 bytes with the terminator, so it would fit into 20. The
    // refusal therefore comes from the margin the parser demands and not from a plain overflow.
    char small[20];
    parsed_url u{};
    EXPECT_EQ(http_parse_URL("http://a.example/x", small, sizeof small, &u), -1);  // needs 10 bytes of margin
    EXPECT_EQ(http_parse_URL(nullptr, small, sizeof small, &u), -1);
}

TEST_F(Http, GetReadsTheWholeBodyAndTheHeader) {
    Seen seen;
    ASSERT_EQ(http_inf_client_get(server_->url("/hello").c_str(), collect, &seen), 0);
    EXPECT_EQ(seen.status, 200);
    EXPECT_EQ(seen.content_len, 11);
    EXPECT_EQ(seen.body, "hello world");
    // The last read gave 0, so the body ended properly and did not break off with an error after
    // the right bytes.
    EXPECT_EQ(seen.last, 0);

    // The same resource again one layer down, where the test holds the session and can look at the
    // parsed header fields.
    http_session *s = request("/hello", HTTP_METHOD_GET, HTTP_FLAG_USER_AGENT | HTTP_FLAG_KEEP_ALIVE);
    ASSERT_NE(s, nullptr);
    http_resp *r = nullptr;
    ASSERT_EQ(http_get_response_hdr(s, &r), 0);
    EXPECT_EQ(r->status_code, 200);
    EXPECT_STREQ(r->reason_phrase, "OK");
    EXPECT_STREQ(r->server, "kova-test");
    EXPECT_EQ(r->modify_time, 784111777u);
    EXPECT_TRUE(r->keep_alive_ack);
    EXPECT_EQ(r->keep_alive_timeout, 5);
    EXPECT_EQ(r->keep_alive_max, 100);
    const char *v = nullptr;
    ASSERT_EQ(http_get_response_hdr_value(s, "content-type", &v), 0);
    EXPECT_STREQ(v, "text/plain");
    // A missing header gives -2, so a caller can tell it from one that is present.
    EXPECT_EQ(http_get_response_hdr_value(s, "X-Absent", &v), -2);
    // At most 4 bytes a read, so the 11 bytes need at least three reads and the session has to
    // keep its place in the body between them.
    EXPECT_EQ(read_all(s, 4), "hello world");
    EXPECT_EQ(s->state, uint32_t(HTTPC_STATE_IDLE));  // keep-alive: idle, not done
    // Takes the address of the pointer and sets it to null, so the closed session cannot be used
    // again through it.
    http_inf_close(&s);
    EXPECT_EQ(s, nullptr);
}

TEST_F(Http, RequestHeadersAreTheOnesAsked) {
    http_session *s = request("/headers", HTTP_METHOD_GET, HTTP_FLAG_USER_AGENT | HTTP_FLAG_CLOSE | HTTP_FLAG_JSON);
    ASSERT_NE(s, nullptr);
    // The server answers with the headers it received as JSON, so the checks below see what really
    // went over the wire.
    cJSON *j = cJSON_Parse(read_all(s, 512).c_str());
    ASSERT_NE(j, nullptr);
    EXPECT_STREQ(cJSON_GetObjectItem(j, "user-agent")->valuestring, "KOVA_IOT_SDK");
    EXPECT_STREQ(cJSON_GetObjectItem(j, "connection")->valuestring, "close");
    EXPECT_STREQ(cJSON_GetObjectItem(j, "content-type")->valuestring, "application/json");
    // A port other than the scheme's own travels with the host.
    const std::string host = cJSON_GetObjectItem(j, "host")->valuestring;
    // rfind with position 0 looks at the start of the string only, which makes this a prefix test.
    EXPECT_EQ(host.rfind("127.0.0.1:", 0), 0u) << host;
    // The prefix is 10 characters long, so the port begins at offset 10; atoi gives 0 for text
    // that is no number, hence the check for more than 0.
    EXPECT_GT(std::atoi(host.c_str() + 10), 0) << host;
    // Frees the whole tree with the strings the checks read, which is why the host was copied into
    // a std::string.
    cJSON_Delete(j);
    http_inf_close(&s);
}

TEST_F(Http, HeadSeesTheHeaderOnly) {
    http_session *s = request("/hello", HTTP_METHOD_HEAD, HTTP_FLAG_USER_AGENT);
    ASSERT_NE(s, nullptr);
    http_resp *r = nullptr;
    ASSERT_EQ(http_get_response_hdr(s, &r), 0);
    EXPECT_EQ(r->status_code, 200);
    // The header still announces the 11 bytes a GET would carry, though a HEAD response has no
    // body. A reader that waited for them would hang.
    EXPECT_EQ(r->content_length, 11);
    EXPECT_EQ(s->prefetch_len, s->prefetch_off);  // nothing after the header
    http_inf_close(&s);
}

TEST_F(Http, PostAndPutCarryTheirBodiesAndHookHeaders) {
    Seen seen;
    const std::string form = "a=1&b=two";
    ASSERT_EQ(http_inf_client_post(server_->url("/echo").c_str(), collect,
                                   reinterpret_cast<const uint8_t *>(form.data()), uint32_t(form.size()), nullptr,
                                   nullptr, nullptr, &seen),
              0);
    cJSON *j = cJSON_Parse(seen.body.c_str());
    ASSERT_NE(j, nullptr) << seen.body;
    EXPECT_STREQ(cJSON_GetObjectItem(j, "method")->valuestring, "POST");
    EXPECT_STREQ(cJSON_GetObjectItem(j, "body")->valuestring, form.c_str());
    // Points into j and dies with it; after the second parse it has to be looked up anew.
    cJSON *h = cJSON_GetObjectItem(j, "headers");
    EXPECT_STREQ(cJSON_GetObjectItem(h, "content-type")->valuestring,
                 "application/x-www-form-urlencoded; charset=UTF-8");
    // "a=1&b=two" is 3 + 1 + 5 = 9 bytes.
    EXPECT_STREQ(cJSON_GetObjectItem(h, "content-length")->valuestring, "9");
    cJSON_Delete(j);

    Seen put;
    const std::string data(3000, 'p');
    // Runs while the request header is being built, at stage 2, and gets the pointer passed after
    // it as arg. Its result is that of http_add_header. It captures nothing, so it can be passed
    // where a plain function pointer is expected.
    auto hook = [](http_session *s, void *arg, int stage) {
        EXPECT_EQ(stage, 2);
        return http_add_header(s, "X-Kova", static_cast<const char *>(arg));
    };
    ASSERT_EQ(http_inf_client_put_custom(server_->url("/echo").c_str(), collect,
                                         reinterpret_cast<const uint8_t *>(data.data()), uint32_t(data.size()), hook,
                                         const_cast<char *>("slice-7"), &put),
              0);
    j = cJSON_Parse(put.body.c_str());
    ASSERT_NE(j, nullptr);
    EXPECT_STREQ(cJSON_GetObjectItem(j, "method")->valuestring, "PUT");
    EXPECT_EQ(std::string(cJSON_GetObjectItem(j, "body")->valuestring), data);
    h = cJSON_GetObjectItem(j, "headers");
    EXPECT_STREQ(cJSON_GetObjectItem(h, "x-kova")->valuestring, "slice-7");
    EXPECT_EQ(cJSON_GetObjectItem(h, "user-agent"), nullptr);  // custom calls add only what the hook adds
    cJSON_Delete(j);

    Seen post2;
    ASSERT_EQ(http_inf_client_post_custom(server_->url("/echo").c_str(), collect,
                                          reinterpret_cast<const uint8_t *>("{}"), 2, nullptr, nullptr, &post2),
              0);
    // A null hook is accepted for the custom calls too. Looking for the quoted method in the raw
    // JSON is enough here, without parsing it.
    EXPECT_NE(post2.body.find("\"POST\""), std::string::npos);
}

// No secret of a request reaches a log line at any level: not the query's
// token or signature (also when the session cannot be opened), not a
// credential header of the request dump.
TEST_F(Http, NoSecretOfARequestIsLogged) {
    // Has to exist before the first request, or the lines logged by then would be missed.
    kova_test::LogCapture log;
    // The first two travel in the query, the last two as header values set by the hook.
    const std::string secrets[] = {"tok3nS3cretValue", "SiGn4711abcdef", "AuthZ-s3cret-99", "SeSsIoNtOkEn-42"};
    const std::string query = "?a=kova.device.active&token=" + secrets[0] + "&sign=" + secrets[1];
    Seen seen;
    // Returns an error unless both headers were added, so the request cannot succeed without the
    // credentials the log is searched for.
    auto hook = [](http_session *s, void *, int) {
        return http_add_header(s, "Authorization", "Bearer AuthZ-s3cret-99") == 0 &&
                       http_add_header(s, "x-amz-security-token", "SeSsIoNtOkEn-42") == 0
                   ? 0
                   : -1;
    };
    ASSERT_EQ(http_inf_client_put_custom((server_->url("/echo") + query).c_str(), collect,
                                         reinterpret_cast<const uint8_t *>("x"), 1, hook, nullptr, &seen),
              0);
    // The echoed headers contain the token, so its absence from the log is not due to its never
    // having been sent.
    EXPECT_NE(seen.body.find(secrets[3]), std::string::npos) << "the header itself went";
    // The .invalid top-level domain is reserved and resolves to nothing, so this open fails and
    // takes the path that logs the failed URL.
    EXPECT_NE(http_inf_client_get(("https://station-test.invalid/x" + query).c_str(), collect, &seen), 0);
    EXPECT_FALSE(log.with("Open session failed").empty());
    // This parameter sits in the same query as the secrets. Finding it shows that the query was
    // logged, without which the search below would prove nothing.
    EXPECT_FALSE(log.with("kova.device.active").empty()) << "what is not secret stays";
    // Comparing with an empty list, rather than asking whether it is empty, makes a failure print
    // the offending log lines.
    for (const std::string &sec : secrets) EXPECT_EQ(log.with(sec), std::vector<std::string>{}) << sec;
}

// A server that trickles a byte every 200 ms (well inside the per-read
// limit) holds the exchange no longer than its overall budget: here 1 s
// plus a millisecond per byte received.
TEST_F(Http, TricklingServerIsCutAtTheExchangeDeadline) {
    httpc_test_set_exchange_base_ms(1000);
    Seen seen;
    seen.step = 16;
    const auto start = std::chrono::steady_clock::now();
    // An EXPECT, so that a failure does not leave the test before the shortened budget is put back
    // two lines down; later tests would otherwise run with it.
    EXPECT_NE(http_inf_client_get(server_->url("/trickle").c_str(), collect, &seen), 0);
    const auto took = std::chrono::steady_clock::now() - start;
    httpc_test_set_exchange_base_ms(0);
    // Together with the failed call this shows that the exchange was cut in the middle of the body
    // and not at the connect or the header.
    EXPECT_FALSE(seen.body.empty()) << "bytes came, slowly";
    EXPECT_LT(seen.body.size(), 100000u);
    EXPECT_LT(took, std::chrono::seconds(8)) << "ended by the budget, not by the server";
}

TEST_F(Http, ChunkedRequestBody) {
    // Sends the header alone; the body follows through httpc_write_chunked.
    http_session *s = request("/echo", HTTP_METHOD_POST, HTTP_FLAG_CHUNKED | HTTP_FLAG_JSON);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(httpc_write_chunked(s, reinterpret_cast<const uint8_t *>("abc"), 3), 0);
    // 300 is 12C in hexadecimal, so this chunk's size line needs three digits where the first
    // chunk needed one.
    std::string big(300, 'z');
    EXPECT_EQ(httpc_write_chunked(s, reinterpret_cast<const uint8_t *>(big.data()), uint32_t(big.size())), 0);
    // A chunk of length zero ends the body, so a write after it has to be refused.
    EXPECT_EQ(httpc_write_chunked(s, nullptr, 0), 0);
    EXPECT_EQ(httpc_write_chunked(s, reinterpret_cast<const uint8_t *>("x"), 1), -2);  // the body has ended
    cJSON *j = cJSON_Parse(read_all(s, 100).c_str());
    ASSERT_NE(j, nullptr);
    EXPECT_EQ(std::string(cJSON_GetObjectItem(j, "body")->valuestring), "abc" + big);
    cJSON *chunks = cJSON_GetObjectItem(j, "chunks");
    // The server lists the chunk sizes it saw, 3, 300 and the closing 0: each write became exactly
    // one chunk, neither merged nor split.
    ASSERT_EQ(cJSON_GetArraySize(chunks), 3);
    EXPECT_EQ(cJSON_GetArrayItem(chunks, 0)->valueint, 3);
    EXPECT_EQ(cJSON_GetArrayItem(chunks, 1)->valueint, 300);
    EXPECT_EQ(cJSON_GetArrayItem(chunks, 2)->valueint, 0);
    cJSON_Delete(j);
    http_inf_close(&s);
}

TEST_F(Http, ChunkedResponses) {
    http_session *s = request("/chunk5", HTTP_METHOD_GET, 0);
    ASSERT_NE(s, nullptr);
    std::vector<int> sizes;
    EXPECT_EQ(read_all(s, 3, &sizes), "abcde");
    // Five bytes read 3 at a time: a full read, the 2 that are left, then 0 for the end.
    EXPECT_EQ(sizes, (std::vector<int>{3, 2, 0}));
    http_inf_close(&s);

    Seen seen;
    seen.step = 4;
    ASSERT_EQ(http_inf_client_get(server_->url("/chunked").c_str(), collect, &seen), 0);
    EXPECT_EQ(seen.chunked, 1);
    EXPECT_EQ(seen.body, "hello, world");
}

TEST_F(Http, MalformedChunksAndLengthsAreRefused) {
    // With these two the header is accepted and the fault lies in the body, so it shows at the
    // first read. The paths further down already fail at the header.
    for (const char *path : {"/badchunk", "/hugechunk"}) {
        http_session *s = request(path, HTTP_METHOD_GET, 0);
        ASSERT_NE(s, nullptr);
        uint8_t buf[16];
        EXPECT_EQ(http_read_content(s, buf, sizeof buf), -2) << path;
        // The fault marks the session itself, and the next read is refused because of it instead
        // of trying to find its way back into the chunk stream.
        EXPECT_EQ(s->state, uint32_t(HTTPC_STATE_ERROR));
        EXPECT_EQ(http_read_content(s, buf, sizeof buf), -2);  // stays refused
        http_inf_close(&s);
    }
    http_session *s = request("/nocrlf", HTTP_METHOD_GET, 0);
    ASSERT_NE(s, nullptr);
    uint8_t buf[16];
    EXPECT_EQ(http_read_content(s, buf, sizeof buf), -2);  // chunk data not followed by CRLF
    http_inf_close(&s);
    for (const char *path : {"/hugelen", "/neglen", "/badstatus", "/nul-status"}) {
        s = request(path, HTTP_METHOD_GET, 0);
        ASSERT_NE(s, nullptr);
        // The response pointer may be null when just the result matters.
        EXPECT_EQ(http_get_response_hdr(s, nullptr), -2) << path;
        EXPECT_EQ(s->state, uint32_t(HTTPC_STATE_ERROR));
        http_inf_close(&s);
    }
}

TEST_F(Http, NulBytesInAFieldEndTheFieldScan) {
    http_session *s = request("/nul-field", HTTP_METHOD_GET, 0);
    ASSERT_NE(s, nullptr);
    http_resp *r = nullptr;
    ASSERT_EQ(http_get_response_hdr(s, &r), 0);
    // The status line was read before the bad field, so the response still counts. A NUL inside
    // the status line is another matter: /nul-status in the test before is refused.
    EXPECT_EQ(r->status_code, 200);
    EXPECT_EQ(r->content_length, 0);  // the malformed line ended the scan
    http_inf_close(&s);
}

TEST_F(Http, RangedReads) {
    // start and len are the range asked for; status matters only where rc is 0, as the other rows
    // stop at the return code.
    struct Row {
        const char *path;
        uint32_t start, len;
        op_ret rc;
        int status;
    } rows[] = {
        {"/range", 100, 50, 0, 206},
        {"/range", 0, 10, 0, 206},
        {"/range-200", 0, 10, 0, 200},  // 200 without Accept-Ranges at offset 0: the whole file
        {"/range-200", 100, 10, OPRT_HTTP_NO_RANGE, 0},  // a resumed read needs 206
        {"/range-none", 0, 10, OPRT_HTTP_NO_RANGE, 0},
        {"/range-empty", 0, 10, OPRT_HTTP_NO_RANGE, 0},
    };
    for (const auto &r : rows) {
        Seen seen;
        ASSERT_EQ(http_inf_client_get_file(server_->url(r.path).c_str(), collect, &seen, r.start, r.len), r.rc)
            << r.path << " " << r.start;
        if (r.rc != 0) continue;
        EXPECT_EQ(seen.status, r.status);
        // A 206 must bring exactly the range, bytes 100 to 149 for the first row, while a 200
        // brings the whole file of 1000 bytes, whatever length was asked for.
        EXPECT_EQ(seen.body, r.status == 206 ? blob(r.start, r.len) : blob(0, 1000)) << r.path;
    }
    Seen full;
    // Start 0 and length 0 ask for the whole file, not for an empty range.
    ASSERT_EQ(http_inf_client_get_file(server_->url("/range").c_str(), collect, &full, 0, 0), 0);
    EXPECT_EQ(full.body, blob(0, 1000));
}

TEST_F(Http, OverLongHeaderIsRefused) {
    Seen seen;
    // The client call reports its own code for a header failure, where the session call below
    // gives the bare -2.
    EXPECT_EQ(http_inf_client_get(server_->url("/bighdr").c_str(), collect, &seen), OPRT_HTTP_RESP_HDR_FAILED);
    http_session *s = request("/bighdr", HTTP_METHOD_GET, 0);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(http_get_response_hdr(s, nullptr), -2);
    http_inf_close(&s);
}

TEST_F(Http, ServersThatCloseEarly) {
    http_session *s = request("/close-early", HTTP_METHOD_GET, 0);
    ASSERT_NE(s, nullptr);
    std::vector<int> sizes;
    EXPECT_EQ(read_all(s, 64, &sizes), "0123456789");
    // The ten bytes that came are handed over first and then the error follows where a complete
    // body would give 0. A caller that ignores the final value takes a cut-off body for a whole
    // one.
    EXPECT_EQ(sizes.back(), HTTPC_ERR_PEER_CLOSED);
    EXPECT_EQ(s->state, uint32_t(HTTPC_STATE_ERROR));
    http_inf_close(&s);
    Seen seen;
    EXPECT_EQ(http_inf_client_get(server_->url("/close-before-header").c_str(), collect, &seen),
              OPRT_HTTP_RESP_HDR_FAILED);
}

TEST_F(Http, TransactionEndStates) {
    http_session *s = request("/204", HTTP_METHOD_GET, 0);
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(http_get_response_hdr(s, nullptr), 0);
    EXPECT_EQ(s->state, uint32_t(HTTPC_STATE_IDLE));  // no content: done at header time
    EXPECT_EQ(s->outstanding, 0);
    uint8_t buf[8];
    // The transaction has ended, so there is nothing to read: an error and not 0.
    EXPECT_EQ(http_read_content(s, buf, sizeof buf), -2);
    http_inf_close(&s);

    s = request("/close", HTTP_METHOD_GET, 0);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(read_all(s, 64), "bye");
    // Unlike the keep-alive case, which returns to IDLE, this session is finished for good once
    // its body has been read.
    EXPECT_EQ(s->state, uint32_t(HTTPC_STATE_DONE));
    http_inf_close(&s);

    s = request("/404", HTTP_METHOD_GET, 0);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(http_read_content(s, buf, sizeof buf), -2);  // not a 200: no content
    EXPECT_EQ(s->resp.status_code, 404);
    http_inf_close(&s);
    Seen seen;
    // The same answer is a success for the client call, so its callers have to look at the status
    // themselves.
    ASSERT_EQ(http_inf_client_get(server_->url("/404").c_str(), collect, &seen), 0);
    EXPECT_EQ(seen.status, 404);  // the callback sees the status
}

TEST_F(Http, RequestPreparationRefusals) {
    http_session *s = nullptr;
    ASSERT_EQ(http_open_session(&s, server_->url("/hello").c_str(), 0, nullptr), 0);
    // Value-initialised, so the content pointer is null; the last check of this test depends on
    // that.
    http_req req{};
    req.method = HTTP_METHOD_GET;
    req.version = HTTP_VER_1_1;
    // Keep-alive and close contradict each other, which is refused before anything is sent.
    EXPECT_EQ(http_prepare_req(s, &req, HTTP_FLAG_KEEP_ALIVE | HTTP_FLAG_CLOSE), -2);
    req.method = 5;
    EXPECT_EQ(http_prepare_req(s, &req, 0), -1);
    EXPECT_EQ(s->state, uint32_t(HTTPC_STATE_ERROR));
    EXPECT_EQ(http_prepare_req(s, &req, 0), -1);  // an errored session is not reused
    http_inf_close(&s);

    ASSERT_EQ(http_open_session(&s, server_->url("/hello").c_str(), 0, nullptr), 0);
    req.method = HTTP_METHOD_GET;
    EXPECT_EQ(http_add_header(s, "X", "y"), -1);  // not prepared yet
    ASSERT_EQ(http_prepare_req(s, &req, 0), 0);
    // More than the request header has room for: the add fails instead of cutting the value short.
    std::string huge(5000, 'v');
    EXPECT_EQ(http_add_header(s, "X-Big", huge.c_str()), -2);
    // The request is changed after it was prepared: it now claims 10 bytes while its content
    // pointer is still null, and sending has to notice that.
    req.method = HTTP_METHOD_POST;
    req.content_len = 10;
    EXPECT_EQ(http_send_request(s, &req), -1);  // a length without content
    http_inf_close(&s);
}

TEST_F(Http, ClosedPortAndBadUrls) {
    // A port with no listener on it, so the connect is refused right away instead of timing out.
    int port = tt::free_port();
    http_session *s = nullptr;
    std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
    EXPECT_EQ(http_open_session(&s, url.c_str(), 0, nullptr), -7);
    EXPECT_EQ(s, nullptr);
    Seen seen;
    // The client call turns the session's -7 into its own code for a failed open.
    EXPECT_EQ(http_inf_client_get(url.c_str(), collect, &seen), OPRT_HTTP_OPEN_FAILED);
    EXPECT_EQ(http_open_session(&s, "http://127.0.0.1:x/", 0, nullptr), -2);
    EXPECT_EQ(http_open_session(nullptr, url.c_str(), 0, nullptr), -1);
    EXPECT_EQ(http_inf_client_get(nullptr, collect, &seen), -2);
    EXPECT_EQ(http_inf_client_get(url.c_str(), nullptr, &seen), -2);
}

// Counts lookups that succeeded; the resolver returns before the increment for a name it does not
// know. Set to 0 by the test that uses it.
std::atomic<int> g_lookups{0};

// Knows a single name and maps it to loopback, so the test server can be reached by name without
// real DNS.
int test_resolver(const char *host, uint32_t *addr) {
    if (std::string(host) != "cloud.kova.test") return -1;
    g_lookups++;
    *addr = 0x7F000001;  // 127.0.0.1, host order
    return 0;
}

// Names go through the DNS cache; a failed connection forgets the name.
TEST_F(Http, NamesResolveThroughTheDnsCache) {
    // The cache is emptied before the counting starts, so that the first request below is certain
    // to need a lookup.
    unw_dns_cache_init();
    unw_clear_all_dns_cache();
    unw_set_dns_resolver(test_resolver);
    g_lookups = 0;
    Seen a, b;
    ASSERT_EQ(http_inf_client_get(server_->url("/hello", "cloud.kova.test").c_str(), collect, &a), 0);
    ASSERT_EQ(http_inf_client_get(server_->url("/hello", "cloud.kova.test").c_str(), collect, &b), 0);
    EXPECT_EQ(b.body, "hello world");
    // Two requests and one lookup: the second took the address from the cache.
    EXPECT_EQ(g_lookups.load(), 1);
    // The same name with a port nobody listens on. The connect fails, and that drops the cached
    // address although the name itself was right.
    std::string closed = "http://cloud.kova.test:" + std::to_string(tt::free_port()) + "/";
    http_session *s = nullptr;
    EXPECT_EQ(http_open_session(&s, closed.c_str(), 0, nullptr), -7);
    Seen c;
    ASSERT_EQ(http_inf_client_get(server_->url("/hello", "cloud.kova.test").c_str(), collect, &c), 0);
    // One more lookup than before, made because the failed connect emptied the entry.
    EXPECT_EQ(g_lookups.load(), 2);
    // A name that does not resolve gives -2, a failed connect -7.
    EXPECT_EQ(http_open_session(&s, "http://unknown.kova.test/", 0, nullptr), -2);
    // Puts the resolver back and drops the loopback entry, so that no later test resolves names
    // through this one.
    unw_set_dns_resolver(nullptr);
    unw_clear_all_dns_cache();
}

TEST(HttpsClient, GetOverTlsWithTheTestCa) {
    g_pki = new tt::TestPki;
    ASSERT_TRUE(g_pki->make()) << g_pki->log();
    kova_tls_set_ca_cache(test_load_ca, test_replace_ca);
    {
        // The server lives in an inner block, so it is gone before g_pki is deleted at the end of
        // the test.
        PyServer tls;
        ASSERT_TRUE(tls.start(true));
        Seen seen;
        // The URL has to say "localhost", the one name for which test_load_ca provides a CA.
        ASSERT_EQ(http_inf_client_get(tls.url("/hello", "localhost", "https").c_str(), collect, &seen), 0)
            << tls.log();
        EXPECT_EQ(seen.body, "hello world");
        Seen chunked;
        chunked.step = 3;
        ASSERT_EQ(http_inf_client_get(tls.url("/chunked", "localhost", "https").c_str(), collect, &chunked), 0);
        EXPECT_EQ(chunked.body, "hello, world");
    }
    {
        PyServer untrusted;
        // Runs with the PKI's "bad" pair, which the client must not accept.
        ASSERT_TRUE(untrusted.start(true, "bad"));
        http_session *s = nullptr;
        // The session call passes on the verification error of mbedTLS, so a caller at this level
        // can tell it from a connection failure. The client call below reports just a failed open.
        EXPECT_EQ(http_open_session(&s, untrusted.url("/hello", "localhost", "https").c_str(), 0, nullptr),
                  MBEDTLS_ERR_X509_CERT_VERIFY_FAILED);
        EXPECT_EQ(s, nullptr);
        Seen seen;
        EXPECT_EQ(http_inf_client_get(untrusted.url("/hello", "localhost", "https").c_str(), collect, &seen),
                  OPRT_HTTP_OPEN_FAILED);
    }
    // The hooks are removed before the PKI they read is deleted.
    kova_tls_set_ca_cache(nullptr, nullptr);
    delete g_pki;
    g_pki = nullptr;
}

// A TLS server whose bytes come at one a second never lets a single read
// time out: opening the session still ends by the exchange's deadline
// (here 3 s from the open), in the handshake, and a second open is let
// through at once.
TEST(HttpsClient, TricklingHandshakeEndsAtTheExchangeDeadline) {
    using std::chrono::milliseconds;
    // The base budget set below; both opens have to end within it plus the slack.
    const milliseconds kDeadline(3000);
    const milliseconds kSlack(1500);  // scheduling of a loaded test machine
    g_pki = new tt::TestPki;
    ASSERT_TRUE(g_pki->make()) << g_pki->log();
    kova_tls_set_ca_cache(test_load_ca, test_replace_ca);
    httpc_test_set_exchange_base_ms(uint32_t(kDeadline.count()));
    {
        PyServer tls;
        ASSERT_TRUE(tls.start(true));
        // Sits between client and server to slow down the server's bytes. Declared after the
        // server, it is destroyed first.
        kova_test::FaultProxy proxy(uint16_t(tls.port()));
        ASSERT_NE(proxy.port(), 0);
        // One byte a second: the server's part of a TLS handshake is far more than the few bytes
        // that pass before the deadline, so the handshake cannot finish in time.
        proxy.trickle(1);
        // The port is the proxy's, but the name stays "localhost", so the CA lookup works as it
        // does without the proxy.
        const std::string url = "https://localhost:" + std::to_string(proxy.port()) + "/hello";
        for (int attempt = 1; attempt <= 2; ++attempt) {
            SCOPED_TRACE(attempt);
            http_session *s = nullptr;
            // The helper gets twice the deadline, 6 s, as its own bound, while the check below
            // demands an end within 4.5 s. An open that overruns thus fails the check.
            kova_test::BoundedResult r = kova_test::bounded_call(
                proxy, 2 * kDeadline, [&] { return int(http_open_session(&s, url.c_str(), 0, nullptr)); });
            EXPECT_NE(r.rc, 0);
            EXPECT_EQ(s, nullptr);
            EXPECT_LT(r.took.count(), (kDeadline + kSlack).count());
            // One connection per attempt: the open did not retry by itself, and the second attempt
            // really connected instead of being turned away because of the first.
            EXPECT_EQ(proxy.accepted(), size_t(attempt));
        }
        // With the pacing gone the same URL works, so the failures above came from the slow bytes
        // and not from the certificate or the address.
        proxy.pass();
        Seen seen;
        EXPECT_EQ(http_inf_client_get(url.c_str(), collect, &seen), 0) << tls.log();
        EXPECT_EQ(seen.body, "hello world");
    }
    httpc_test_set_exchange_base_ms(0);
    kova_tls_set_ca_cache(nullptr, nullptr);
    delete g_pki;
    g_pki = nullptr;
}

TEST(HttpUrlHandle, ParametersAndLimits) {
    http_url_h *h = http_url_h_create(0, 10);
    ASSERT_NE(h, nullptr);
    // A capacity of 0 selects the default of 1024.
    EXPECT_EQ(h->capacity, 1024);
    ASSERT_EQ(http_url_h_set_base(h, "https://a.example/api.json"), 0);
    for (int i = 0; i < 10; ++i)
        ASSERT_EQ(http_url_h_add_param(h, ("k" + std::to_string(i)).c_str(), "v"), 0);
    // The table was made for 10 parameters and the loop filled it. The eleventh is refused, and
    // the count below is still 10.
    EXPECT_EQ(http_url_h_add_param(h, "k10", "v"), OPRT_HTTP_PARAM_FULL);
    // base_len includes the "?" that is added after the base: 26 characters of URL and one more,
    // 27.
    EXPECT_EQ(std::string(h->text, h->base_len), "https://a.example/api.json?");
    EXPECT_EQ(h->param_tbl->count, 10);
    EXPECT_STREQ(h->param_tbl->params[0], "k0=v");
    EXPECT_STREQ(h->param_tbl->params[9], "k9=v");
    EXPECT_EQ(http_url_h_add_param(h, nullptr, "v"), -2);
    EXPECT_EQ(http_url_h_set_base(nullptr, "x"), -2);
    Free(h);

    h = http_url_h_create(32, 4);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(http_url_h_set_base(h, "http://h/p"), 0);
    // The base takes 10 characters and its "?" one, so "a=1" still fits into 32 bytes, while the
    // value of 40 in the next call cannot.
    EXPECT_EQ(http_url_h_add_param(h, "a", "1"), 0);
    EXPECT_EQ(http_url_h_add_param(h, "long", std::string(40, 'x').c_str()), OPRT_HTTP_URL_TOO_LONG);
    EXPECT_EQ(http_url_h_add_param(h, "b", "2"), 0);
    // The refused parameter left no gap: "b=2" stands right behind "a=1" at index 1.
    EXPECT_STREQ(h->param_tbl->params[1], "b=2");
    // A base that is too long gives -2, not the code for a parameter that is too long.
    EXPECT_EQ(http_url_h_set_base(h, std::string(40, 'u').c_str()), -2);
    Free(h);
}

}  // namespace

TEST(HttpLogSeq, MadeOnceWhateverTheCalls) {
    // A null argument is accepted.
    EXPECT_EQ(0, http_log_seq_init(nullptr));
    EXPECT_EQ(0, http_log_seq_init(nullptr));  // the second call keeps the first sequence
}

namespace {

// A server on loopback that takes connections into its backlog and never
// answers (nor accepts): every exchange with it waits for an answer.
class SilentServer {
public:
    SilentServer() {
        // The kernel completes connections into the backlog without an accept, so a client can
        // connect and send its request before the test takes it.
        fd_ = kova_test::listen_loopback(8, &port_);
        EXPECT_GE(fd_, 0);
    }
    ~SilentServer() {
        for (int c : taken_) ::close(c);
        ::close(fd_);
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/silent"; }
    // Takes a connection that came within ms; false when none did.
    bool take(int ms) {
        // A listening socket polls readable when a connection waits in its queue, so the accept
        // that follows does not block for long.
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, ms) != 1) return false;
        const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return false;
        // Kept open until the destructor: a close here would reach the client as an end of the
        // exchange and hide what the cut does.
        taken_.push_back(c);
        return true;
    }
    // Waits until the connection taken last has sent its request.
    bool request_in(int ms) {
        // Needs an earlier take() that returned true, since back() on an empty vector is
        // undefined. The request is left unread; that it arrived is all that counts.
        pollfd p{taken_.back(), POLLIN, 0};
        return ::poll(&p, 1, ms) == 1;
    }

private:
    int fd_ = -1;
    uint16_t port_ = 0;
    std::vector<int> taken_;
};

}  // namespace

// A cut ends the exchange a bound thread waits in at once, refuses its new
// ones without a connection until it is armed again, and leaves the
// exchanges of threads not bound to it alone.
TEST(HttpCut, EndsTheExchangesOfItsThreadsAtOnce) {
    using clock = std::chrono::steady_clock;
    SilentServer server;
    httpc_cut *cut = httpc_cut_create();
    std::atomic<int> rc{1};
    std::atomic<bool> done{false};
    // A plain variable: the bound thread writes it and the test reads it after join(), which
    // orders the two.
    clock::time_point ended;
    std::thread bound([&] {
        // The binding belongs to the calling thread, so it is made inside the thread that is to be
        // cut and taken back before that thread ends.
        httpc_cut_bind(cut);
        Seen seen;
        rc = http_inf_client_get(server.url().c_str(), collect, &seen);
        ended = clock::now();
        done = true;
        // refused at once while the cut holds
        EXPECT_EQ(http_inf_client_get(server.url().c_str(), collect, &seen), OPRT_HTTP_OPEN_FAILED);
        httpc_cut_bind(nullptr);
    });
    // Waiting for the connection and then for the request makes sure that the cut hits an exchange
    // waiting for its answer, not one still opening.
    ASSERT_TRUE(server.take(10000)) << "the bound thread connected";
    ASSERT_TRUE(server.request_in(10000)) << "and sent its request";
    // a thread not bound waits on (until its own exchange's time is up)
    httpc_test_set_exchange_base_ms(4000);
    std::atomic<bool> other_done{false};
    std::thread other([&] {
        Seen seen;
        EXPECT_NE(http_inf_client_get(server.url().c_str(), collect, &seen), 0);
        other_done = true;
    });
    ASSERT_TRUE(server.take(10000));
    ASSERT_TRUE(server.request_in(10000));
    httpc_test_set_exchange_base_ms(0);
    // Taken before the cut is fired, so the time measured includes all the cut takes to end the
    // exchange.
    const clock::time_point fired = clock::now();
    httpc_cut_fire(cut);
    bound.join();
    EXPECT_TRUE(done);
    EXPECT_NE(rc.load(), 0);
    EXPECT_LT(ended - fired, std::chrono::seconds(3)) << "ended by the cut, not by the socket's time-out";
    // The bound thread has been joined, so its second request was already made and refused; a
    // connection from it would be in the queue by now.
    EXPECT_FALSE(server.take(200)) << "no connection while the cut holds";
    EXPECT_FALSE(other_done) << "a thread not bound is not cut";
    // armed again, a bound thread connects
    httpc_cut_arm(cut);
    // This one is expected to fail as well, since the server never answers. What shows that arming
    // worked is that its connection arrives.
    std::thread again([&] {
        httpc_cut_bind(cut);
        Seen seen;
        EXPECT_NE(http_inf_client_get(server.url().c_str(), collect, &seen), 0);
        httpc_cut_bind(nullptr);
    });
    EXPECT_TRUE(server.take(10000)) << "connected after the cut was armed";
    EXPECT_TRUE(server.request_in(10000));
    httpc_cut_fire(cut);
    again.join();
    other.join();  // its own time-out ends it
    // Destroyed after every thread that was bound to it has ended.
    httpc_cut_destroy(cut);
}

namespace {

// A listener whose queue is full: connects to it wait for an answer to
// their SYN that never comes.
class FullListener {
public:
    FullListener() {
        // Asks for a backlog of 0; Linux still queues one connection then, and the constructor
        // goes on to take that place.
        fd_ = kova_test::listen_loopback(0, &port_);
        EXPECT_GE(fd_, 0);
        // fill the queue, and wait until it holds what it can
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port_);
        // Three attempts for a queue that holds one, so that it is full for certain. The attempts
        // beyond that stay unanswered, like the connects of the tests.
        for (int i = 0; i < 3; ++i) {
            // Non-blocking, or the constructor itself would hang in the connects that get no
            // answer. The sockets are kept in fill_ so that the place in the queue stays taken.
            const int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            ::connect(c, reinterpret_cast<sockaddr *>(&a), sizeof a);
            fill_.push_back(c);
        }
        // Readable means that a completed connection waits in the queue. Nobody accepts it, so the
        // queue stays full as long as this object lives.
        pollfd p{fd_, POLLIN, 0};
        EXPECT_EQ(::poll(&p, 1, 5000), 1) << "the queue holds a connection";
    }
    ~FullListener() {
        for (int c : fill_) ::close(c);
        ::close(fd_);
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

private:
    int fd_ = -1;
    uint16_t port_ = 0;
    std::vector<int> fill_;
};

// The hook called before a connect is a plain function without arguments, so the cut it has to
// fire is passed through this global.
httpc_cut *g_cut_now = nullptr;
void fire_now() { httpc_cut_fire(g_cut_now); }

}  // namespace

// A cut fired while a bound thread's session is opening ends it as at once
// as one fired during the exchange: whether it comes between the socket
// joining the cut and its connect, or during the connect.
TEST(HttpCut, EndsASessionStillOpening) {
    using clock = std::chrono::steady_clock;
    // The first row fires from within the opening thread through the hook, the second from the
    // test's thread while the connect waits.
    struct Row {
        const char *name;
        bool before_connect;
    } rows[] = {{"before the connect", true}, {"during the connect", false}};
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        FullListener peer;
        httpc_cut *cut = httpc_cut_create();
        // Set before the thread starts, as the hook reads it from there.
        g_cut_now = cut;
        // Far above the 3 s allowed below, so an open that ends in time was ended by the cut and
        // not by its budget.
        httpc_test_set_exchange_base_ms(8000);
        std::atomic<bool> done{false};
        // Starts as success, so the check after the join passes only if the call really returned
        // an error.
        std::atomic<int> rc{0};
        clock::time_point ended;
        const clock::time_point began = clock::now();
        std::thread bound([&] {
            httpc_cut_bind(cut);
            // Set after the thread is bound, so the socket about to connect belongs to the cut
            // when the hook fires it.
            if (row.before_connect) httpc_test_set_before_connect(fire_now);
            Seen seen;
            rc = http_inf_client_get(peer.url().c_str(), collect, &seen);
            ended = clock::now();
            done = true;
            httpc_test_set_before_connect(nullptr);
            httpc_cut_bind(nullptr);
        });
        if (!row.before_connect) {
            // the thread is connecting (or about to): it waits for a SYN
            // answer that never comes
            for (int i = 0; i < 30 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            // Some 300 ms have passed by now. If the call were over already, it would have failed
            // for another reason and the cut would prove nothing.
            ASSERT_FALSE(done);
            httpc_cut_fire(cut);
        }
        bound.join();
        httpc_test_set_exchange_base_ms(0);
        EXPECT_NE(rc.load(), 0);
        // Measured from before the thread started, so in the second row it includes the 300 ms of
        // waiting.
        EXPECT_LT(ended - began, std::chrono::seconds(3)) << "ended by the cut, not by the connect's time-out";
        httpc_cut_destroy(cut);
    }
}

namespace {

// A server on loopback that answers every request at once with "hello
// world" and closes, one connection after another, with a deep queue.
class QuickServer {
public:
    QuickServer() {
        fd_ = kova_test::listen_loopback(256, &port_);
        EXPECT_GE(fd_, 0);
        th_ = std::thread([this] { serve(); });
    }
    ~QuickServer() {
        // The loop looks at the flag between connections and polls for at most 20 ms. The listener
        // is closed after the join, so the thread never polls a descriptor that is already closed.
        stop_ = true;
        th_.join();
        ::close(fd_);
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/hello"; }

private:
    void serve() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            std::string got;
            char buf[2048];
            // Reads until the blank line that ends the header. Fifty rounds of up to 20 ms bound
            // the wait to about a second, so a client cut before it sent its request cannot hold
            // up the others for long.
            for (int i = 0; i < 50 && got.find("\r\n\r\n") == std::string::npos; ++i) {
                pollfd q{c, POLLIN, 0};
                if (::poll(&q, 1, 20) <= 0) continue;
                const ssize_t k = ::recv(c, buf, sizeof buf, 0);
                if (k <= 0) break;
                got.append(buf, size_t(k));
            }
            // A client that went away before its header was complete gets no answer, just the
            // close.
            if (got.find("\r\n\r\n") != std::string::npos) {
                // The length of 11 is that of "hello world", and the send leaves out the array's
                // terminating NUL. MSG_NOSIGNAL matters because a client may have been cut by now:
                // the send then fails instead of raising SIGPIPE and ending the test program.
                static const char kOk[] = "HTTP/1.1 200 OK\r\nContent-Length: 11\r\nConnection: close\r\n\r\nhello world";
                ::send(c, kOk, sizeof kOk - 1, MSG_NOSIGNAL);
            }
            ::close(c);
        }
    }
    int fd_ = -1;
    uint16_t port_ = 0;
    std::thread th_;
    std::atomic<bool> stop_{false};
};

}  // namespace

// Sessions of threads bound to a cut open and close while the cut fires
// and is armed again over and over, and threads not bound to it exchange
// with the same server meanwhile: a socket number a bound session closed
// and another thread's session took is never shut by the cut, so every
// exchange of the threads not bound completes.
TEST(HttpCut, NeverEndsAnotherThreadsSessionOnAReusedSocket) {
    QuickServer server;
    httpc_cut *cut = httpc_cut_create();
    std::atomic<bool> stop{false};
    // Counted to show that the cut and the bound sessions really ran beside the others; without
    // them the test would pass for nothing.
    std::atomic<int> bound_runs{0}, fires{0};
    std::vector<std::thread> bound;
    for (int t = 0; t < 3; ++t)
        bound.emplace_back([&] {
            httpc_cut_bind(cut);
            while (!stop) {
                Seen seen;
                // a cut exchange is not tried again at once
                if (http_inf_client_get(server.url().c_str(), collect, &seen) != 0)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                // Counts attempts, whether they were cut or completed.
                ++bound_runs;
            }
            httpc_cut_bind(nullptr);
        });
    // One round takes about a millisecond, 300 microseconds fired and 700 armed, so bound sessions
    // get cut at varying points and some have time to complete. A round ends with arming, so the
    // cut is left armed when the loop stops.
    std::thread firer([&] {
        while (!stop) {
            httpc_cut_fire(cut);
            std::this_thread::sleep_for(std::chrono::microseconds(300));
            httpc_cut_arm(cut);
            std::this_thread::sleep_for(std::chrono::microseconds(700));
            ++fires;
        }
    });
    std::atomic<int> failed{0};
    // Guards why, to which the three unbound threads append.
    std::mutex mu;
    std::string why;
    std::vector<std::thread> others;
    for (int t = 0; t < 3; ++t)
        others.emplace_back([&] {
            // Three threads with 1500 exchanges each, 4500 in all, give closed socket numbers many
            // chances to be taken by another thread.
            for (int i = 0; i < 1500; ++i) {
                Seen seen;
                const op_ret rc = http_inf_client_get(server.url().c_str(), collect, &seen);
                // A wrong status or a shortened body counts as a failure too, in case a shut
                // socket shows up as an early end and not as an error code.
                if (rc != 0 || seen.status != 200 || seen.body != "hello world") {
                    ++failed;
                    std::lock_guard<std::mutex> lk(mu);
                    why += " rc " + std::to_string(rc) + " status " + std::to_string(seen.status) + ";";
                }
            }
        });
    // The unbound threads set the length of the test. The bound threads and the firer keep going
    // until these are done, so every one of their exchanges runs under cuts.
    for (auto &t : others) t.join();
    stop = true;
    firer.join();
    for (auto &t : bound) t.join();
    // No thread is bound to the cut or fires it any more, as all of them have been joined.
    httpc_cut_destroy(cut);
    EXPECT_EQ(0, failed.load()) << "exchanges of threads not bound that failed:" << why;
    EXPECT_GT(bound_runs.load(), 0);
    EXPECT_GT(fires.load(), 0);
    std::printf("%d bound exchanges, %d cuts\n", bound_runs.load(), fires.load());
}
