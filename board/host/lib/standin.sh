# Shared part of the host board's stand-in tools (sourced, POSIX sh).
#
# A stand-in plays one of the device's tools that must never run on a
# development machine. It works only inside the board root named by
# KOVA_BOARD_ROOT: it appends its name and arguments (device form) to
# run/tools.log, keeps its state under .board/, fails with the status
# held in .board/fail/<tool> when that fault file exists, and takes the
# seconds held in .board/delay/<tool> before it does its work.

# Every process started here costs the station's machine (a tool runs
# every second or so), so the common part starts none it can do without.
standin_tool=${0##*/}
case $0 in
  /*) standin_bin=${0%/*} ;;
  *) standin_bin=$(cd "${0%/*}" && pwd) ;;
esac

standin_die() {
  printf '%s: %s\n' "$standin_tool" "$1" >&2
  exit "${2:-1}"
}

# devform_set TEXT: TEXT with every copy of the root taken out (device
# paths), into $_dev.
devform_set() {
  _s=$1
  _dev=
  while :; do
    case $_s in
      *"$ROOT"*) _dev=$_dev${_s%%"$ROOT"*}; _s=${_s#*"$ROOT"} ;;
      *) break ;;
    esac
  done
  _dev=$_dev$_s
}

# devform TEXT: the same, printed.
devform() {
  devform_set "$1"
  printf '%s' "$_dev"
}

# hostpath PATH: the host path of a device path. Paths already under the
# root stay; relative paths stay; ".." components are refused.
hostpath() {
  case "/$1/" in
    */../*) standin_die "refusing path $1 (it climbs out of the board root)" 1 ;;
  esac
  case $1 in
    "$ROOT" | "$ROOT"/*) printf '%s' "$1" ;;
    /*) printf '%s' "$ROOT$1" ;;
    *) printf '%s' "$1" ;;
  esac
}

# st_get FILE DEFAULT: first line of a state file, or DEFAULT.
st_get() {
  if [ -r "$STATE/$1" ]; then
    IFS= read -r _v < "$STATE/$1" || :
    printf '%s' "${_v:-$2}"
  else
    printf '%s' "$2"
  fi
}

# st_val FILE DEFAULT: the same into $_st (no subshell).
st_val() {
  _st=$2
  if [ -r "$STATE/$1" ]; then
    IFS= read -r _st < "$STATE/$1" || :
    _st=${_st:-$2}
  fi
}

# st_set FILE VALUE: writes a state file whole (its folder made only when
# missing, without a subshell: the station asks often).
st_set() {
  _st_dir=$STATE/$1
  _st_dir=${_st_dir%/*}
  [ -d "$_st_dir" ] || mkdir -p "$_st_dir"
  printf '%s\n' "$2" > "$STATE/$1.tmp.$$" && mv -f "$STATE/$1.tmp.$$" "$STATE/$1"
}

st_del() { rm -f "$STATE/$1"; }

# valid_ifname NAME: interface names are plain words.
valid_ifname() {
  case $1 in
    '' | *[!A-Za-z0-9_.-]*) return 1 ;;
  esac
  return 0
}

# if_exists IF: the interface is there (its state folder exists).
if_exists() { valid_ifname "$1" && [ -d "$STATE/net/$1" ]; }

# Mount-table lock shared with the seam's board_mount (a folder, made
# atomically). Bounded: a stale lock is broken after about two seconds.
mounts_lock() {
  _n=0
  while ! mkdir "$STATE/mounts.lock" 2>/dev/null; do
    _n=$((_n + 1))
    if [ "$_n" -ge 400 ]; then rmdir "$STATE/mounts.lock" 2>/dev/null; _n=0; fi
    sleep 0.005
  done
}
mounts_unlock() { rmdir "$STATE/mounts.lock" 2>/dev/null || :; }

standin_start() {
  case ${KOVA_BOARD_ROOT:-} in
    /?*) ;;
    *) standin_die "KOVA_BOARD_ROOT does not name a board root; refusing to run" 126 ;;
  esac
  ROOT=${KOVA_BOARD_ROOT%/}
  STATE=$ROOT/.board
  [ -d "$STATE" ] || standin_die "$ROOT is not a board root (no .board/); refusing to run" 126
  [ -d "$ROOT/run" ] || mkdir -p "$ROOT/run"
  _line=$standin_tool
  for _a in "$@"; do
    devform_set "$_a"
    _line="$_line $_dev"
  done
  printf '%s\n' "$_line" >> "$ROOT/run/tools.log"
  if [ -f "$STATE/fail/$standin_tool" ]; then
    _st=$(head -n 1 "$STATE/fail/$standin_tool")
    case $_st in '' | *[!0-9]*) _st=1 ;; esac
    { [ "$_st" -ge 1 ] && [ "$_st" -le 255 ]; } || _st=1
    standin_die "failing as the board asks (status $_st)" "$_st"
  fi
  # .board/delay/<tool>: whole seconds the tool takes (a loaded device),
  # cut short once the file is removed.
  if [ -f "$STATE/delay/$standin_tool" ]; then
    _st=$(head -n 1 "$STATE/delay/$standin_tool" 2>/dev/null)
    case $_st in '' | *[!0-9]*) _st=0 ;; esac
    _n=$((_st * 20))
    while [ "$_n" -gt 0 ] && [ -f "$STATE/delay/$standin_tool" ]; do
      sleep 0.05
      _n=$((_n - 1))
    done
  fi
}
