#pragma once

// What the event processors need of a side's event handler: apply one event
// to the side's snapshot and the pass's change tree, or rewrite it into a
// replacement that the processor hands back to the same handler. The local
// and the cloud handler run at the same time on different pass threads, and
// a combined pass uses both from its own, so implementations must not rely
// on one calling thread.

#include <memory>
#include <vector>

#include "sylvane/common/clienterror/client_error.h"
#include "sylvane/common/runtime/context.h"
#include "sylvane/domain/changedtree/change_tree.h"
#include "sylvane/domain/fsevent/event.h"

namespace sylvane::fseventprocessor {

// A handler operation's result: a replacement event to handle next, or null
// when the event was applied or dropped; an error when it failed.
using HandleResult = clienterror::Result<fsevent::EventPtr>;

// How many times a pass's end asks its handler for what the disk shows.
inline constexpr int kPassEndRounds = 4;

class EventHandler {
 public:
  virtual ~EventHandler() = default;

  // Runs on a held-back notify Delete before it waits for the next event;
  // may fill in fields of the event (a local delete: id, parent id, size).
  virtual void PreHandlerEvent(const runtime::Context& ctx, const fsevent::EventPtr& evt) = 0;
  virtual HandleResult HandleCreateEvent(const runtime::Context& ctx, const fsevent::EventPtr& evt,
                                         changedtree::ChangeTree& tree) = 0;
  virtual HandleResult HandleDeleteEvent(const runtime::Context& ctx, const fsevent::EventPtr& evt,
                                         changedtree::ChangeTree& tree) = 0;
  virtual HandleResult HandleRenameEvent(const runtime::Context& ctx, const fsevent::EventPtr& evt,
                                         changedtree::ChangeTree& tree) = 0;
  virtual HandleResult HandleMoveEvent(const runtime::Context& ctx, const fsevent::EventPtr& evt,
                                       changedtree::ChangeTree& tree) = 0;
  virtual HandleResult HandleModifyEvent(const runtime::Context& ctx, const fsevent::EventPtr& evt,
                                         changedtree::ChangeTree& tree) = 0;
  // Whether a delete waiting for its other half (`waiting`, filled in by
  // PreHandlerEvent) may stay waiting past `next`, another item's report:
  // `next` is a step of renames still under way round a cycle of names,
  // which the waiting item's own report may come after. By default the
  // delete goes first.
  virtual bool DeleteWaitsPast(const runtime::Context& ctx, const fsevent::Event& next, const fsevent::Event& waiting) {
    (void)ctx;
    (void)next;
    (void)waiting;
    return false;
  }
  // Events the pass handles once it has dealt with all it was given, before
  // its tree goes out: what the disk shows of items the pass left under a
  // working name (parked round a cycle of names, their own report never
  // come). Asked again, up to kPassEndRounds times, while it finds some: an
  // item found standing beside may park the one recorded there. By default
  // none.
  virtual std::vector<fsevent::EventPtr> EventsAtPassEnd(const runtime::Context& ctx, changedtree::ChangeTree& tree) {
    (void)ctx;
    (void)tree;
    return {};
  }
  // In place of EventsAtPassEnd for a pass cut while reports still came:
  // the rest of the burst may still bring such items on, so the handler
  // only notes them, to look at again when a later pass ends settled. By
  // default nothing.
  virtual void PassCutMidBurst(const runtime::Context& ctx, changedtree::ChangeTree& tree) {
    (void)ctx;
    (void)tree;
  }
};

using EventHandlerPtr = std::shared_ptr<EventHandler>;

}  // namespace sylvane::fseventprocessor
