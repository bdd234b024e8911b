// The session description: building, the writer's exact text, the parser
// of a peer's text (a captured python3-aiortc offer among them) and the
// negotiation of an answer.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "kova_sdp.h"

namespace {

// An offer python3-aiortc made (audio sendrecv with opus, PCMU, PCMA; video
// recvonly with VP8 and two H264 profiles, each with rtx; BUNDLE).
const char kAiortcOffer[] = R"(v=0
o=- 4006088788 4006088788 IN IP4 0.0.0.0
s=-
t=0 0
a=group:BUNDLE 0 1
a=msid-semantic:WMS *
m=audio 9 UDP/TLS/RTP/SAVPF 96 0 8
c=IN IP4 0.0.0.0
a=sendrecv
a=extmap:1 urn:ietf:params:rtp-hdrext:sdes:mid
a=extmap:2 urn:ietf:params:rtp-hdrext:ssrc-audio-level
a=mid:0
a=msid:4cb1fa5e-2989-4d34-b423-db4c37a7c831 06f7644f-2780-4478-9270-b5f648a304dc
a=rtcp:9 IN IP4 0.0.0.0
a=rtcp-mux
a=ssrc:3943484835 cname:6fd90005-8b3f-4bd9-880a-3ee628c2913d
a=rtpmap:96 opus/48000/2
a=rtpmap:0 PCMU/8000
a=rtpmap:8 PCMA/8000
a=end-of-candidates
a=ice-ufrag:njub
a=ice-pwd:X1xWh8jEdIIa4SHDPUoKUW
a=fingerprint:sha-256 8B:CF:0F:F1:03:7E:9A:7A:6E:B9:36:0F:EF:84:FA:87:27:31:30:F2:02:62:79:82:4F:03:CC:E6:E5:F8:7B:8A
a=setup:actpass
m=video 9 UDP/TLS/RTP/SAVPF 97 98 99 100 101 102
c=IN IP4 0.0.0.0
a=recvonly
a=extmap:1 urn:ietf:params:rtp-hdrext:sdes:mid
a=extmap:2 http://www.webrtc.org/experiments/rtp-hdrext/abs-send-time
a=mid:1
a=msid:4cb1fa5e-2989-4d34-b423-db4c37a7c831 f3748695-8201-4a3f-a0a1-9b008474bd2c
a=rtcp:9 IN IP4 0.0.0.0
a=rtcp-mux
a=ssrc-group:FID 88500306 2088179083
a=ssrc:88500306 cname:6fd90005-8b3f-4bd9-880a-3ee628c2913d
a=ssrc:2088179083 cname:6fd90005-8b3f-4bd9-880a-3ee628c2913d
a=rtpmap:97 VP8/90000
a=rtcp-fb:97 nack
a=rtcp-fb:97 nack pli
a=rtcp-fb:97 goog-remb
a=rtpmap:98 rtx/90000
a=fmtp:98 apt=97
a=rtpmap:99 H264/90000
a=rtcp-fb:99 nack
a=rtcp-fb:99 nack pli
a=rtcp-fb:99 goog-remb
a=fmtp:99 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42001f
a=rtpmap:100 rtx/90000
a=fmtp:100 apt=99
a=rtpmap:101 H264/90000
a=rtcp-fb:101 nack
a=rtcp-fb:101 nack pli
a=rtcp-fb:101 goog-remb
a=fmtp:101 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f
a=rtpmap:102 rtx/90000
a=fmtp:102 apt=101
a=end-of-candidates
a=ice-ufrag:ACS2
a=ice-pwd:STvYtS5rrkEwXqFsK1GQyb
a=fingerprint:sha-256 8B:CF:0F:F1:03:7E:9A:7A:6E:B9:36:0F:EF:84:FA:87:27:31:30:F2:02:62:79:82:4F:03:CC:E6:E5:F8:7B:8A
a=setup:actpass)";

// Raw string literals hold bare newlines, while the descriptions exchanged here end lines in CRLF,
// so each newline gets a carriage return put before it. The input must have bare newlines: text
// that already has CRLF would come out with two carriage returns. A last line without a newline
// stays unterminated, as in kAiortcOffer.
std::string crlf(const char *text) {
    std::string s;
    for (const char *p = text; *p; ++p) {
        if (*p == '\n') s += '\r';
        s += *p;
    }
    return s;
}

// The match is fixed at the end only: the line break right after the text rules out a longer line
// that merely starts with it. "m=video 9 UDP/TLS/RTP/SAVPF 99" is thus not found where the answer
// lists "99 100". Nothing ties the match to the start of a line.
bool has_line(const std::string &text, const std::string &line) {
    return text.find(line + "\r\n") != std::string::npos;
}

size_t count(const std::string &text, const std::string &what) {
    size_t n = 0;
    // The search resumes one character after each hit, so overlapping occurrences would be counted
    // too. Callers that need whole lines put the "\r\n" into the searched text.
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
}

// A browser session as the station answers it.
void local_browser(kova_p2p_sdp_t *l) {
    // The SSRCs 1111, 2222 and 3333 and the payload types 96 and 97 are the station's own. After
    // negotiation the SSRCs still appear in the answer, but the types give way to the offer's, so
    // a 99 or 102 in an answer shows that the mapping was made.
    kova_p2p_sdp_init(l, "session-1", "station-1", "sha-256 AA:BB", "lfrg", "local-password-0123456789", 1);
    kova_p2p_sdp_add_audio_codec(l, "PCMU", 0, 1111, 8000, 1);
    kova_p2p_sdp_add_video_codec(l, "H264", 96, 2222, 90000, "42001f");
    kova_p2p_sdp_add_rtx(l, 96, 97, 3333, 90000);
}

// Runs the whole answering path in its required order: set up both descriptions, parse the offer
// into r, negotiate l against r, then write l. Callers inspect l and r afterwards, so both are
// passed in. The checks are EXPECT because googletest's ASSERT macros only work in functions
// returning void.
std::string answer_to(const std::string &offer, kova_p2p_sdp_t *l, kova_p2p_sdp_t *r) {
    local_browser(l);
    // The remote side starts without identity or credentials, so whatever a test later reads from
    // r came from the parsed offer.
    kova_p2p_sdp_init(r, "", "", "", nullptr, nullptr, 2);
    EXPECT_EQ(kova_p2p_sdp_parse(r, offer.c_str()), 0);
    EXPECT_EQ(kova_p2p_sdp_negotiate(l, r, "offer"), 0);
    // The buffer is static and shared by all calls, which is harmless because the text is copied
    // into the returned string before the next call overwrites it.
    static char buf[8192];
    int n = kova_p2p_sdp_write_at(l, "answer", buf, sizeof buf, 1234);
    EXPECT_GT(n, 0);
    // A writer failure gives a negative length, which must not reach the string constructor as a
    // size. The empty string makes the caller's own checks fail instead.
    return n > 0 ? std::string(buf, (size_t)n) : std::string();
}

TEST(Sdp, AnswersTheAiortcOffer) {
    kova_p2p_sdp_t l, r;
    // The capture is stored with bare newlines, so it has to pass through crlf() first. The
    // hand-written offers in other tests spell out their line ends.
    std::string a = answer_to(crlf(kAiortcOffer), &l, &r);
    // Audio: of 96, 0 and 8 only PCMU (0) is taken.
    EXPECT_EQ(r.audio_codec_count, 1u);
    EXPECT_TRUE(has_line(a, "a=group:BUNDLE 0 1")) << a;
    // As the line must end after the 0, this also proves that the types 96 and 8 were left out and
    // not just placed behind it.
    EXPECT_TRUE(has_line(a, "m=audio 9 UDP/TLS/RTP/SAVPF 0")) << a;
    EXPECT_TRUE(has_line(a, "a=rtpmap:0 PCMU/8000")) << a;
    // Video: the first H264 (99) with its rtx (100).
    EXPECT_TRUE(has_line(a, "m=video 9 UDP/TLS/RTP/SAVPF 99 100")) << a;
    EXPECT_TRUE(has_line(a, "a=rtpmap:99 H264/90000")) << a;
    EXPECT_TRUE(has_line(a, "a=rtpmap:100 rtx/90000")) << a;
    EXPECT_TRUE(has_line(a, "a=fmtp:100 apt=99")) << a;
    // The offer has two H264 types that fit, 99 and 101. The first wins, and its parameter line
    // comes back character for character.
    EXPECT_TRUE(has_line(a, "a=fmtp:99 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42001f")) << a;
    // The group names the station's SSRCs from local_browser, media first and retransmission
    // second, not the pair 88500306 and 2088179083 of the offer.
    EXPECT_TRUE(has_line(a, "a=ssrc-group:FID 2222 3333")) << a;
    // The flag is 2 once the chosen codec has a retransmission type in the offer, here 100 through
    // its apt=99.
    EXPECT_EQ(l.rtx_flag, 2u);
    // An offer of actpass leaves the choice to the answerer, and the station takes the active
    // role.
    EXPECT_TRUE(has_line(a, "a=setup:active")) << a;
    // The offer's video section is recvonly, so seen from the station it is sendonly.
    EXPECT_TRUE(has_line(a, "a=sendonly")) << a;
    EXPECT_TRUE(has_line(a, "a=ice-ufrag:lfrg")) << a;
    // No candidate was added to l, so none may show up in the answer, even though the offer was
    // parsed and negotiated before.
    EXPECT_EQ(a.find("a=candidate"), std::string::npos);
    // Comparing the position with 0 requires the answer to begin with exactly these four lines, in
    // this order and with nothing between them.
    EXPECT_EQ(0u, a.find("v=0\r\no=- 1234 1 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n"));
    // The id is the station's own stream id. The offer's "WMS *" must not replace it.
    EXPECT_TRUE(has_line(a, "a=msid-semantic: WMS session-1")) << a;
    // The peer's own values.
    EXPECT_EQ(r.video.pt, 99);
    EXPECT_EQ(r.rtx_pt, 100);
    EXPECT_NE(r.video.ssrc, 0u);
    EXPECT_NE(r.rtx_ssrc, 0u);
    // rfind with position 0 can only match at the very start, so this is a prefix test. The other
    // rfind(..., 0) checks in these tests work the same way.
    EXPECT_EQ(std::string(r.fingerprint).rfind("sha-256 ", 0), 0u);
}

// With BUNDLE everything travels on the first section's transport: a peer
// that writes its own credentials into every section (aiortc does) is read
// by the first ones.
TEST(Sdp, BundledOfferIsReadByItsFirstCredentials) {
    kova_p2p_sdp_t l, r;
    answer_to(crlf(kAiortcOffer), &l, &r);
    // The offer's second section has "ACS2" and another password. A parser in which the last value
    // wins would give those, so these two checks tell which section was used.
    EXPECT_STREQ(r.ice_ufrag, "njub");
    EXPECT_STREQ(r.ice_pwd, "X1xWh8jEdIIa4SHDPUoKUW");
    // Both sections carry the same fingerprint, so this shows only that it was read with its hash
    // name in front.
    EXPECT_EQ(std::string(r.fingerprint).rfind("sha-256 8B:CF:0F:F1", 0), 0u) << r.fingerprint;
}

TEST(Sdp, OfferWithoutRtxAnswersOneSsrcLine) {
    // The H264 type gives a packetization mode but no profile, and that is still acceptable. No
    // rtx type is offered at all.
    const char offer[] =
        "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\na=group:BUNDLE v\r\n"
        "m=video 9 UDP/TLS/RTP/SAVPF 102\r\na=mid:v\r\na=rtpmap:102 H264/90000\r\n"
        "a=fmtp:102 packetization-mode=1\r\n";
    kova_p2p_sdp_t l, r;
    std::string a = answer_to(offer, &l, &r);
    EXPECT_TRUE(has_line(a, "m=video 9 UDP/TLS/RTP/SAVPF 102")) << a;
    // local_browser sets up a retransmission stream with SSRC 3333. Since the peer cannot receive
    // it, only the media SSRC may be announced, and the FID group that would pair the two has to
    // go as well.
    EXPECT_EQ(count(a, "a=ssrc:"), 1u) << a;
    EXPECT_EQ(a.find("rtx"), std::string::npos) << a;
    EXPECT_EQ(a.find("FID"), std::string::npos) << a;
}

TEST(Sdp, OfferWithRtxForTheChosenCodec) {
    // The fmtp lines stand after both rtpmap lines, so the tie from 103 to 102 is known only once
    // the section has been read further.
    const char offer[] =
        "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\na=group:BUNDLE v\r\n"
        "m=video 9 UDP/TLS/RTP/SAVPF 102 103\r\na=mid:v\r\na=rtpmap:102 H264/90000\r\na=rtpmap:103 rtx/90000\r\n"
        "a=fmtp:102 packetization-mode=1;profile-level-id=42e01f\r\na=fmtp:103 apt=102\r\n";
    kova_p2p_sdp_t l, r;
    std::string a = answer_to(offer, &l, &r);
    EXPECT_TRUE(has_line(a, "m=video 9 UDP/TLS/RTP/SAVPF 102 103")) << a;
    EXPECT_EQ(l.rtx_flag, 2u);
}

// RFC 6184 8.2.2: the answer takes an offered H264 type whose packetization
// mode and profile fit the station's stream (Constrained Baseline in FU-A
// fragments) and repeats that type's parameters; none fitting refuses the
// section.
TEST(Sdp, H264TypeIsChosenByModeAndProfileAndItsParametersRepeated) {
    // Each row puts fmtp lines on types 100 and 102, and a type without a line counts as not
    // fitting. In the third row 100 has mode 0, so 102 is taken. In the sixth 100 has mode 0 and
    // 102 has no line, so the section is refused. A missing profile is accepted, but a missing
    // mode, a profile of the wrong length or one with characters that are no hexadecimal digits is
    // not.
    struct Row {
        const char *fmtps;  // "a=fmtp" lines of types 100 and 102 (both H264/90000)
        int pt;             // chosen, or -1: the section is refused
        // The complete line expected in the answer, in the offer's own parameter order. It is null
        // for refused rows, which must leave the loop before it is used.
        const char *answered;
    } rows[] = {
        {"a=fmtp:100 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f\r\n", 100,
         "a=fmtp:100 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f"},
        {"a=fmtp:100 profile-level-id=42e01f;packetization-mode=1\r\n", 100,
         "a=fmtp:100 profile-level-id=42e01f;packetization-mode=1"},
        {"a=fmtp:100 packetization-mode=0;profile-level-id=42e01f\r\n"
         "a=fmtp:102 packetization-mode=1;profile-level-id=4d001f\r\n",
         102, "a=fmtp:102 packetization-mode=1;profile-level-id=4d001f"},
        {"a=fmtp:100 packetization-mode=1;profile-level-id=f4001f\r\n"
         "a=fmtp:102 packetization-mode=1;profile-level-id=640c1f\r\n",
         102, "a=fmtp:102 packetization-mode=1;profile-level-id=640c1f"},
        {"a=fmtp:100 packetization-mode=1\r\n", 100, "a=fmtp:100 packetization-mode=1"},
        {"a=fmtp:100 packetization-mode=0;profile-level-id=42e01f\r\n", -1, nullptr},
        {"a=fmtp:100 level-asymmetry-allowed=1;profile-level-id=42e01f\r\n", -1, nullptr},
        {"", -1, nullptr},
        {"a=fmtp:100 packetization-mode=1;profile-level-id=42e0\r\n"
         "a=fmtp:102 packetization-mode=1;profile-level-id=zze01f\r\n",
         -1, nullptr},
        {"a=fmtp:100 packetization-mode=2;profile-level-id=42e01f\r\n", -1, nullptr},
    };
    for (const Row &row : rows) {
        // The audio section gives the answer something to serve even when video is refused, so the
        // group shrinks to "a" instead of vanishing. Only type 100 has an rtx type; 102 has none,
        // which is why the expected number of fmtp lines depends on the choice.
        std::string offer = std::string("v=0\r\na=group:BUNDLE a v\r\nm=audio 9 UDP/TLS/RTP/SAVPF 0\r\na=mid:a\r\n"
                                         "a=rtpmap:0 PCMU/8000\r\nm=video 9 UDP/TLS/RTP/SAVPF 100 101 102\r\n"
                                         "a=mid:v\r\na=rtpmap:100 H264/90000\r\na=rtpmap:101 rtx/90000\r\n"
                                         "a=fmtp:101 apt=100\r\na=rtpmap:102 H264/90000\r\n") +
                            row.fmtps;
        kova_p2p_sdp_t l, r;
        std::string a = answer_to(offer, &l, &r);
        SCOPED_TRACE(row.fmtps);
        EXPECT_TRUE(has_line(a, "m=audio 9 UDP/TLS/RTP/SAVPF 0")) << a;
        if (row.pt < 0) {
            // The refusal keeps all three offered types, the rtx type included, and only the port
            // changes to 0.
            EXPECT_TRUE(has_line(a, "m=video 0 UDP/TLS/RTP/SAVPF 100 101 102")) << a;
            EXPECT_TRUE(has_line(a, "a=group:BUNDLE a")) << a;
            // A refused section lists its formats in the m= line only, so no rtpmap line may name
            // the codec.
            EXPECT_EQ(a.find("H264"), std::string::npos) << a;
            continue;
        }
        EXPECT_EQ(l.video.pt, row.pt);
        EXPECT_TRUE(has_line(a, "a=rtpmap:" + std::to_string(row.pt) + " H264/90000")) << a;
        EXPECT_TRUE(has_line(a, row.answered)) << a;
        EXPECT_EQ(count(a, "a=fmtp:"), row.pt == 100 ? 2u : 1u) << a;  // with 100's rtx
        // 42001f is the profile local_browser gives the station and no row offers it. Finding it
        // would mean the station's own parameters were written in place of the offered ones.
        EXPECT_EQ(a.find("42001f"), std::string::npos) << a;
    }
}

// RFC 3264 6.1 and RFC 5763 5: directions and the DTLS role follow the offer.
TEST(Sdp, DirectionsAndSetupRoleFollowTheOffer) {
    // The wanted values are the offer's seen from the other side, limited to what the station
    // does: it sends and receives audio but only sends video. Video sendrecv therefore becomes
    // sendonly, and video sendonly leaves nothing and becomes inactive. For the role, active is
    // met with passive, while passive and actpass are both met with active.
    struct Row {
        const char *audio, *video, *setup;
        const char *want_audio, *want_video, *want_setup;
    } rows[] = {
        {"sendrecv", "recvonly", "actpass", "sendrecv", "sendonly", "active"},
        {"sendonly", "recvonly", "passive", "recvonly", "sendonly", "active"},
        {"recvonly", "sendrecv", "active", "sendonly", "sendonly", "passive"},
        {"inactive", "inactive", "actpass", "inactive", "inactive", "active"},
        {"", "sendonly", "actpass", "sendrecv", "inactive", "active"},
    };
    for (const Row &row : rows) {
        // An empty direction writes no line at all, so the last row tests the default: a section
        // without a direction counts as sendrecv.
        auto dir = [](const char *d) { return *d ? std::string("a=") + d + "\r\n" : std::string(); };
        std::string offer = "v=0\r\na=group:BUNDLE a v\r\nm=audio 9 UDP/TLS/RTP/SAVPF 0\r\na=mid:a\r\n" +
                            dir(row.audio) + "a=setup:" + row.setup +
                            "\r\na=rtpmap:0 PCMU/8000\r\nm=video 9 UDP/TLS/RTP/SAVPF 100\r\na=mid:v\r\n" +
                            dir(row.video) + "a=setup:" + row.setup +
                            "\r\na=rtpmap:100 H264/90000\r\na=fmtp:100 packetization-mode=1\r\n";
        kova_p2p_sdp_t l, r;
        std::string a = answer_to(offer, &l, &r);
        SCOPED_TRACE(offer);
        size_t video = a.find("m=video");
        // This has to stop the test, because substr below throws when the position is npos.
        ASSERT_NE(video, std::string::npos) << a;
        // The text is cut at the video section so that each direction is looked for in its own
        // half. Searched as a whole, one section's line could satisfy the check for the other.
        EXPECT_TRUE(has_line(a.substr(0, video), std::string("a=") + row.want_audio)) << a;
        EXPECT_TRUE(has_line(a.substr(video), std::string("a=") + row.want_video)) << a;
        EXPECT_EQ(count(a, std::string("a=setup:") + row.want_setup + "\r\n"), 2u) << a;
        // The stored role is the station's own, the one it announces, and not the peer's. The
        // casts give both branches the unsigned type of the field.
        EXPECT_EQ(l.dtls_role, strcmp(row.want_setup, "active") == 0 ? (uint32_t)KOVA_P2P_SDP_ROLE_ACTIVE
                                                                       : (uint32_t)KOVA_P2P_SDP_ROLE_PASSIVE);
    }
}

// A browser's data channel beside audio and video: answered in its place
// with port 0, out of the bundle.
TEST(Sdp, DataChannelSectionIsRefusedWithPortZero) {
    // The offer puts all four sections into its group, and the two refused ones must drop out of
    // the answer's. Two data channel sections show that refusals keep their places and their mids
    // instead of being merged.
    const char offer[] =
        "v=0\r\na=group:BUNDLE 0 1 2 3\r\nm=audio 9 UDP/TLS/RTP/SAVPF 0\r\na=mid:0\r\na=rtpmap:0 PCMU/8000\r\n"
        "m=video 9 UDP/TLS/RTP/SAVPF 100\r\na=mid:1\r\na=recvonly\r\na=rtpmap:100 H264/90000\r\n"
        "a=fmtp:100 packetization-mode=1;profile-level-id=42e01f\r\n"
        "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=mid:2\r\na=sctp-port:5000\r\n"
        "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=mid:3\r\na=sctp-port:5000\r\n";
    kova_p2p_sdp_t l, r;
    std::string a = answer_to(offer, &l, &r);
    EXPECT_TRUE(has_line(a, "a=group:BUNDLE 0 1")) << a;
    size_t au = a.find("m=audio 9 "), vi = a.find("m=video 9 "), d2 = a.find("a=mid:2"), d3 = a.find("a=mid:3");
    // Checking the last position is enough: npos is the largest size_t value, so if d3 is found
    // and the chain of comparisons below holds, the other three were found too.
    ASSERT_NE(d3, std::string::npos) << a;
    EXPECT_TRUE(au < vi && vi < d2 && d2 < d3) << a;
    EXPECT_EQ(count(a, "m=application 0 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\n"), 2u) << a;
    // All four sections carry the station's credentials, the two refused ones included.
    EXPECT_EQ(count(a, "a=ice-ufrag:lfrg\r\n"), 4u) << a;
    // These words belong to the application description that ApplicationOfferAndAnswerRoundTrip
    // exchanges. A browser's application section must not bring them into the answer.
    EXPECT_EQ(a.find("kova"), std::string::npos) << a;
    EXPECT_EQ(a.find("aes-key"), std::string::npos) << a;
}

// A browser's video section as it offers it with every codec it has (34
// payload types: VP8, VP9 and AV1 profiles, H264 profiles, red, ulpfec,
// each with rtx), in the order given. h264_at: where the first H264 stands.
std::string many_codec_offer(size_t h264_at, bool with_h264 = true) {
    struct Codec {
        const char *name, *fmtp;
    };
    // Eleven codecs that the station does not send. With the six H264 entries below and one rtx
    // type for each, the list comes to (11 + 6) * 2 = 34 types, or 22 without H264. Tests check
    // these totals, so adding an entry means changing them as well.
    std::vector<Codec> others = {{"VP8", ""},
                                 {"VP9", "profile-id=0"},
                                 {"VP9", "profile-id=2"},
                                 {"VP9", "profile-id=1"},
                                 {"VP9", "profile-id=3"},
                                 {"AV1", "level-idx=5;profile=0;tier=0"},
                                 {"AV1", "level-idx=5;profile=1;tier=0"},
                                 {"red", ""},
                                 {"ulpfec", ""},
                                 {"VP8", "x-google-start-bitrate=800"},
                                 {"VP9", "profile-id=0;x-google-start-bitrate=800"}};
    // The first entry has mode 0 and must be passed over, and the second is the first that fits.
    // The expected choice is therefore always one media and rtx pair, that is two types, after the
    // start of the H264 block.
    std::vector<Codec> h264 = {
        {"H264", "level-asymmetry-allowed=1;packetization-mode=0;profile-level-id=42001f"},
        {"H264", "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f"},
        {"H264", "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=4d001f"},
        {"H264", "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=f4001f"},
        {"H264", "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=640c1f"},
        {"H264", "level-asymmetry-allowed=1;packetization-mode=0;profile-level-id=640c1f"}};
    std::vector<Codec> order;
    // Media codecs, each followed by its rtx, with H264 from entry h264_at
    // of the payload list on.
    size_t o = 0;
    while (order.size() * 2 < h264_at && o < others.size()) order.push_back(others[o++]);
    // The loop above counts two types for each codec placed so far. With h264_at 16 it puts eight
    // codecs in front, with 20 ten, with 22 all eleven, and with 0 none. An odd value would be
    // rounded up to the next pair.
    if (with_h264) order.insert(order.end(), h264.begin(), h264.end());
    while (o < others.size()) order.push_back(others[o++]);
    std::string pts, lines;
    int pt = 96;
    auto next_pt = [&pt]() {
        int v = pt;
        // The numbers run from 96 to 127 and continue at 35, so a list of 34 ends with 35 and 36.
        pt = pt == 127 ? 35 : pt + 1;  // Chromium goes on below 96 when the dynamic range is full
        return v;
    };
    for (const Codec &c : order) {
        // Declarators in one declaration are evaluated from left to right, so the media type gets
        // the lower number and its rtx type the next one.
        int media = next_pt(), rtx = next_pt();
        pts += " " + std::to_string(media) + " " + std::to_string(rtx);
        lines += "a=rtpmap:" + std::to_string(media) + " " + c.name + "/90000\r\n";
        // Codecs with an empty parameter string get no fmtp line at all, not an empty one.
        if (*c.fmtp) lines += "a=fmtp:" + std::to_string(media) + " " + c.fmtp + "\r\n";
        lines += "a=rtpmap:" + std::to_string(rtx) + " rtx/90000\r\na=fmtp:" + std::to_string(rtx) +
                 " apt=" + std::to_string(media) + "\r\n";
    }
    // The video section is written last and the text ends in CRLF, so a caller can append further
    // sections.
    return "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0 1\r\n"
           "m=audio 9 UDP/TLS/RTP/SAVPF 111 0 8\r\na=mid:0\r\na=rtpmap:111 opus/48000/2\r\na=rtpmap:0 PCMU/8000\r\n"
           "a=rtpmap:8 PCMA/8000\r\nm=video 9 UDP/TLS/RTP/SAVPF" +
           pts + "\r\na=mid:1\r\na=recvonly\r\n" + lines;
}

// The offered payload types of an m= line, in order.
std::vector<std::string> formats_of(const std::string &text, const std::string &prefix) {
    // The prefix includes the port and the space before the first format. Asking for port 0 thus
    // gives an empty list when the section was served, and the other way round.
    size_t at = text.find(prefix);
    if (at == std::string::npos) return {};
    // The length runs from the end of the prefix to the line break. If there is no break, the
    // subtraction from npos still leaves a huge count, and substr stops at the end of the text.
    std::string line = text.substr(at + prefix.size(), text.find("\r\n", at) - at - prefix.size());
    std::vector<std::string> out;
    size_t p = 0;
    while (p < line.size()) {
        size_t e = line.find(' ', p);
        if (e == std::string::npos) e = line.size();
        // An empty piece, as two spaces in a row would make, is skipped and not returned as a
        // format.
        if (e > p) out.push_back(line.substr(p, e - p));
        p = e + 1;
    }
    return out;
}

// Every offered codec is considered, however many come before the one the
// station sends: a browser lists 34 video payload types and may put H264
// anywhere among them.
TEST(Sdp, H264AfterManyOtherCodecsIsFound) {
    // The starts are all even because types come in pairs: H264 first, after eight or ten other
    // codecs, and after all eleven of them.
    for (size_t at : {0, 16, 20, 22}) {
        std::string offer = many_codec_offer(at);
        std::vector<std::string> offered = formats_of(offer, "m=video 9 UDP/TLS/RTP/SAVPF ");
        // The entries up to at + 3 are read below, at most number 25, so a shorter list has to end
        // the test here.
        ASSERT_EQ(offered.size(), 34u);
        kova_p2p_sdp_t l, r;
        std::string a = answer_to(offer, &l, &r);
        SCOPED_TRACE("H264 from entry " + std::to_string(at));
        // The count includes the rtx types: 17 media codecs and their 17 retransmission types.
        EXPECT_EQ(r.video_codec_count, 34u);
        EXPECT_EQ(r.dropped, 0u);
        // The first H264 in packetization mode 1, Constrained Baseline,
        // with its rtx right after it.
        int want = std::stoi(offered[at + 2]);
        // With H264 from entry 16, for example, entry 16 is type 112 in mode 0, and entry 18 is
        // type 114 in mode 1, so 114 is chosen and answered with its rtx type 115.
        EXPECT_EQ(l.video.pt, want);
        EXPECT_TRUE(has_line(a, "m=video 9 UDP/TLS/RTP/SAVPF " + offered[at + 2] + " " + offered[at + 3])) << a;
        EXPECT_TRUE(has_line(a, "a=rtpmap:" + offered[at + 2] + " H264/90000")) << a;
        EXPECT_TRUE(has_line(a, "a=fmtp:" + offered[at + 3] + " apt=" + offered[at + 2])) << a;
        EXPECT_TRUE(has_line(a, "a=group:BUNDLE 0 1")) << a;
    }
}

// A refused section repeats the offer's m= line with port 0 (RFC 3264 6,
// RFC 8843 7.3.3): every format as offered, none cut, however long the
// list.
TEST(Sdp, RefusedSectionRepeatsEveryOfferedFormat) {
    std::string offer = many_codec_offer(0, false);
    offer += "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=mid:2\r\n";
    // 18 is the length of the text being replaced. The appended section is entered in the group,
    // so its refusal below must come from its kind and not from being left out.
    offer.replace(offer.find("a=group:BUNDLE 0 1"), 18, "a=group:BUNDLE 0 1 2");
    std::vector<std::string> offered = formats_of(offer, "m=video 9 UDP/TLS/RTP/SAVPF ");
    ASSERT_EQ(offered.size(), 22u);
    for (int extra = 0; extra < 40; ++extra) {
        // More types, up to 62 in one line, without a codec the station has.
        std::string pt = std::to_string(extra < 32 ? extra + 35 : extra - 32 + 72);
        // The loop adds 35 to 66 and then 72 to 79. None of these meets the 96 to 117 already in
        // use, so all 62 formats differ and a lost or doubled one shows in the comparison. The
        // added types have no rtpmap line.
        offered.push_back(pt);
    }
    std::string line = "m=video 9 UDP/TLS/RTP/SAVPF";
    for (const std::string &f : offered) line += " " + f;
    size_t at = offer.find("m=video 9 ");
    // Only the m= line is rewritten; the attribute lines that follow it stay as they were.
    offer.replace(at, offer.find("\r\n", at) - at, line);
    kova_p2p_sdp_t l, r;
    std::string a = answer_to(offer, &l, &r);
    EXPECT_EQ(r.dropped, 0u);
    std::vector<std::string> answered = formats_of(a, "m=video 0 UDP/TLS/RTP/SAVPF ");
    // Comparing the whole vectors checks number, order and spelling at once.
    EXPECT_EQ(answered, offered) << a;
    EXPECT_TRUE(has_line(a, "m=application 0 UDP/DTLS/SCTP webrtc-datachannel")) << a;
    EXPECT_TRUE(has_line(a, "a=group:BUNDLE 0")) << a;
    // Formats are words: an over-long list is cut between them, never in one.
    kova_p2p_sdp_t l2, r2;
    // With 300 words of eleven characters, each after a space, the list takes 3600 characters. The
    // test leaves open how many are kept.
    std::string huge = "v=0\r\na=group:BUNDLE 0\r\nm=application 9 UDP/DTLS/SCTP";
    std::vector<std::string> words;
    for (int i = 0; i < 300; ++i) words.push_back("format-" + std::to_string(1000 + i));
    for (const std::string &w : words) huge += " " + w;
    huge += "\r\na=mid:0\r\n";
    std::string a2 = answer_to(huge, &l2, &r2);
    std::vector<std::string> kept = formats_of(a2, "m=application 0 UDP/DTLS/SCTP ");
    ASSERT_FALSE(kept.empty()) << a2;
    // Each kept word must equal the offered word at the same place. A cut inside a word would show
    // in the last one, and a skipped word would shift all that follow.
    for (size_t i = 0; i < kept.size(); ++i) EXPECT_EQ(kept[i], words[i]);
}

// An offer webrtcbin made on its default bundle policy ("none"): no BUNDLE
// group, each section with its own ICE credentials (same fingerprint).
const char kWebrtcbinOffer[] = R"(v=0
o=- 1533767457558815308 0 IN IP4 0.0.0.0
s=-
t=0 0
a=ice-options:trickle
m=audio 9 UDP/TLS/RTP/SAVPF 0
c=IN IP4 0.0.0.0
a=setup:actpass
a=ice-ufrag:5iXclxnKpFLMfysCGD6mp88pCb1rM/48
a=ice-pwd:WcYu/LfG971a969FEVDpCXXcgBxkrMHt
a=rtcp-mux
a=rtcp-rsize
a=recvonly
a=rtpmap:0 PCMU/8000
a=rtcp-fb:0 transport-cc
a=mid:audio0
a=fingerprint:sha-256 46:5C:12:63:F6:76:0E:61:2B:1F:BD:DF:C7:D4:07:AA:FF:BD:3E:05:07:8A:31:2B:F3:82:07:F3:90:27:BD:0D
a=rtcp-mux-only
m=video 9 UDP/TLS/RTP/SAVPF 96
c=IN IP4 0.0.0.0
a=setup:actpass
a=ice-ufrag:kZ0uruuwPfrUMEqClLP24pAT8+OoXzQ/
a=ice-pwd:hJq/eISI+1bHDhyQu6IgOnnBGCClsCAW
a=rtcp-mux
a=rtcp-rsize
a=recvonly
a=rtpmap:96 H264/90000
a=rtcp-fb:96 nack pli
a=rtcp-fb:96 ccm fir
a=rtcp-fb:96 transport-cc
a=fmtp:96 packetization-mode=1;profile-level-id=42e01f
a=mid:video1
a=fingerprint:sha-256 46:5C:12:63:F6:76:0E:61:2B:1F:BD:DF:C7:D4:07:AA:FF:BD:3E:05:07:8A:31:2B:F3:82:07:F3:90:27:BD:0D
a=rtcp-mux-only
)";

// The m= lines of a text, in order.
std::vector<std::string> mlines(const std::string &text) {
    std::vector<std::string> out;
    // The search includes the line break before "m=", so the letters inside another line do not
    // match. Moving on by two skips just that break, which leaves the one at the end of the m=
    // line for the next search, so two m= lines in a row are both found.
    for (size_t p = text.find("\r\nm="); p != std::string::npos; p = text.find("\r\nm=", p)) {
        p += 2;
        out.push_back(text.substr(p, text.find("\r\n", p) - p));
    }
    return out;
}

// Without BUNDLE each section has a transport of its own; the session has
// one. The answer repeats every m= line of the offer in its order (RFC 3264
// 6), serves the first section it has a codec for with that section's
// credentials, refuses the others with port 0, and has no BUNDLE group
// (RFC 8843 7.3.1). Every section carries ICE credentials and the
// fingerprint.
TEST(Sdp, OfferWithoutBundleIsServedOnOneTransport) {
    std::string gst = crlf(kWebrtcbinOffer);
    // The text to replace must occur in the offer: find would otherwise give npos, and replace
    // throws on that.
    auto with = [&gst](const char *from, const char *to) {
        std::string o = gst;
        o.replace(o.find(from), strlen(from), to);
        return o;
    };
    // Changing the offer to PCMA takes two steps, the format in the m= line here and the rtpmap
    // line below. Only pcma_fixed, which has both, is used as a row.
    const std::string pcma = with("m=audio 9 UDP/TLS/RTP/SAVPF 0\r\n", "m=audio 9 UDP/TLS/RTP/SAVPF 8\r\n");
    const std::string pcma_fixed = [&] {
        std::string o = pcma;
        o.replace(o.find("a=rtpmap:0 PCMU/8000"), 20, "a=rtpmap:8 PCMA/8000");
        return o;
    }();
    std::string neither = pcma_fixed;
    // Built on the PCMA offer, so after this change neither section has a codec the station can
    // send.
    neither.replace(neither.find("a=rtpmap:96 H264/90000"), 22, "a=rtpmap:96 VP8/90000");
    // The data channel stands first and has credentials of its own. They must not be used, because
    // the transport belongs to the section that is served.
    const std::string data_first =
        "v=0\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=mid:d\r\na=ice-ufrag:dfrg\r\n"
        "a=ice-pwd:data-password-0123456789\r\nm=video 9 UDP/TLS/RTP/SAVPF 96\r\na=mid:v\r\na=recvonly\r\n"
        "a=ice-ufrag:vfrg\r\na=ice-pwd:video-password-012345678\r\na=rtpmap:96 H264/90000\r\n"
        "a=fmtp:96 packetization-mode=1;profile-level-id=42e01f\r\n";
    // In the first row both sections have a usable codec, yet only audio is served, since it comes
    // first and there is one transport. In the second PCMA rules audio out, so video is served
    // with its own credentials.
    struct Row {
        const char *what;
        std::string offer;
        std::vector<std::string> answered;  // the answer's m= lines
        int served;
        const char *ufrag;  // the peer's credentials the session uses
        bool audio, video;  // negotiated (sent)
    } rows[] = {
        {"webrtcbin's default offer: audio first", gst,
         {"m=audio 9 UDP/TLS/RTP/SAVPF 0", "m=video 0 UDP/TLS/RTP/SAVPF 96"}, 1,
         "5iXclxnKpFLMfysCGD6mp88pCb1rM/48", true, false},
        {"no common audio codec: video", pcma_fixed,
         {"m=audio 0 UDP/TLS/RTP/SAVPF 8", "m=video 9 UDP/TLS/RTP/SAVPF 96"}, 1,
         "kZ0uruuwPfrUMEqClLP24pAT8+OoXzQ/", false, true},
        {"no common codec at all", neither,
         {"m=audio 0 UDP/TLS/RTP/SAVPF 8", "m=video 0 UDP/TLS/RTP/SAVPF 96"}, 0, nullptr, false, false},
        {"a data channel first", data_first,
         {"m=application 0 UDP/DTLS/SCTP webrtc-datachannel", "m=video 9 UDP/TLS/RTP/SAVPF 96"}, 1, "vfrg", false,
         true},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        kova_p2p_sdp_t l, r;
        std::string a = answer_to(row.offer, &l, &r);
        EXPECT_EQ(mlines(a), row.answered) << a;
        // Negotiation succeeds even when nothing can be served, which answer_to expects in each
        // row. The number of served sections is what tells such an answer from a useful one.
        EXPECT_EQ(kova_p2p_sdp_served_sections(&l), row.served);
        EXPECT_EQ(a.find("a=group:"), std::string::npos) << a;
        // The count equals the number of m= lines, so refused sections repeat the station's
        // credentials too, with the password directly after the ufrag.
        EXPECT_EQ(count(a, "a=ice-ufrag:lfrg\r\na=ice-pwd:local-password-0123456789\r\n"), row.answered.size()) << a;
        EXPECT_EQ(count(a, "a=fingerprint:sha-256 AA:BB\r\n"), row.answered.size()) << a;
        if (row.ufrag) {
            EXPECT_STREQ(r.ice_ufrag, row.ufrag);
        }
        // An empty name marks a codec that was not negotiated, although local_browser had set up
        // both audio and video.
        EXPECT_EQ(l.audio.name[0] != 0, row.audio);
        EXPECT_EQ(l.video.name[0] != 0, row.video);
    }
}

// With BUNDLE the answer keeps the m= lines' order (not the group's),
// refuses what the offer refused or left out of the group, and groups what
// it serves.
TEST(Sdp, BundledAnswerKeepsTheOffersOrderAndRefusals) {
    // Port 0 has two meanings here. Without a=bundle-only it is a refusal that the answer must
    // keep, while with it the section is on offer inside the group and is answered with port 9.
    struct Row {
        const char *what, *group, *video_port;
        std::vector<std::string> answered;
        const char *answer_group;
        // The default lets the rows without bundle-only leave the last value out.
        bool bundle_only = false;
    } rows[] = {
        {"group in another order", "a=group:BUNDLE v a", "9",
         {"m=audio 9 UDP/TLS/RTP/SAVPF 0", "m=video 9 UDP/TLS/RTP/SAVPF 100"}, "a=group:BUNDLE a v"},
        {"video refused by the offer", "a=group:BUNDLE a", "0",
         {"m=audio 9 UDP/TLS/RTP/SAVPF 0", "m=video 0 UDP/TLS/RTP/SAVPF 100"}, "a=group:BUNDLE a"},
        {"video out of the group", "a=group:BUNDLE a", "9",
         {"m=audio 9 UDP/TLS/RTP/SAVPF 0", "m=video 0 UDP/TLS/RTP/SAVPF 100"}, "a=group:BUNDLE a"},
        {"video bundle-only (port 0, RFC 8843 6)", "a=group:BUNDLE a v", "0",
         {"m=audio 9 UDP/TLS/RTP/SAVPF 0", "m=video 9 UDP/TLS/RTP/SAVPF 100"}, "a=group:BUNDLE a v", true},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        std::string offer = std::string("v=0\r\n") + row.group + "\r\nm=audio 9 UDP/TLS/RTP/SAVPF 0\r\na=mid:a\r\n" +
                            "m=video " + row.video_port + " UDP/TLS/RTP/SAVPF 100\r\na=mid:v\r\na=recvonly\r\n" +
                            (row.bundle_only ? "a=bundle-only\r\n" : "") +
                            "a=rtpmap:100 H264/90000\r\na=fmtp:100 packetization-mode=1;profile-level-id=42e01f\r\n";
        kova_p2p_sdp_t l, r;
        std::string a = answer_to(offer, &l, &r);
        EXPECT_EQ(mlines(a), row.answered) << a;
        EXPECT_TRUE(has_line(a, row.answer_group)) << a;
        // The expected state is derived from the row itself: video must be negotiated exactly when
        // the expected second m= line has port 9.
        EXPECT_EQ(l.video.name[0] != 0, row.answered[1].rfind("m=video 9", 0) == 0);
    }
}

TEST(Sdp, NoCommonCodecRefusesTheSection) {
    const char offer[] =
        "v=0\r\na=group:BUNDLE a v\r\nm=audio 9 UDP/TLS/RTP/SAVPF 8\r\na=mid:a\r\na=rtpmap:8 PCMA/8000\r\n"
        "m=video 9 UDP/TLS/RTP/SAVPF 97\r\na=mid:v\r\na=rtpmap:97 VP8/90000\r\n";
    kova_p2p_sdp_t l, r;
    std::string a = answer_to(offer, &l, &r);
    // " /0" is what an rtpmap line would contain if it were written from a codec with an empty
    // name and a zero clock rate.
    EXPECT_EQ(a.find(" /0"), std::string::npos) << a;
    // The refusals list the offer's formats.
    EXPECT_TRUE(has_line(a, "m=audio 0 UDP/TLS/RTP/SAVPF 8")) << a;
    EXPECT_TRUE(has_line(a, "m=video 0 UDP/TLS/RTP/SAVPF 97")) << a;
    // Nothing served: no (empty) group, and nothing for the session to do.
    EXPECT_EQ(a.find("a=group:"), std::string::npos) << a;
    EXPECT_EQ(kova_p2p_sdp_served_sections(&l), 0);
}

TEST(Sdp, ApplicationOfferAndAnswerRoundTrip) {
    // Two stations of one call, each with its own description and its parsed copy of the other's.
    // The offer goes from caller to callee and the answer back, always through the written text.
    kova_p2p_sdp_t caller, callee, remote_at_callee, remote_at_caller;
    const uint8_t key[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                             0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
    kova_p2p_sdp_init(&caller, "sess", "phone", "", "cfrg", "caller-password", 0);
    // The caller names the section itself, as there is no offer to take it from. The callee adds
    // no media, so the kova0 in its answer's group can only come from the offer.
    kova_p2p_sdp_add_media(&caller, "kova0", "kova");
    kova_p2p_sdp_add_application(&caller, "AES/KCP", 6001, 3);
    // Sixteen bytes are stored as 32 lower-case hexadecimal digits, and that text is what the
    // description carries.
    ASSERT_EQ(kova_p2p_sdp_set_aes_key(&caller, key, sizeof key), 0);
    EXPECT_STREQ(caller.aes_key, "00112233445566778899aabbccddeeff");
    EXPECT_EQ(kova_p2p_sdp_aes_key_is_valid(&caller), 1);
    char offer[4096];
    ASSERT_GT(kova_p2p_sdp_write_at(&caller, "offer", offer, sizeof offer, 1), 0);
    EXPECT_TRUE(has_line(offer, "m=application 9 kova 6001")) << offer;
    EXPECT_TRUE(has_line(offer, "a=rtpmap:6001 AES/KCP 3")) << offer;

    kova_p2p_sdp_init(&callee, "sess", "station", "", "sfrg", "station-password", 0);
    // The callee is given the same protocol and port but no key, so the key read from it after
    // negotiation is the caller's.
    kova_p2p_sdp_add_application(&callee, "AES/KCP", 6001, 3);
    kova_p2p_sdp_init(&remote_at_callee, "", "", "", nullptr, nullptr, 0);
    ASSERT_EQ(kova_p2p_sdp_parse(&remote_at_callee, offer), 0);
    EXPECT_STREQ(remote_at_callee.ice_ufrag, "cfrg");
    // The stream id passed to init for the caller travels in the text and ends up in a description
    // that started with an empty one.
    EXPECT_STREQ(remote_at_callee.stream_id, "sess");
    ASSERT_EQ(kova_p2p_sdp_negotiate(&callee, &remote_at_callee, "offer"), 0);
    uint8_t got[16];
    ASSERT_EQ(kova_p2p_sdp_get_aes_key(&callee, got, sizeof got), 0);
    EXPECT_EQ(memcmp(got, key, sizeof key), 0);
    char answer[4096];
    ASSERT_GT(kova_p2p_sdp_write_at(&callee, "answer", answer, sizeof answer, 2), 0);
    EXPECT_TRUE(has_line(answer, "a=group:BUNDLE kova0")) << answer;
    EXPECT_TRUE(has_line(answer, "a=aes-key:00112233445566778899aabbccddeeff")) << answer;
    EXPECT_TRUE(has_line(answer, "a=rtpmap:6001 AES/KCP 3")) << answer;

    kova_p2p_sdp_init(&remote_at_caller, "", "", "", nullptr, nullptr, 0);
    ASSERT_EQ(kova_p2p_sdp_parse(&remote_at_caller, answer), 0);
    EXPECT_STREQ(remote_at_caller.ice_ufrag, "sfrg");
    EXPECT_STREQ(remote_at_caller.ice_pwd, "station-password");
    // The last argument names the kind of text that was received, so the caller passes "answer"
    // where the callee passed "offer".
    ASSERT_EQ(kova_p2p_sdp_negotiate(&caller, &remote_at_caller, "answer"), 0);
    EXPECT_EQ(caller.app.port, 6001u);
    // The answer repeats the section the caller already has, and negotiating it must not add a
    // second one.
    EXPECT_EQ(caller.media_count, 1u);
}

TEST(Sdp, AesKeys) {
    kova_p2p_sdp_t s;
    kova_p2p_sdp_init(&s, "", "", "", nullptr, nullptr, 0);
    uint8_t key[24] = {0};
    EXPECT_EQ(kova_p2p_sdp_set_aes_key(&s, key, 24), -1);  // 48 > 47
    // 23 bytes need 46 digits and are stored, so setting a key does not by itself require the
    // length that kova_p2p_sdp_aes_key_is_valid accepts.
    EXPECT_EQ(kova_p2p_sdp_set_aes_key(&s, key, 23), 0);
    // Only exactly 32 hexadecimal digits in either case are valid. The failing rows have 31
    // digits, 33 digits, a "g" as the last of 32, and nothing at all.
    struct Row {
        const char *text;
        int valid;
    } rows[] = {
        {"00112233445566778899aabbccddeeff", 1},
        {"00112233445566778899AABBCCDDEEFF", 1},
        {"00112233445566778899aabbccddeef", 0},
        {"00112233445566778899aabbccddeeff0", 0},
        {"00112233445566778899aabbccddeefg", 0},
        {"", 0},
    };
    for (const Row &r : rows) {
        // The text is written straight into the field, because kova_p2p_sdp_set_aes_key takes
        // bytes and could not produce the malformed rows.
        snprintf(s.aes_key, sizeof s.aes_key, "%s", r.text);
        EXPECT_EQ(kova_p2p_sdp_aes_key_is_valid(&s), r.valid) << r.text;
    }
    // A character that is no hexadecimal digit reads as 0.
    snprintf(s.aes_key, sizeof s.aes_key, "zz1f");
    uint8_t out[2];
    // Two bytes take the four characters: "zz" gives 0 and "1f" gives 0x1f. Reading succeeds in
    // spite of the bad digits, so a caller that must reject such a key has to check its validity
    // separately.
    ASSERT_EQ(kova_p2p_sdp_get_aes_key(&s, out, 2), 0);
    EXPECT_EQ(out[0], 0);
    EXPECT_EQ(out[1], 0x1f);
}

TEST(Sdp, CandidatesListedOnceAndCapped) {
    kova_p2p_sdp_t s;
    kova_p2p_sdp_init(&s, "", "", "", nullptr, nullptr, 0);
    EXPECT_EQ(kova_p2p_sdp_add_candidate(&s, "a=candidate:1 1 UDP 1 198.18.0.1 1 typ host"), 0);
    // Adding a candidate that is already listed succeeds and changes nothing, so the count stays
    // at 1.
    EXPECT_EQ(kova_p2p_sdp_add_candidate(&s, "a=candidate:1 1 UDP 1 198.18.0.1 1 typ host"), 0);
    EXPECT_EQ(s.candidate_count, 1u);
    std::string text = "v=0\r\n";
    // The running number makes all 200 lines different, so the limit is what stops the list and
    // not the check for duplicates.
    for (int i = 0; i < 200; ++i) text += "a=candidate:" + std::to_string(i) + " 1 UDP 1 198.18.0.1 1 typ host\r\n";
    kova_p2p_sdp_t r;
    kova_p2p_sdp_init(&r, "", "", "", nullptr, nullptr, 0);
    ASSERT_EQ(kova_p2p_sdp_parse(&r, text.c_str()), 0);
    EXPECT_EQ(r.candidate_count, (uint32_t)KOVA_P2P_SDP_MAX_CANDIDATES);
    // Reaching the limit is no parse error: the call above returns 0, and the surplus shows up
    // only in this counter.
    EXPECT_GT(r.dropped, 0u);
    // A short list ends with the empty end-of-candidates mark.
    kova_p2p_sdp_t q;
    kova_p2p_sdp_init(&q, "", "", "", nullptr, nullptr, 0);
    kova_p2p_sdp_parse(&q, "v=0\r\na=candidate:1 1 UDP 1 198.18.0.1 1 typ host\r\n");
    // One candidate was sent and no a=end-of-candidates line, so the second entry is the mark the
    // parser adds itself.
    ASSERT_EQ(q.candidate_count, 2u);
    EXPECT_STREQ(q.candidates[1].text, "");
}

TEST(Sdp, WriterOverflowGivesMinusOne) {
    kova_p2p_sdp_t l;
    local_browser(&l);
    // Nothing is negotiated here, so the sections an offer should contain have to be added by
    // hand.
    kova_p2p_sdp_add_media(&l, "audio0", "audio");
    kova_p2p_sdp_add_media(&l, "video0", "video");
    char buf[4096];
    int n = kova_p2p_sdp_write_at(&l, "offer", buf, sizeof buf, 5);
    ASSERT_GT(n, 0);
    // A buffer of n bytes is one short, because the text of n characters also needs its
    // terminating zero.
    for (size_t size : {(size_t)1, (size_t)100, (size_t)n}) EXPECT_EQ(kova_p2p_sdp_write_at(&l, "offer", buf, size, 5), -1);
    // The smallest size that works. The returned length leaves out the terminating zero.
    EXPECT_EQ(kova_p2p_sdp_write_at(&l, "offer", buf, (size_t)n + 1, 5), n);
}

TEST(Sdp, ParserBoundsEveryCopy) {
    // Far longer than the fields it is aimed at, so each copy has to be cut.
    const std::string big(5000, 'x');
    const char *prefixes[] = {"a=msid-semantic: WMS ", "a=msid: ", "a=group:BUNDLE ", "a=mid:", "a=ice-ufrag:",
                              "a=ice-pwd:", "a=fingerprint:", "a=aes-key:", "a=candidate:", "a=ssrc:1 cname:",
                              "a=rtpmap:0 ", "a=fmtp:0 apt=", "m=audio 9 UDP/TLS/RTP/SAVPF "};
    for (const char *p : prefixes) {
        kova_p2p_sdp_t s;
        kova_p2p_sdp_init(&s, "", "", "", nullptr, nullptr, 0);
        // Each prefix appears twice, first with the long value and then with none, to test both
        // ends. The audio section in front gives attributes that belong to a section one to land
        // in.
        std::string text = std::string("v=0\r\nm=audio 9 UDP/TLS/RTP/SAVPF 0\r\n") + p + big + "\r\n" + p + "\r\n";
        EXPECT_EQ(kova_p2p_sdp_parse(&s, text.c_str()), 0) << p;
        // A string shorter than its array has its terminating zero inside it, which shows that the
        // copy was cut and closed.
        EXPECT_LT(strlen(s.ice_ufrag), sizeof s.ice_ufrag);
        EXPECT_LT(strlen(s.cname), sizeof s.cname);
    }
    kova_p2p_sdp_t s;
    kova_p2p_sdp_init(&s, "keep", "", "", nullptr, nullptr, 0);
    // Neither line carries an id, the second not even the WMS word, so the stream id set at init
    // has to survive both.
    kova_p2p_sdp_parse(&s, "v=0\r\na=msid-semantic: WMS\r\na=msid-semantic:\r\n");
    EXPECT_STREQ(s.stream_id, "keep");
}

// The peer's origin line gives its session id and version (a changed
// description raises it); a line short of either, or with anything but a
// number that fits, leaves both as they were.
TEST(Sdp, OriginIdAndVersionAreReadOnlyWhenWhole) {
    // The rows that fail expect 0 and 1, the values a fresh description has. In "o=- 5 x" the id
    // alone would be readable, yet origin stays 0, so the two numbers are stored together or not
    // at all. The largest id accepted here is 2^63 - 1, while the version of twenty nines does not
    // fit in 64 bits.
    struct Row {
        const char *line;
        uint64_t origin, version;
    } rows[] = {
        {"o=- 4006088788 4006088789 IN IP4 0.0.0.0", 4006088788u, 4006088789u},
        {"o=mozilla...THIS_IS_SDPARTA-99.0 7 2 IN IP4 0.0.0.0", 7, 2},
        {"o=- 9223372036854775807 3 IN IP4 0.0.0.0", 9223372036854775807u, 3},
        {"o=- 5", 0, 1},
        {"o=- 5 x IN IP4 0.0.0.0", 0, 1},
        {"o=- -5 2 IN IP4 0.0.0.0", 0, 1},
        {"o=- 5 99999999999999999999 IN IP4 0.0.0.0", 0, 1},
        {"o=", 0, 1},
    };
    for (const auto &r : rows) {
        kova_p2p_sdp_t s;
        kova_p2p_sdp_init(&s, "", "", "", nullptr, nullptr, 0);
        std::string text = std::string("v=0\r\n") + r.line + "\r\ns=-\r\nt=0 0\r\n";
        // An unusable origin line does not make the parse fail; it only leaves the two fields
        // alone.
        EXPECT_EQ(kova_p2p_sdp_parse(&s, text.c_str()), 0) << r.line;
        EXPECT_EQ(s.origin, r.origin) << r.line;
        EXPECT_EQ(s.version, r.version) << r.line;
    }
}

}  // namespace
