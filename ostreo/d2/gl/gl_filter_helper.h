#pragma once

// Filters made from a filter text: 'name[:type][;key=value&key=value]'. The
// type names "StaticFilter" and "Blind" are the two kinds a text can ask for.
// Stateless; any thread (the filters it makes are then used on the render
// thread only).
//
//   auto filter = GLFilterHelper::create("sepia:StaticFilter;fshader=...&ord=5");
//   if (filter) handler.addFilter(filter);   // on the render thread

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "ostreo/d2/gl/gl_filter.h"

namespace d2 {

class GLFilterHelper {
public:
    using Creator = std::function<std::shared_ptr<GLFilter>(const std::string& name, const FilterParameters&)>;

    // An empty pointer for an empty text or a type name it has no creator for.
    static std::shared_ptr<GLFilter> create(const std::string& text);
    // The head (before the first ';') gives name and type: both the whole
    // head without ':' or with ':' last. The parameter list is split at '&';
    // pieces without '=', or with '=' first or last, are ignored; later keys
    // win. Nothing is decoded here.
    static void parseFilterNameAndParams(const std::string& text, std::string& name, std::string& type,
                                         FilterParameters& parameters);
    // The whole text before its first ':'.
    static std::string parseFilterName(const std::string& text);
    // parseFilterName of the text names a filter type.
    static bool hasFilter(const std::string& text);
    static const std::map<std::string, Creator>& creators();
};

}  // namespace d2
