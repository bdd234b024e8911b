# Sourced by run-board after cloud.sh: the phone that provisions a new
# station. It asks the cloud emulator for a binding token and hands it over
# as the phone app does: to a station on Wi-Fi that has opened its access
# point (hostapd runs) with the home network's name and password on the
# access-point provisioning port (UDP 6669); to a wired station as the
# LAN protocol's token frame (TCP 6668, lan_token.py). A handover the station
# took is given 120 s to bring the station online before a new token goes
# (as a phone waits on its "connecting" page: a token every few seconds
# would start the station's activation over, or activate it twice); one the
# station did not take is tried again after 5 s. It ends once the station
# reports the cloud online. It provisions once per run: a station reset later
# waits in provisioning until this is done by hand:
#   python3 tools/cloud/cloud_emu --state run/board/.board/cloud token
#   python3 tools/cloud/cloud_emu --state run/board/.board/cloud lan --ap-key KEY provision --ssid S --token T
#   python3 board/host/peers.d/lan_token.py TOKEN        (a wired station)
# KOVA_BOARD_PROVISION=0 leaves provisioning to the user; KOVA_BOARD_SSID and
# KOVA_BOARD_PASSWD name the network (default "Home", "homepass1").
if [ "${KOVA_BOARD_PROVISION:-1}" != 0 ] && [ -d "${cloud_state:-}" ]; then
  (
    emu=("/usr/bin/python3" -B "$here/../../tools/cloud/cloud_emu" --state "$cloud_state")
    # The station's built-in access-point provisioning key.
    ap_key=$(printf %s kova-ap-provisio | md5sum | cut -c1-32)
    next=0  # no new token before this time (s)
    for _ in $(seq 1 720); do
      if grep -q "Dbg:mqtt is online" "$logs/app.log" 2>/dev/null; then
        echo "provision: the station is online"
        exit 0
      fi
      if [ "$(date +%s)" -ge "$next" ] && grep -aq "Dbg:Net status change to:" "$logs/app.log" 2>/dev/null; then
        token=$("${emu[@]}" token | head -c 14)
        taken=0
        if [ ${#token} != 14 ]; then
          :
        elif [ -s "$root/.board/daemons/hostapd" ]; then
          # The access point takes the datagram without an answer: the
          # station took it when its access point goes (within 30 s; a
          # station still on its access point later is sent another).
          "${emu[@]}" lan --timeout 5 --ap-key "$ap_key" provision \
            --ssid "${KOVA_BOARD_SSID:-Home}" --passwd "${KOVA_BOARD_PASSWD:-homepass1}" --token "$token"
          for _ in $(seq 1 300); do
            [ -s "$root/.board/daemons/hostapd" ] || { taken=1; break; }
            sleep 0.1
          done
        elif /usr/bin/python3 -B "$here/peers.d/lan_token.py" "$token"; then
          taken=1
        fi
        if [ "$taken" = 1 ]; then
          echo "provision: token handed over; waiting for the station to come online"
          next=$(( $(date +%s) + 120 ))
        fi
      fi
      sleep 5
    done
    echo "provision: the station did not come online within an hour; giving up"
  ) >>"$logs/provision.log" 2>&1 &
  pids+=("$!")
  echo "run-board: provisioning phone log $logs/provision.log"
fi
