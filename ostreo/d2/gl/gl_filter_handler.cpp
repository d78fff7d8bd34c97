/*
 * Passes a frame through a sorted list of filters, using one spare buffer as the target of each
 * draw. Calls that address one filter look it up by name, which works because addFilter keeps
 * names unique. Filters are initialised ahead by initFilters or on their first enabled pass in
 * applyFilters, and either way a failure removes them. The spare buffer is created when an enabled
 * filter first needs it and is released once no filter is enabled, the last one is removed or
 * reset is called. Adding, removing and toggling filters also switch their feature statistics.
 */
#include "ostreo/d2/gl/gl_filter_handler.h"

#include <GLES2/gl2.h>

#include <algorithm>
#include <utility>

#include "ostreo/d2/gl/gl_frame_buffer.h"
#include "ostreo/d2/gl/velora_egl_context.h"
#include "ostreo/turbo/log.h"

namespace d2 {

GLFilterHandler::GLFilterHandler(std::shared_ptr<const turbo::Clock> clock) : _featureStat(std::move(clock)) {}

GLFilterHandler::~GLFilterHandler() = default;

// Returns end() for an unknown name, which callers must test before use. Inserting into or erasing
// from _filters invalidates the iterator.
std::vector<std::shared_ptr<GLFilter>>::iterator GLFilterHandler::find(const std::string& name) {
    return std::find_if(_filters.begin(), _filters.end(),
                        [&](const std::shared_ptr<GLFilter>& filter) { return filter->getName() == name; });
}

std::vector<std::string> GLFilterHandler::filterNames() const {
    std::vector<std::string> names;
    names.reserve(_filters.size());
    for (const auto& filter : _filters) names.push_back(filter->getName());
    return names;
}

void GLFilterHandler::addFilter(std::shared_ptr<GLFilter> filter) {
    if (!filter) return;
    if (find(filter->getName()) != _filters.end()) {
        VLOGE("filter with name(%s) already exists, remove it first", filter->getName().c_str());
        return;
    }
    // Upper bound: equal orderings keep the order they were added in.
    const auto at = std::upper_bound(
        _filters.begin(), _filters.end(), filter->getOrdering(),
        [](int32_t ordering, const std::shared_ptr<GLFilter>& other) { return ordering < other->getOrdering(); });
    // The name is copied first because the move on the next line leaves filter empty.
    const std::string name = filter->getName();
    _filters.insert(at, std::move(filter));
    _featureStat.onFeatureActivated(name);
    VLOGI("added filter:%s", name.c_str());
}

void GLFilterHandler::removeFilter(VeloraEGLContext* eglContext, const std::string& name) {
    const auto it = find(name);
    if (it != _filters.end()) {
        // This copy keeps the filter alive after erase, as onDestroy still has to run on it.
        const std::shared_ptr<GLFilter> filter = *it;
        _filters.erase(it);
        _featureStat.onFeatureDeactivated(name);
        if (eglContext != nullptr) {
            // GL objects can only be deleted in a current context, hence the bracket around
            // onDestroy; afterwards no context is left current by this call.
            eglContext->makeCurrent();
            filter->onDestroy(_context);
            eglContext->cancelCurrent();
        } else {
            filter->onDestroy(_context);
        }
        VLOGI("removed filter:[%s]", name.c_str());
    }
    // Stands outside the lookup, so removing an unknown name from an empty chain also releases the
    // buffer.
    if (_filters.empty()) _scratch.reset();
}

void GLFilterHandler::setFilterEnabled(const std::string& name, bool enabled) {
    const auto it = find(name);
    if (it == _filters.end()) {
        VLOGW("filter not found:[%s], enabled:%d", name.c_str(), enabled ? 1 : 0);
        return;
    }
    (*it)->setEnabled(enabled);
    if (enabled) {
        _featureStat.onFeatureActivated(name);
    } else {
        _featureStat.onFeatureDeactivated(name);
        // Other filters may still need the buffer, so it goes only when the last enabled one is
        // switched off.
        const bool anyEnabled =
            std::any_of(_filters.begin(), _filters.end(),
                        [](const std::shared_ptr<GLFilter>& filter) { return filter->isEnabled(); });
        if (_scratch && !anyEnabled) _scratch.reset();
    }
    VLOGI("%s filter:[%s]", enabled ? "enabled" : "disabled", name.c_str());
}

void GLFilterHandler::updateFilterParameters(const std::string& name, const FilterParameters& parameters,
                                             bool replace) {
    const auto it = find(name);
    if (it == _filters.end()) {
        VLOGW("filter not found:[%s]", name.c_str());
        return;
    }
    (*it)->updateParameters(parameters, replace);
    VLOGD("update parameters for filter:[%s]", name.c_str());
}

void GLFilterHandler::initFilters(VeloraEGLContext* eglContext) {
    for (auto it = _filters.begin(); it != _filters.end();) {
        if ((*it)->initIfNeeded(_context, eglContext)) {
            ++it;
            continue;
        }
        const std::shared_ptr<GLFilter> failed = *it;
        // erase returns the following element, so the loop goes on without skipping one; failed
        // holds the filter for its teardown.
        it = _filters.erase(it);
        _featureStat.onFeatureDeactivated(failed->getName());
        failed->onDestroy(_context);
    }
}

void GLFilterHandler::applyFilters(VeloraEGLContext* eglContext, GLResizableFrameBuffer& frame, double expectedFps,
                                   double estimatedFps) {
    // Both rates are stored before the loop so that every filter of this pass sees the same
    // values.
    _context.expectedFps = expectedFps;
    _context.estimatedFps = estimatedFps;
    if (_scratch) _scratch->resetFrameBuffers();
    for (std::size_t i = 0; i < _filters.size();) {
        const std::shared_ptr<GLFilter> filter = _filters[i];
        // Tested before initIfNeeded, so a disabled filter isn't initialised here until it is
        // enabled.
        if (!filter->isEnabled()) {
            ++i;
            continue;
        }
        if (!filter->initIfNeeded(_context, eglContext)) {
            // i isn't advanced after the erase: the next filter has moved into this slot.
            _filters.erase(_filters.begin() + static_cast<std::ptrdiff_t>(i));
            _featureStat.onFeatureDeactivated(filter->getName());
            filter->onDestroy(_context);
            continue;
        }
        if (!_scratch) {
            _scratch = frame.duplicate();
            if (!_scratch) {
                VLOGE("failed to create frame buffer for filtering");
                // The remaining filters are skipped for this call; frame keeps the output of those
                // that already ran.
                return;
            }
        }
        // The frame may be drawn at a size other than its primary's: the
        // scratch buffer follows the frame's current size.
        if (!_scratch->resizeAndBind(frame.getWidth(), frame.getHeight())) {
            VLOGE("failed to create frame buffer for filtering");
            return;
        }
        // The swap exchanges the contents of the two objects, so the caller's frame holds the new
        // picture and the old one becomes the next target. On false nothing was drawn and frame
        // must stay as it is.
        if (filter->onFilter(_context, frame, *_scratch)) std::swap(frame, *_scratch);
        ++i;
    }
}

void GLFilterHandler::invalidateFilters(VeloraEGLContext* eglContext) {
    if (eglContext == nullptr) return;
    eglContext->makeCurrent();
    for (const auto& filter : _filters) filter->invalidate(_context);
}

void GLFilterHandler::reset() { _scratch.reset(); }

// Runs onDestroy in whatever context is current and leaves _scratch allocated; reset releases
// that.
void GLFilterHandler::clearFilters() {
    for (const auto& filter : _filters) filter->onDestroy(_context);
    _filters.clear();
}

void GLFilterHandler::setFiltersActive(bool active) {
    for (const auto& filter : _filters) {
        // A disabled filter's feature was already stopped by setFilterEnabled; activating it here
        // would count time in which it doesn't run.
        if (!filter->isEnabled()) continue;
        if (active) {
            _featureStat.onFeatureActivated(filter->getName());
        } else {
            _featureStat.onFeatureDeactivated(filter->getName());
        }
    }
}

void GLFilterHandler::collectStat(velora::VeloraStat* stat) {
    for (const auto& filter : _filters) {
        filter->onCollectStat(stat);
        // The features are stopped before the totals are collected and stay stopped until they are
        // activated again.
        _featureStat.onFeatureDeactivated(filter->getName());
    }
    _featureStat.onCollectStat(stat);
}

}  // namespace d2
