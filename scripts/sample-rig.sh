# Shared by the sample-job scripts (sourced, not run): the sample rig and XML
# escaping.

# Paths go into XML attributes: escape the characters XML reserves.
xml_escape() {
  printf '%s' "$1" | sed -e 's/&/\&amp;/g' -e 's/</\&lt;/g' -e 's/>/\&gt;/g' -e 's/"/\&quot;/g'
}

# The offset string of six 200-degree lenses (type 12) at 60-degree yaw steps,
# each circle centred in a size x size image: ring_offset <size>
ring_offset() {
  local size="$1" radius=$(($1 * 31 / 64)) offset="6_" i
  for i in 0 1 2 3 4 5; do
    offset+="$(printf '%.3f_%.3f_%.3f_%.3f_0.000_0.000_%d_%d_12_' \
      "$radius" "$((size / 2))" "$((size / 2))" "$((60 * i))" "$size" "$size")"
  done
  printf '%s1' "$offset"
}
