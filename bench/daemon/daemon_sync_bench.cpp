// Runs the engine-process sync benchmarks (daemon_sync_bench.py) with the
// engine of this build, so that scripts/bench finds them among the others.
// Arguments pass through to the script.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  ::setenv("SYLVANE_ENGINE", SYLVANE_ENGINE_PATH, 0);
  ::setenv("SYLVANE_PROTO_DIR", SYLVANE_PROTO_SOURCE_DIR, 0);
  ::setenv("SYLVANE_TEST_TMP", SYLVANE_BENCH_TMP, 0);
  std::vector<char*> args;
  std::string python = "/usr/bin/python3";
  std::string script = DAEMON_SYNC_BENCH_SCRIPT;
  args.push_back(python.data());
  args.push_back(script.data());
  for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
  args.push_back(nullptr);
  ::execv(args[0], args.data());
  std::perror("exec python3");
  return 127;
}
