#!/usr/bin/env bash
# Checks docs/CONFIGURATION.md against the configuration keys the library's sources read:
#   - configuration-file and property keys: upper-case literals on lines of src/*.cpp that look a
#     key up (get, exists, config_value, property, get_property), and the first literal of the
#     rows of key tables ({"KEY", "default"} and {arg, "KEY", &field}), and keys named by a
#     constant (NAME_KEY = "KEY", in src/*.cpp or include/vorn/private/*.h);
#   - logger environment variables: "LOGGER_" with each word of read_environment_variables() in
#     src/vorn_LogControl.cpp, and LOGGER_DEBUG_<CATEGORY> with every category name of the
#     logger's table (src/vorn_Logger.cpp).
# A key is documented by a table row of the page that starts with the key in backticks. Fails when
# a key is read but not documented, or documented but not read.
# Usage: scripts/check_config_doc.sh [source tree, default this checkout]
# Needs only what every Debian system has (bash, grep, sed, awk, coreutils).
set -euo pipefail
SRC=${1:-$(cd "$(dirname "$0")/.." && pwd)}
DOC=$SRC/docs/CONFIGURATION.md
KEY='[A-Z][A-Z0-9]*(_[A-Z0-9]+)+'

[ -f "$DOC" ] || { echo "check_config_doc: $DOC is missing" >&2; exit 1; }

code_keys() {
  {
    grep -hE '\b(get|exists|config_value|property|get_property)\s*\(' "$SRC"/src/*.cpp |
      grep -oE "\"$KEY\"" || true
    grep -hoE "^\s*\{\"$KEY\"," "$SRC"/src/*.cpp | grep -oE "\"$KEY\"" || true
    grep -hoE "\{\w+, \"$KEY\", &" "$SRC"/src/*.cpp | grep -oE "\"$KEY\"" || true
    # keys named by a constant: NAME_KEY = "KEY"
    grep -hoE "\b[A-Z_]*KEY\s*=\s*\"$KEY\"" "$SRC"/src/*.cpp "$SRC"/include/vorn/private/*.h |
      grep -oE "\"$KEY\"" || true
  } | tr -d '"'
  # The words of the environment reader's table, which may span lines.
  awk '/read_environment_variables\(\)/ { f = 1 } f && /words\[\]/ { w = 1 }
       w { print } w && /};/ { exit }' "$SRC/src/vorn_LogControl.cpp" |
    grep -oE '"[A-Z_]+"' | tr -d '"' | sed 's/^/LOGGER_/'
  grep -q '"LOGGER_DEBUG_"' "$SRC/src/vorn_LogControl.cpp" && echo 'LOGGER_DEBUG_<CATEGORY>'
}

doc_keys() {
  grep -oE '^\| `[A-Z][A-Z0-9_<>]*` \|' "$DOC" | grep -oE '`[^`]+`' | tr -d '`'
}

mapfile -t read_keys < <(code_keys | sort -u)
mapfile -t documented < <(doc_keys | sort -u)
[ ${#read_keys[@]} -gt 0 ] || { echo "check_config_doc: found no key lookups in $SRC/src" >&2; exit 1; }

bad=0
for k in $(comm -23 <(printf '%s\n' "${read_keys[@]}") <(printf '%s\n' "${documented[@]}")); do
  echo "check_config_doc: key $k is read by the library but not documented in docs/CONFIGURATION.md" \
    "(add a table row starting with \`$k\`)" >&2
  bad=1
done
for k in $(comm -13 <(printf '%s\n' "${read_keys[@]}") <(printf '%s\n' "${documented[@]}")); do
  echo "check_config_doc: key $k is documented in docs/CONFIGURATION.md but the library reads no such key" >&2
  bad=1
done

# Every debug category that LOGGER_DEBUG_<CATEGORY> accepts is named on the page.
mapfile -t categories < <(grep -oE 'VORN_DEB_ROW\([A-Z0-9_]+\)' "$SRC/src/vorn_Logger.cpp" |
  sed 's/VORN_DEB_ROW(\(.*\))/\1/' | grep -vx NONE)
for c in "${categories[@]}"; do
  grep -qF "\`$c\`" "$DOC" || {
    echo "check_config_doc: debug category $c (LOGGER_DEBUG_$c) is not named in docs/CONFIGURATION.md" >&2
    bad=1
  }
done

[ "$bad" -eq 0 ] || exit 1
echo "check_config_doc: ok (${#read_keys[@]} keys, ${#categories[@]} debug categories)"
