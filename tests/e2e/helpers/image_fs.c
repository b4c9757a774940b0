// A FUSE file system of one file, /disk.img, whose contents are those of an image file outside
// it, and whose reads stop being answered once it is told to: a share under a disk image whose
// server went away. A loop device attached to /disk.img then holds every read of the file system
// on it, and the kernel waits for each without interruption until the connection is aborted
// (/sys/fs/fuse/connections/N/abort).
//
//   image_fs [--subtype NAME] MOUNTPOINT IMAGE
//
// SIGUSR1 starts the hold: every later read is held, and writes "held read OFFSET" to standard
// output. Reads bypass the kernel's cache of the file (direct I/O), so each reaches the daemon.
// The mount's type is fuse.NAME (default fuse.image). Runs in the foreground, on one thread,
// until unmounted or its connection is aborted.
#define FUSE_USE_VERSION 312
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <fuse_lowlevel.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

enum { kRoot = FUSE_ROOT_ID, kImage = FUSE_ROOT_ID + 1 };

static const char kName[] = "disk.img";
static int image = -1;
static off_t imageSize;
static volatile sig_atomic_t holding;

static void StartHolding(int signal) {
  (void)signal;
  holding = 1;
}

static int Attributes(fuse_ino_t ino, struct stat* st) {
  memset(st, 0, sizeof(*st));
  st->st_ino = ino;
  if (ino == kRoot) {
    st->st_mode = S_IFDIR | 0755;
    st->st_nlink = 2;
  } else if (ino == kImage) {
    st->st_mode = S_IFREG | 0644;
    st->st_nlink = 1;
    st->st_size = imageSize;
  } else {
    return -1;
  }
  return 0;
}

static void Lookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
  if (parent != kRoot || strcmp(name, kName) != 0) {
    fuse_reply_err(req, ENOENT);
    return;
  }
  struct fuse_entry_param entry = {.ino = kImage};
  Attributes(kImage, &entry.attr);
  fuse_reply_entry(req, &entry);
}

static void GetAttr(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info* fi) {
  (void)fi;
  struct stat st;
  if (Attributes(ino, &st) != 0) {
    fuse_reply_err(req, ENOENT);
    return;
  }
  fuse_reply_attr(req, &st, 0);
}

static void Open(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info* fi) {
  if (ino != kImage) {
    fuse_reply_err(req, EISDIR);
    return;
  }
  fi->direct_io = 1;
  fuse_reply_open(req, fi);
}

static void Read(fuse_req_t req, fuse_ino_t ino, size_t size, off_t offset,
                 struct fuse_file_info* fi) {
  (void)ino;
  (void)fi;
  if (holding) {
    printf("held read %lld\n", (long long)offset);
    fflush(stdout);
    return;
  }
  char* buffer = malloc(size ? size : 1);
  ssize_t got = pread(image, buffer, size, offset);
  if (got < 0) {
    fuse_reply_err(req, errno);
  } else {
    fuse_reply_buf(req, buffer, (size_t)got);
  }
  free(buffer);
}

static void ReadDir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t offset,
                    struct fuse_file_info* fi) {
  (void)fi;
  if (ino != kRoot) {
    fuse_reply_err(req, ENOTDIR);
    return;
  }
  char buffer[512];
  size_t used = 0;
  if (offset == 0) {
    struct stat st;
    Attributes(kImage, &st);
    used = fuse_add_direntry(req, buffer, size < sizeof(buffer) ? size : sizeof(buffer), kName, &st,
                             1);
    if (used > size) used = 0;
  }
  fuse_reply_buf(req, buffer, used);
}

static const struct fuse_lowlevel_ops kOperations = {
    .lookup = Lookup,
    .getattr = GetAttr,
    .open = Open,
    .read = Read,
    .readdir = ReadDir,
};

int main(int argc, char** argv) {
  const char* subtype = "image";
  int i = 1;
  if (i + 1 < argc && strcmp(argv[i], "--subtype") == 0) {
    subtype = argv[i + 1];
    i += 2;
  }
  if (argc - i != 2) return 2;
  const char* mountpoint = argv[i];
  image = open(argv[i + 1], O_RDONLY | O_CLOEXEC);
  if (image < 0) return 1;
  struct stat st;
  if (fstat(image, &st) != 0) return 1;
  imageSize = st.st_size;
  struct sigaction action = {.sa_handler = StartHolding, .sa_flags = SA_RESTART};
  sigaction(SIGUSR1, &action, NULL);

  char options[256];
  snprintf(options, sizeof(options), "fsname=image,subtype=%s,allow_other,ro", subtype);
  char* fuseArgv[] = {argv[0], "-o", options, NULL};
  struct fuse_args args = FUSE_ARGS_INIT(3, fuseArgv);
  struct fuse_session* session = fuse_session_new(&args, &kOperations, sizeof(kOperations), NULL);
  if (session == NULL) return 1;
  if (fuse_session_mount(session, mountpoint) != 0) return 1;
  int status = fuse_session_loop(session);
  fuse_session_unmount(session);
  fuse_session_destroy(session);
  return status < 0 ? 1 : 0;
}
