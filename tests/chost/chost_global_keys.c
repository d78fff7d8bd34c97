/* A host in C over the library's public header and exports alone that only
 * writes and reads global options, in the order given:
 *
 *   chost_global_keys set KEY VALUE | get KEY ...
 *
 * Prints "set KEY RESULT" and "get KEY RESULT TEXT", one line each. */
#include <stdio.h>
#include <string.h>

#include "ostreo/r2/src/api/velora_player.h"

typedef struct HostString {
  IStringC base;
  char text[4096];
} HostString;

static const char* hostGetString(IStringC* self) { return ((HostString*)self)->text; }
static int hostSetString(IStringC* self, const char* text) {
  HostString* s = (HostString*)self;
  snprintf(s->text, sizeof s->text, "%s", text != NULL ? text : "");
  return 0;
}
static const IStringCVTable kStringTable = {{{'v', 'l', 'v', 't'}, 2, {0}}, hostGetString, hostSetString};

int main(int argc, char** argv) {
  int i = 1;
  while (i < argc) {
    if (strcmp(argv[i], "set") == 0 && i + 2 < argc) {
      printf("set %s %d\n", argv[i + 1], setVeloraGlobalOptionC(argv[i + 1], argv[i + 2]));
      i += 3;
    } else if (strcmp(argv[i], "get") == 0 && i + 1 < argc) {
      HostString out = {{&kStringTable}, ""};
      const int result = getVeloraGlobalOptionC(argv[i + 1], "", &out.base);
      printf("get %s %d %s\n", argv[i + 1], result, out.text);
      i += 2;
    } else {
      fprintf(stderr, "usage: %s set KEY VALUE | get KEY ...\n", argv[0]);
      return 64;
    }
  }
  fflush(stdout);
  return 0;
}
