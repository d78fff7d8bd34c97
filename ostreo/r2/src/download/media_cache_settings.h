#pragma once

// Connects the option store to the media cache: the clean, prune, foreground,
// watch-later and play-while-downloading keys, and the cache queries of the
// global information. Called once when the player library starts; any thread.

// Installs the media cache's key targets and global-information hooks.
void registerMediaCacheSettings();
