// Calls the runner's service plug-ins through their channels, one call after
// the other, prints "answer <channel> <method> <reply>" for each and closes
// the window once it has shown a frame. The calls come as lines
// "<channel> <method> <JSON arguments>" of the file named last on the
// command line.
//
//   pellam_service_probe CALLS.txt

#include <cstdio>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "pellam/runner.h"

namespace {

using embedding::Value;
using embedding::ValueList;
using embedding::ValueMap;

Value fromJson(const nlohmann::json& j) {
  if (j.is_boolean()) return Value(j.get<bool>());
  if (j.is_number_integer()) return Value(j.get<int64_t>());
  if (j.is_number()) return Value(j.get<double>());
  if (j.is_string()) return Value(j.get<std::string>());
  if (j.is_array()) {
    ValueList list;
    for (const auto& e : j) list.push_back(fromJson(e));
    return Value(std::move(list));
  }
  if (j.is_object()) {
    ValueMap map;
    for (const auto& [k, v] : j.items()) map.emplace(k, fromJson(v));
    return Value(std::move(map));
  }
  return Value();
}

struct Call {
  std::string channel;
  std::string method;
  Value arguments;
};

void runCalls(pellam::AppContext& context, std::shared_ptr<std::vector<Call>> calls, size_t next) {
  if (next == calls->size()) {
    // Not before the window has shown a frame: the runner says it is ready
    // only once the window is exposed, which a busy machine may do late.
    context.afterNextFrame([&context] { context.quit(0); });
    return;
  }
  const Call& call = (*calls)[next];
  context.plugins.messenger().invoke("pellam.io/" + call.channel, {call.method, call.arguments},
                                     [&context, calls, next](const embedding::MethodReply& reply) {
                                       std::printf("answer %s %s %s\n", (*calls)[next].channel.c_str(),
                                                   (*calls)[next].method.c_str(), reply.debugString().c_str());
                                       std::fflush(stdout);
                                       runCalls(context, calls, next + 1);
                                     });
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s CALLS.txt\n", argv[0]);
    return 64;
  }
  auto calls = std::make_shared<std::vector<Call>>();
  std::ifstream in(argv[argc - 1]);
  for (std::string line; std::getline(in, line);) {
    const size_t a = line.find(' ');
    const size_t b = line.find(' ', a + 1);
    if (a == std::string::npos || b == std::string::npos) continue;
    calls->push_back({line.substr(0, a), line.substr(a + 1, b - a - 1),
                      fromJson(nlohmann::json::parse(line.substr(b + 1), nullptr, false))});
  }
  return pellam::runApp(argc, argv, [calls](pellam::AppContext& context) { runCalls(context, calls, 0); });
}
