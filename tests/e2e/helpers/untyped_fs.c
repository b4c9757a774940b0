// A small FUSE file system that reports no file type in its listings (d_type unknown), and whose
// entry named "broken", a directory, cannot be looked up (EIO).
//
//   /plain.txt   /sub/  /sub/deep.txt   /broken/  /broken/lost.txt
//
//   untyped_fs MOUNTPOINT [SUBTYPE [link]]   (stays in the foreground; unmount with fusermount3 -u)
//
// The mount's type is fuse.SUBTYPE, fuse.untyped by default: a network kind such as sshfs
// makes it a network drive. With "link", the root also holds /link, a symbolic link to sub.
#define FUSE_USE_VERSION 31
#include <errno.h>
#include <fuse.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

static int with_link;

static int IsDirectory(const char* path) {
  return strcmp(path, "/") == 0 || strcmp(path, "/sub") == 0 || strcmp(path, "/broken") == 0;
}

static int IsFile(const char* path) {
  return strcmp(path, "/plain.txt") == 0 || strcmp(path, "/sub/deep.txt") == 0 ||
         strcmp(path, "/broken/lost.txt") == 0;
}

static int GetAttr(const char* path, struct stat* st, struct fuse_file_info* fi) {
  (void)fi;
  memset(st, 0, sizeof(*st));
  if (strncmp(path, "/broken", 7) == 0) return -EIO;
  if (IsDirectory(path)) {
    st->st_mode = S_IFDIR | 0755;
    st->st_nlink = 2;
    return 0;
  }
  if (IsFile(path)) {
    st->st_mode = S_IFREG | 0644;
    st->st_nlink = 1;
    return 0;
  }
  if (with_link && strcmp(path, "/link") == 0) {
    st->st_mode = S_IFLNK | 0777;
    st->st_nlink = 1;
    st->st_size = 3;
    return 0;
  }
  return -ENOENT;
}

static int ReadLink(const char* path, char* target, size_t size) {
  if (!with_link || strcmp(path, "/link") != 0) return -ENOENT;
  snprintf(target, size, "sub");
  return 0;
}

static int ReadDir(const char* path, void* buffer, fuse_fill_dir_t fill, off_t offset,
                   struct fuse_file_info* fi, enum fuse_readdir_flags flags) {
  (void)offset;
  (void)fi;
  (void)flags;
  // No stat for any entry: the kernel then reports DT_UNKNOWN.
  fill(buffer, ".", NULL, 0, 0);
  fill(buffer, "..", NULL, 0, 0);
  if (strcmp(path, "/") == 0) {
    fill(buffer, "plain.txt", NULL, 0, 0);
    fill(buffer, "sub", NULL, 0, 0);
    fill(buffer, "broken", NULL, 0, 0);
    if (with_link) fill(buffer, "link", NULL, 0, 0);
  } else if (strcmp(path, "/sub") == 0) {
    fill(buffer, "deep.txt", NULL, 0, 0);
  } else if (strcmp(path, "/broken") == 0) {
    fill(buffer, "lost.txt", NULL, 0, 0);
  } else {
    return -ENOENT;
  }
  return 0;
}

static int OpenDir(const char* path, struct fuse_file_info* fi) {
  (void)fi;
  return IsDirectory(path) ? 0 : -ENOENT;
}

static const struct fuse_operations kOperations = {
    .getattr = GetAttr,
    .opendir = OpenDir,
    .readdir = ReadDir,
    .readlink = ReadLink,
};

int main(int argc, char** argv) {
  if (argc < 2 || argc > 4) return 2;
  with_link = argc == 4 && strcmp(argv[3], "link") == 0;
  char options[256];
  snprintf(options, sizeof(options), "fsname=untyped,subtype=%s", argc >= 3 ? argv[2] : "untyped");
  char* args[] = {argv[0], "-f", "-s", "-o", options, argv[1], NULL};
  return fuse_main(6, args, &kOperations, NULL);
}
