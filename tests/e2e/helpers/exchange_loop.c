// Swaps pairs of names again and again with renameat2(RENAME_EXCHANGE), so a directory becomes a
// link and back while a walk runs. Ends after SECONDS, or when STOP exists.
//
//   exchange_loop DIR SECONDS STOP NAME-A NAME-B [NAME-A NAME-B ...]
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

static double Now(void) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (double)now.tv_sec + (double)now.tv_nsec / 1e9;
}

int main(int argc, char** argv) {
  if (argc < 6 || (argc - 4) % 2 != 0) {
    fprintf(stderr, "usage: exchange_loop DIR SECONDS STOP NAME-A NAME-B ...\n");
    return 2;
  }
  int dir = open(argv[1], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) {
    perror("exchange_loop: open");
    return 1;
  }
  double end = Now() + atof(argv[2]);
  long swaps = 0;
  while (Now() < end && access(argv[3], F_OK) != 0) {
    for (int i = 4; i + 1 < argc; i += 2) {
      if (renameat2(dir, argv[i], dir, argv[i + 1], RENAME_EXCHANGE) == 0) ++swaps;
    }
  }
  printf("%ld\n", swaps);
  return 0;
}
