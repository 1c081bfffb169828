# Shared by the sample-job scripts (sourced, not run): the sample rig, XML
# escaping and the checks of their arguments.

# Run on its own it would do nothing: say what it is for.
if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  echo "scripts/sample-rig.sh is read by scripts/sample-job.sh and scripts/sample-video-job.sh; run one of those" >&2
  exit 2
fi

# usage_error <usage> <problem>: the problem and the usage on standard error, status 2.
usage_error() {
  printf '%s\nusage: %s\n' "$2" "$1" >&2
  exit 2
}

# require_tools <usage> <bin dir> <tool>...: each tool is a program in <bin dir>.
require_tools() {
  local usage="$1" bin="$2" tool
  shift 2
  for tool in "$@"; do
    [ -x "$bin/$tool" ] && [ -f "$bin/$tool" ] ||
      usage_error "$usage" "no program $tool in $bin (build it: scripts/build.sh build $*)"
  done
}

# require_counts <usage> <name>=<value>...: each value is a whole number of at least 2.
require_counts() {
  local usage="$1" pair
  shift
  for pair in "$@"; do
    [[ "${pair#*=}" =~ ^[0-9]+$ ]] && [ "${pair#*=}" -ge 2 ] ||
      usage_error "$usage" "${pair%%=*} must be a whole number of at least 2, not \"${pair#*=}\""
  done
}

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
