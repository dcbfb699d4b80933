# Script mode: writes OUTPUT, a source defining the entitlements symbol with
# the bytes of INPUT (NUL-terminated). The text is both C and C++, so it can
# be compiled as whichever language the consuming project has.
file(READ "${INPUT}" _hex HEX)
string(REGEX REPLACE "(..)" "0x\\1," _bytes "${_hex}")
file(WRITE "${OUTPUT}"
  "/* Generated from ${INPUT}; do not edit. */\n"
  "#ifdef __cplusplus\n"
  "extern \"C\"\n"
  "#endif\n"
  "__attribute__((used, section(\".ulvo_entitlements\")))\n"
  "const char ulvo_zuvav_embedded_entitlements[] = {${_bytes}0x00};\n")
