/* The credential sender's password key: 16 characters assembled here from
 * single characters when asked for, so that the text never lies whole in
 * the program. The sender serves other devices: its key is its own, not
 * the EZ decoder's. Only the sender and its tests include this. */
#ifndef KOVA_THING_CONFIG_KEY_H
#define KOVA_THING_CONFIG_KEY_H

#include <stdint.h>

namespace thing_config_key {

inline void get(uint8_t key[16]) {
    const char t[16] = {'v', 'm', '7', 'k', '2', 'q', 'x', '9', 'c', '4', 'r', 'n', '8', 'w', '1', 'z'};
    for (int i = 0; i < 16; ++i) key[i] = static_cast<uint8_t>(t[i]);
}

}  // namespace thing_config_key

#endif
