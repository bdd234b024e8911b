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
