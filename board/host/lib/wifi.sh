# Radio helpers shared by the Wi-Fi stand-ins (sourced after standin.sh).

# freq_of CHANNEL: "2.437 GHz" for a channel number.
freq_of() {
  if [ "$1" -eq 14 ]; then _mhz=2484
  elif [ "$1" -le 13 ]; then _mhz=$((2407 + 5 * $1))
  else _mhz=$((5000 + 5 * $1)); fi
  printf '%d.%03d GHz' $((_mhz / 1000)) $((_mhz % 1000))
}

valid_channel() {
  case $1 in '' | *[!0-9]*) return 1 ;; esac
  { [ "$1" -ge 1 ] && [ "$1" -le 14 ]; } || { [ "$1" -ge 32 ] && [ "$1" -le 177 ]; }
}

# aps_each FUNCTION: calls FUNCTION BSSID CHANNEL QUALITY SSID for every
# access point in reach (.board/wifi/aps; '#' lines are comments).
aps_each() {
  [ -r "$STATE/wifi/aps" ] || return 0
  while IFS= read -r _l || [ -n "$_l" ]; do
    case $_l in '' | '#'*) continue ;; esac
    _b=${_l%% *}; _r=${_l#* }
    _c=${_r%% *}; _r=${_r#* }
    _q=${_r%% *}; _s=${_r#* }
    "$1" "$_b" "$_c" "$_q" "$_s"
  done < "$STATE/wifi/aps"
}

# Forgets the association of wlan0 (the station daemon has gone).
wifi_disassociate() {
  st_del net/wlan0/essid
  st_del net/wlan0/bssid
  st_del net/wlan0/quality
}
