// A small FUSE file system whose one folder lists without end, as a file system that lies would:
//
//   /ok.txt   /endless/  (entries n0, n1, n2, ... for ever, each a file that cannot be looked up)
//
//   endless_fs MOUNTPOINT [SERVED]   (stays in the foreground; unmount with fusermount3 -u)
//
// With SERVED, that file holds, as decimal text, how many entries of /endless have been listed
// so far (the highest offset asked for), rewritten at each read.
#define FUSE_USE_VERSION 31
#include <errno.h>
#include <fcntl.h>
#include <fuse.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static int served_fd = -1;
static long long served;

static int GetAttr(const char* path, struct stat* st, struct fuse_file_info* fi) {
  (void)fi;
  memset(st, 0, sizeof(*st));
  if (strcmp(path, "/") == 0 || strcmp(path, "/endless") == 0) {
    st->st_mode = S_IFDIR | 0755;
    st->st_nlink = 2;
    return 0;
  }
  if (strcmp(path, "/ok.txt") == 0) {
    st->st_mode = S_IFREG | 0644;
    st->st_nlink = 1;
    return 0;
  }
  return -ENOENT;
}

static int ReadDir(const char* path, void* buffer, fuse_fill_dir_t fill, off_t offset,
                   struct fuse_file_info* fi, enum fuse_readdir_flags flags) {
  (void)fi;
  (void)flags;
  struct stat file = {.st_mode = S_IFREG};
  struct stat folder = {.st_mode = S_IFDIR};
  if (strcmp(path, "/") == 0) {
    if (offset == 0) {
      fill(buffer, "ok.txt", &file, 0, 0);
      fill(buffer, "endless", &folder, 0, 0);
    }
    return 0;
  }
  if (strcmp(path, "/endless") != 0) return -ENOENT;
  // The offset of each entry is the next one's number, so the listing goes on where it stopped.
  for (off_t next = offset;; ++next) {
    char name[32];
    snprintf(name, sizeof(name), "n%lld", (long long)next);
    if (fill(buffer, name, &file, next + 1, 0) != 0) {
      if (served_fd >= 0 && next > served) {
        served = next;
        char text[32];
        int length = snprintf(text, sizeof(text), "%020lld", served);
        if (pwrite(served_fd, text, (size_t)length, 0) != length) return -EIO;
      }
      return 0;
    }
  }
}

static int OpenDir(const char* path, struct fuse_file_info* fi) {
  (void)fi;
  return strcmp(path, "/") == 0 || strcmp(path, "/endless") == 0 ? 0 : -ENOENT;
}

static const struct fuse_operations kOperations = {
    .getattr = GetAttr,
    .opendir = OpenDir,
    .readdir = ReadDir,
};

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) return 2;
  if (argc == 3 && (served_fd = open(argv[2], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)) < 0)
    return 2;
  char* args[] = {argv[0], "-f", "-s", "-o", "fsname=endless,subtype=endless", argv[1], NULL};
  return fuse_main(6, args, &kOperations, NULL);
}
