// The four sample messages of RFC 5769 with their parameters.
#ifndef KOVA_P2P_STUN_VECTORS_H
#define KOVA_P2P_STUN_VECTORS_H

#include <string>

namespace kova_test {

// Test data only: four STUN messages as hex text, each with its section number, the way its key is
// made and whether it ends in a FINGERPRINT, plus the password of the short-term ones. Tests pick
// an entry by index and turn its text into bytes with unhex, so the order of the table matters:
// index 0 has to stay the request of section 2.1.
struct Rfc5769Vector {
    const char *section;
    const char *hex;
    bool long_term;       // key = MD5(user:realm:password)
    bool has_fingerprint;
};

// Used directly as the HMAC key of the entries whose long_term is false.
inline const char *kRfc5769Password = "VOgYmcXo6WrTqBz/QlBxDz";

// Adjacent literals join into one string, so a line may break anywhere in a message.
inline const Rfc5769Vector kRfc5769[] = {
    {"2.1",
     "000100582112a442b7e7a701bc34d686fa87dfae802200105354554e207465737420636c69656e74002400046e0001ff80290008932ff9"
     "b151263b36000600096576746a3a68367659202020000800149aeaa70cbfd8cb56781ef2b5b2d3f249c1b571a280280004e57a3bcf",
     false, true},
    {"2.2",
     "0101003c2112a442b7e7a701bc34d686fa87dfae8022000b7465737420766563746f7220002000080001a147e112a643000800142b91f5"
     "99fd9e90c38c7489f92af9ba53f06be7d780280004c07d4c96",
     false, true},
    {"2.3",
     "010100482112a442b7e7a701bc34d686fa87dfae8022000b7465737420766563746f7220002000140002a1470113a9faa5d3f179bc25f4"
     "b5bed2b9d900080014a382954e4be67bf11784c97c8292c275bfe3ed4180280004c8fb0b4c",
     false, true},
    {"2.4",
     "000100602112a44278ad3433c6ad72c029da412e00060012e3839ee38388e383aae38383e382afe382b900000015001c662f2f343939"
     "6b39353464364f4c33346f4c394653547679363473410014000b6578616d706c652e6f72670000080014f67024656dd64a3e02b8e071"
     "2e85c9a28ca89666",
     true, false},
};

}  // namespace kova_test

#endif
