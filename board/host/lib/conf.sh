# Reading daemon configuration files (sourced after standin.sh).

# conf_value FILE KEY: the value of the first "KEY=value" line (spaces
# around the line ignored).
conf_value() {
  sed -n -e "s/^[[:space:]]*$2[[:space:]]*=[[:space:]]*//p" "$1" | head -n 1 | sed -e 's/[[:space:]]*$//'
}

# conf_word FILE KEY: the second word of the first line whose first word is
# KEY (udhcpd's "key value" form).
conf_word() {
  awk -v k="$2" '$1 == k { print $2; exit }' "$1"
}

# hex_text HEX: the bytes an even run of hexadecimal digits stands for
# (SSIDs the station writes as hex); nothing for anything else.
hex_text() {
  case $1 in '' | *[!0-9A-Fa-f]*) return 0 ;; esac
  [ $((${#1} % 2)) -eq 0 ] || return 0
  printf '%s' "$1" | xxd -r -p
}
