/*
 * Compiles the std::any bus once, matching the header's extern template declaration.
 */
#include "sylvane/common/eventbus/event_bus.h"

#include "sylvane/common/eventbus/event_bus_impl.h"

namespace sylvane::eventbus {

template class BasicEventBus<std::any>;

}  // namespace sylvane::eventbus
