#pragma once

// The chain of post-processing filters of one video consumer. Filters run in
// ascending ordering (equal orderings in the order they were added); each
// reads the frame and draws into a scratch frame buffer, and the two then
// trade places so the next filter reads the previous one's output. Render
// thread only (the consumer posts every call there); the feature statistics
// lock for themselves because they are collected from another thread.
//
//   handler.addFilter(GLFilterHelper::create(text));
//   // per frame, after the frame and its subtitles are drawn into `frame`:
//   handler.applyFilters(&egl, frame, expectedFps, estimatedFps);

#include <memory>
#include <string>
#include <vector>

#include "ostreo/d2/gl/gl_filter.h"
#include "ostreo/d2/gl/render_feature_stat_collector.h"
#include "ostreo/turbo/clock.h"

namespace d2 {

class GLFilterHandler {
public:
    explicit GLFilterHandler(std::shared_ptr<const turbo::Clock> clock = nullptr);
    ~GLFilterHandler();
    GLFilterHandler(const GLFilterHandler&) = delete;
    GLFilterHandler& operator=(const GLFilterHandler&) = delete;

    // Refused (chain unchanged) when a filter of that name is in the chain.
    void addFilter(std::shared_ptr<GLFilter> filter);
    // Destroys the filter's GL objects with eglContext made current, or in
    // whatever context is current when it is null.
    void removeFilter(VeloraEGLContext* eglContext, const std::string& name);
    void setFilterEnabled(const std::string& name, bool enabled);
    void updateFilterParameters(const std::string& name, const FilterParameters& parameters, bool replace);
    // A filter whose init fails leaves the chain.
    void initFilters(VeloraEGLContext* eglContext);
    // Runs the enabled filters over frame, which holds the result afterwards.
    void applyFilters(VeloraEGLContext* eglContext, GLResizableFrameBuffer& frame, double expectedFps,
                      double estimatedFps);
    void invalidateFilters(VeloraEGLContext* eglContext);
    void reset();
    void clearFilters();
    void setFiltersActive(bool active);
    void activateFilters() { setFiltersActive(true); }
    void deactivateFilters() { setFiltersActive(false); }
    bool hasFilters() const { return !_filters.empty(); }
    void setExpectedFps(double fps) { _context.expectedFps = fps; }
    void setPlaybackSpeed(float speed) { _context.playbackSpeed = speed; }
    void collectStat(velora::VeloraStat* stat);

    const GLFilterContext& context() const { return _context; }
    // Names in chain order.
    std::vector<std::string> filterNames() const;
    const GLResizableFrameBuffer* scratchBuffer() const { return _scratch.get(); }

private:
    std::vector<std::shared_ptr<GLFilter>>::iterator find(const std::string& name);

    std::vector<std::shared_ptr<GLFilter>> _filters;
    GLFilterContext _context;
    RenderFeatureStatCollector _featureStat;
    std::unique_ptr<GLResizableFrameBuffer> _scratch;
};

}  // namespace d2
