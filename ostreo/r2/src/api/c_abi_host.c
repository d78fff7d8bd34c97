/* A host written in C that links the library only through velora_player.h:
 * it checks the header of every table it can reach, the exported calls'
 * edge cases and a player's life up to a failed preparation. Prints "ok" and exits 0
 * when every check holds. */
#include <stdio.h>
#include <string.h>

#include "ostreo/r2/src/api/velora_player.h"

static int failures = 0;

/* The do/while(0) wrapper makes the macro a single statement, so it can stand under an if without
   braces. A failed check is only printed and counted, and the run goes on, so one run can report
   several failures. */
#define CHECK(cond)                                                   \
    do {                                                              \
        if (!(cond)) {                                                \
            fprintf(stderr, "%s:%d: failed: %s\n", __FILE__, __LINE__, #cond); \
            ++failures;                                               \
        }                                                             \
    } while (0)

/* Assembles the entry count from bytes 4 to 7, lowest byte first, so the stored order is tested on
   a machine of any endianness: 24, 0, 0, 0 gives 24. The casts to uint32_t come before the shifts
   because a top byte of 128 or more, shifted by 24 as an int, would overflow. */
static void checkHeader(const void* table, uint32_t count) {
    static const unsigned char zeros[8] = {0};
    const unsigned char* bytes = (const unsigned char*)table;
    uint32_t stored = (uint32_t)bytes[4] | (uint32_t)bytes[5] << 8 | (uint32_t)bytes[6] << 16 | (uint32_t)bytes[7] << 24;
    CHECK(memcmp(bytes, "vlvt", 4) == 0);
    CHECK(stored == count);
    CHECK(memcmp(bytes + 8, zeros, 8) == 0);
}

/* A host string: a fixed buffer. */
typedef struct HostString {
    /* Has to stay the first member: the table functions get a pointer to base and cast it back to
       the whole HostString. */
    IStringC base;
    char text[256];
} HostString;

static const char* hostGetString(IStringC* self) { return ((HostString*)self)->text; }
static int hostSetString(IStringC* self, const char* text) {
    HostString* s = (HostString*)self;
    /* Keeps at most 255 characters plus the terminator and turns a null text into an empty one.
       The length returned is that of the stored text, so a cut string reports 255. */
    snprintf(s->text, sizeof s->text, "%s", text != NULL ? text : "");
    return (int)strlen(s->text);
}
static const IStringCVTable kHostStringTable = {{{'v', 'l', 'v', 't'}, 2, {0}}, hostGetString, hostSetString};

/* A data source that looks at the library's string and map objects. */
static int sawStringTable = 0;
static int sawMapTable = 0;
static int sourceGetUri(IDataSourceC* self, IStringC* out) {
    (void)self;
    checkHeader(out->vtable, 2);
    out->vtable->setString(out, "file:///nonexistent/clip.mp4");
    CHECK(strcmp(out->vtable->getString(out), "file:///nonexistent/clip.mp4") == 0);
    sawStringTable = 1;
    return 0;
}
static int sourceGetHeaders(IDataSourceC* self, IStringMapC* out) {
    HostString key = {{&kHostStringTable}, ""};
    HostString value = {{&kHostStringTable}, ""};
    (void)self;
    checkHeader(out->vtable, 3);
    CHECK(out->vtable->setKeyValue(out, "X-Test", "1") == 0);
    /* An empty key is refused and must leave no entry behind, so index 0 below still finds X-Test. */
    CHECK(out->vtable->setKeyValue(out, "", "1") == -1);
    /* The library answers by calling hostSetString on both host strings, so this one call crosses
       the C boundary in both directions. */
    CHECK(out->vtable->enumerate(out, 0, &key.base, &value.base));
    CHECK(strcmp(key.text, "X-Test") == 0 && strcmp(value.text, "1") == 0);
    CHECK(!out->vtable->enumerate(out, -1, &key.base, &value.base));
    CHECK(out->vtable->getValue(out, "X-Test", &value.base) == 0);
    sawMapTable = 1;
    return 0;
}
static int sourceGetOptions(IDataSourceC* self, IStringMapC* out) {
    (void)self;
    /* Sets looping through the source's options instead of setLooping; main later reads it back
       with isLooping and getOption. */
    return out->vtable->setKeyValue(out, "rw.instance.set_looping", "1");
}
static const IDataSourceCVTable kSourceTable = {
    {{'v', 'l', 'v', 't'}, 3, {0}}, sourceGetUri, sourceGetHeaders, sourceGetOptions};

/* A listener that only counts. */
static int notifies = 0;
static void onNotify(IMediaPlayerListenerC* self, const IMediaPlayerC* player, int what, int ext1, int64_t ext2,
                     int64_t ext3, const char* text, const IStringMapC* map) {
    (void)self; (void)player; (void)what; (void)ext1; (void)ext2; (void)ext3; (void)text; (void)map;
    ++notifies;
}
static void* noPointer(IMediaPlayerListenerC* self, const IMediaPlayerC* player) {
    (void)self; (void)player;
    return NULL;
}
static IVideoRendererC* noVideoRenderer(IMediaPlayerListenerC* self, const IMediaPlayerC* player) {
    (void)self; (void)player;
    return NULL;
}
static ISubtitleRendererC* noSubtitleRenderer(IMediaPlayerListenerC* self, const IMediaPlayerC* player) {
    (void)self; (void)player;
    return NULL;
}
/* Entries are matched by position. The three noPointer slots share one signature, so the compiler
   would not notice if they changed places. */
static const IMediaPlayerListenerCVTable kListenerTable = {
    {{'v', 'l', 'v', 't'}, 6, {0}}, onNotify, noPointer, noPointer, noVideoRenderer, noSubtitleRenderer, noPointer};

int main(void) {
    HostString out = {{&kHostStringTable}, ""};
    /* The player's bridge keeps this pointer rather than a copy, so the listener has to outlive
       the player. */
    IMediaPlayerListenerC listener = {&kListenerTable};
    IDataSourceC source = {&kSourceTable};
    IMediaPlayerC* player;
    int width = 5;

    CHECK(strcmp(getVeloraVersion(), "2.20.5.109") == 0);
    /* Compares addresses, not text: both calls must return the same pointer. */
    CHECK(getVeloraVersion() == getVeloraVersion());
    CHECK(getVeloraGlobalOptionC("rw.global.has_filter", "nosuchfilter", NULL) == -1);
    CHECK(getVeloraGlobalOptionC("rw.global.has_filter", "nosuchfilter", &out.base) == 0);
    CHECK(strcmp(out.text, "0") == 0);
    CHECK(setVeloraGlobalOptionC("", "1") == -1);
    CHECK(setVeloraLogListenerC(NULL) == 0);

    player = createMediaPlayerC(&listener);
    CHECK(player != NULL);
    checkHeader(player->vtable, 24);
    CHECK(player->vtable->setStreamSource(player, NULL) == -1);
    CHECK(player->vtable->setAction(player, VELORA_ACTION_DNS_RESOLVE, NULL) == 0);
    /* Reset is refused here because no data source has been set yet. */
    CHECK(player->vtable->reset(player) == -1);
    CHECK(player->vtable->setDataSource(player, &source) == 0);
    /* Can be checked straight away because setDataSource calls the source's functions before it
       returns. */
    CHECK(sawStringTable && sawMapTable);
    CHECK(player->vtable->isLooping(player));
    /* A null output pointer gets different answers from the two size getters: 0 for width, -1 for
       height. */
    CHECK(player->vtable->getVideoWidth(player, NULL) == 0);
    CHECK(player->vtable->getVideoHeight(player, NULL) == -1);
    /* Width starts at 5 so that the write of 0 is visible even though the call returns -1. */
    CHECK(player->vtable->getVideoWidth(player, &width) == -1 && width == 0);
    CHECK(player->vtable->getOption(player, "rw.instance.set_looping", "", &out.base) == 0);
    CHECK(strcmp(out.text, "1") == 0);
    CHECK(player->vtable->stop(player) == 0);
    /* The first stop succeeds without any preparation; a second one in a row is refused. */
    CHECK(player->vtable->stop(player) == -1);
    /* Release frees the C object as well, so the old pointer is dead until player is assigned
       again below. */
    CHECK(player->vtable->release(player) == 0);

    /* A player without a listener still works and tells nobody: the
     * preparation starts, and its failure on the missing file reaches no one. */
    player = createMediaPlayerC(NULL);
    CHECK(player != NULL);
    CHECK(player->vtable->setDataSource(player, &source) == 0);
    CHECK(player->vtable->prepareAsync(player) == 0);
    CHECK(player->vtable->stop(player) == 0);
    CHECK(player->vtable->release(player) == 0);

    if (failures != 0) return 1;
    printf("ok\n");
    return 0;
}
