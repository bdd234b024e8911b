// Frames of the streaming gateway's TCP link: a 28-byte big-endian header,
// a fixed body prefix per kind, AES-128-CBC data, and a 32-byte signature.
// Pure code: bytes in, records out; the cipher comes in as the encryptor's
// operations so that tests can fix the key and the IV.
#ifndef KOVA_GW_FRAME_H
#define KOVA_GW_FRAME_H

#include <stddef.h>
#include <stdint.h>

#include <string>

#include "kova_encryptor.h"

namespace gw {

constexpr uint32_t kVersion = 1;
constexpr size_t kHeaderSize = 28;
constexpr size_t kIvLen = 16;
constexpr size_t kSignLen = 32;
constexpr size_t kBlock = 16;
constexpr size_t kSessionLen = 32;

// Frame types (header word at 4).
constexpr uint32_t kTypeVideo = 0;
constexpr uint32_t kTypeVideoKey = 1;
constexpr uint32_t kTypeAudio = 3;
constexpr uint32_t kTypeCommand = 4;

// Fixed body bytes between the header and the encrypted data.
constexpr size_t kCmdFixed = 36;
constexpr size_t kVideoFixed = 44;
constexpr size_t kAudioFixed = 40;
// Offset of the encrypted data in the frame.
constexpr size_t kCmdData = kHeaderSize + kCmdFixed;      // 64
constexpr size_t kVideoData = kHeaderSize + kVideoFixed;  // 72
constexpr size_t kAudioData = kHeaderSize + kAudioFixed;  // 68

// Largest body the receiver stores: its 4200-byte buffer less the header.
constexpr uint32_t kMaxRecvBody = 4200 - kHeaderSize;  // 4172
// A command body with no JSON (command 4) is exactly the fixed part.
constexpr uint32_t kCmdEmptyLen = kCmdFixed;

// Bytes a frame of the given kind needs around plain data of len bytes:
// prefix, padding to whole blocks (a full block when already whole) and
// the signature.
constexpr size_t cipher_len(size_t plain) { return (plain / kBlock + 1) * kBlock; }
constexpr size_t video_frame_size(size_t plain) { return kVideoData + cipher_len(plain) + kSignLen; }
constexpr size_t audio_frame_size(size_t plain) { return kAudioData + cipher_len(plain) + kSignLen; }
constexpr size_t cmd_frame_size(size_t plain) { return kCmdData + cipher_len(plain) + kSignLen; }
// Room a send buffer needs beyond the largest frame's data.
constexpr size_t kSendOverhead = kVideoData + kBlock + kSignLen;  // 120

struct Header {
    uint32_t version;
    uint32_t type;
    uint32_t length;  // bytes after the header
    uint8_t iv[kIvLen];
};

struct VideoFields {
    uint32_t stream_type;  // 2, 4 or 8
    uint32_t seq;
    uint32_t frame_type;  // 0 or 1, as the header's type
    uint32_t codec;
    uint32_t width;
    uint32_t height;
    uint32_t fps;
    uint64_t ts_ms;
    uint64_t pts;
};

struct AudioFields {
    uint32_t stream_type;  // 1
    uint32_t seq;
    uint32_t bits;
    uint32_t rate;
    uint32_t codec;
    uint64_t ts_ms;
    uint64_t pts;
};

// Results.
constexpr int kOk = 0;
constexpr int kErrLength = -918;  // a length no frame of its type can have
constexpr int kErrType = -4;      // a frame type the link does not carry
constexpr int kErrSign = -5;      // signature mismatch
constexpr int kErrCipher = -6;    // cipher or padding refused
constexpr int kErrRoom = -7;      // output buffer too small
constexpr int kErrArg = -2;

void pack_header(const Header &h, uint8_t out[kHeaderSize]);
Header unpack_header(const uint8_t in[kHeaderSize]);

// Checks a received header before its body is read: version 1, a known
// type, and a length its type can have (whole cipher blocks, within the
// receive buffer). 0, kErrType or kErrLength.
int check_recv_header(const Header &h);

// The signature over frame[0, data_off) followed by the last 16 bytes of
// the cipher at frame[data_off, data_off + cipher).
void sign(const uint8_t *frame, size_t data_off, size_t cipher, const char *local_key, uint8_t out[kSignLen]);
// The same check in constant time: true when frame[data_off + cipher, +32)
// holds the signature.
bool verify(const uint8_t *frame, size_t data_off, size_t cipher, const char *local_key);

// Builders: the whole frame into out (cap bytes), the IV chosen by enc.
// The frame's size, or kErrRoom / kErrCipher / kErrArg.
long build_command(uint8_t *out, size_t cap, uint32_t cmd, const char *session, const std::string &json,
                   enc_encrypt_op enc, const char *local_key);
long build_video(uint8_t *out, size_t cap, const VideoFields &f, const uint8_t *data, size_t len,
                 enc_encrypt_op enc, const char *local_key);
long build_audio(uint8_t *out, size_t cap, const AudioFields &f, const uint8_t *data, size_t len,
                 enc_encrypt_op enc, const char *local_key);

// A received command: its id, session and JSON text (empty for a body of
// exactly 36 bytes, which carries no JSON and no signature).
struct Command {
    uint32_t id;
    char session[kSessionLen + 1];
    std::string json;
};
// frame holds the header and h.length body bytes. 0, kErrLength, kErrSign
// or kErrCipher.
int open_command(const uint8_t *frame, const Header &h, enc_decrypt_op dec, const char *local_key, Command *out);
// A received audio frame: fields and the plain data into plain (room for
// h.length bytes) with *plain_len set. 0, kErrLength, kErrSign, kErrCipher.
int open_audio(const uint8_t *frame, const Header &h, enc_decrypt_op dec, const char *local_key, AudioFields *f,
               uint8_t *plain, uint32_t *plain_len);

// The handshake's signatures: HMAC-SHA256 of text keyed with key, as 64
// lower-case hexadecimal characters.
std::string hmac_hex(const std::string &key, const std::string &text);

// Splits the gateway's "k1=signature,k2=random" text at the first "," and
// each part at its first "=" (the key names are not checked). Each value
// must be 1..64 hexadecimal characters. 0, or -1 with nothing set.
int parse_authorization(const std::string &text, std::string *signature, std::string *random);

}  // namespace gw

#endif
