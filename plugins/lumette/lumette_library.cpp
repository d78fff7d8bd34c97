// The plug-in library's own object: everything else comes from lumette_core,
// linked whole so that the entry pointers and the C tables are exported.

#include "plugins/lumette/lumette_plugin.h"
#include "plugins/lumette/velora_binding.h"
#include "plugins/lumette/velora_bridge.h"

namespace lumette {

// Keeps the tables referenced from this object, whatever the linker drops.
extern const void* const kExportedTables[] = {&velora::MediaPlayerListenerCImpl::gVTable,
                                              &velora::VideoRendererCImpl::gVTable,
                                              &velora::SubtitleRendererCImpl::gVTable,
                                              &velora::DataSourceCImpl::gVTable,
                                              &velora::StringCImpl::gVTable,
                                              &velora::VeloraLogListenerCImpl::gVTable,
                                              &velora::gCreateMediaPlayerC};

}  // namespace lumette
