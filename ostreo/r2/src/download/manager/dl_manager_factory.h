#pragma once

// The one thing hosts of the player need from the download manager itself:
// making the wrapper build a DLManager for every resource it opens. Call once
// at start-up, before the first wrapper is made; any thread.
//
//   dl::registerDLManagerFactory();

namespace dl {

void registerDLManagerFactory();

}  // namespace dl
