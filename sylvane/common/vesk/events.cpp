#include "sylvane/common/vesk/events.h"

#include "sylvane/common/eventbus/event_bus_impl.h"

namespace sylvane::eventbus {

template class BasicEventBus<vesk::Event>;

}  // namespace sylvane::eventbus

namespace sylvane::vesk {

std::string_view EventTypeName(EventType t) {
  switch (t) {
    case EventType::kAuth:
      return "auth";
    case EventType::kRefreshAuth:
      return "refresh_auth";
    case EventType::kDriveQuota:
      return "drive_quota";
  }
  return {};
}

std::string_view AuthStatusName(AuthStatus s) {
  switch (s) {
    case AuthStatus::kExpired:
      return "expired";
    case AuthStatus::kNormal:
      return "normal";
    case AuthStatus::kUserRoleChanged:
      return "user_role_changed";
  }
  return {};
}

}  // namespace sylvane::vesk
