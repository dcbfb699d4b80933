/* Prints the entitlements document embedded by the build. */
#include <stdio.h>

extern const char ulvo_zuvav_embedded_entitlements[];

int main(void) {
  fputs(ulvo_zuvav_embedded_entitlements, stdout);
  return 0;
}
