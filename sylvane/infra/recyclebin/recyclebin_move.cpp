// Moves argv[1] to the Trash and prints the result code on standard output.

#include <cstdio>

#include "sylvane/infra/recyclebin/recycle_bin.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  std::printf("%d\n", sylvane::recyclebin::MoveToTrash(argv[1]));
  return 0;
}
