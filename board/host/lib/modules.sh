# Kernel-module helpers shared by insmod and rmmod (sourced after standin.sh).

module_loaded() { [ -r "$STATE/modules" ] && awk -v m="$1" '$1 == m { f = 1 } END { exit !f }' "$STATE/modules"; }

# The card's nodes follow the card while its driver is loaded.
sd_nodes_make() {
  if [ "$(st_get sd/inserted 0)" = 1 ]; then
    mkdir -p "$ROOT/dev"
    : > "$ROOT/dev/mmcblk0"
    : > "$ROOT/dev/mmcblk0p1"
  fi
}
sd_nodes_remove() { rm -f "$ROOT/dev/mmcblk0" "$ROOT/dev/mmcblk0p1"; }

# A Wi-Fi driver brings wlan0 (down, managed, not associated).
wlan_make() {
  mkdir -p "$STATE/net/wlan0"
  st_set net/wlan0/up 0
  st_set net/wlan0/hwaddr 02:00:00:4B:00:02
  st_set net/wlan0/mode Managed
}
wlan_remove() { rm -rf "$STATE/net/wlan0"; }
