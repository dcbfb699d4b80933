# Script mode: writes OUTPUT, a C file defining the entitlements symbol with
# the bytes of INPUT (NUL-terminated).
file(READ "${INPUT}" _hex HEX)
string(REGEX REPLACE "(..)" "0x\\1," _bytes "${_hex}")
file(WRITE "${OUTPUT}"
  "/* Generated from ${INPUT}; do not edit. */\n"
  "__attribute__((used, section(\".ulvo_entitlements\")))\n"
  "const char ulvo_zuvav_embedded_entitlements[] = {${_bytes}0x00};\n")
