/* The LAN agent's built-in keys: each is the MD5 of a 16-character text
 * that is assembled here from single characters when asked for, so that
 * no text of it lies whole in the program. Only this header knows them;
 * the LAN test peers take the same texts as parameters. */
#ifndef KOVA_LAN_KEYS_H
#define KOVA_LAN_KEYS_H

#include <stdint.h>

#include "digest_md5.h"

namespace lan_keys {

inline void md5_of(const char (&t)[17], uint8_t key[16]) {
    uni_md5_ctx c;
    uni_md5_init(&c);
    uni_md5_update(&c, reinterpret_cast<const uint8_t *>(t), 16);
    uni_md5_final(&c, key);
}

/* The LAN key before activation. */
inline void default_lan_key(uint8_t key[16]) {
    char t[17] = {'k', 'o', 'v', 'a', '-', 'l', 'a', 'n', '-', 'd', 'e', 'f', 'a', 'u', 'l', 't', 0};
    md5_of(t, key);
}

/* The key of the discovery broadcast. */
inline void udp_disc_key(uint8_t key[16]) {
    char t[17] = {'k', 'o', 'v', 'a', '-', 'u', 'd', 'p', '-', 'd', 'i', 's', 'c', 'o', 'v', 'r', 0};
    md5_of(t, key);
}

/* The key of type-20 frames of access-point provisioning. */
inline void ap_cfg_key(uint8_t key[16]) {
    char t[17] = {'k', 'o', 'v', 'a', '-', 'a', 'p', '-', 'p', 'r', 'o', 'v', 'i', 's', 'i', 'o', 0};
    md5_of(t, key);
}

}  // namespace lan_keys

#endif
