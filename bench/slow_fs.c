// A slow drive to measure on: a read-only FUSE passthrough of SOURCE at MOUNTPOINT that sleeps
// DELAY microseconds before it answers each lookup, getattr, opendir and readdir, as a network
// share or a cold disk makes a listing wait. The kernel caches nothing (entry and attribute
// timeouts 0), so every walk pays every request.
//
//   slow_fs [--delay-us N] [--threads N] [--stats FILE] SOURCE MOUNTPOINT
//
// Runs in the foreground until unmounted (fusermount3 -u MOUNTPOINT). With --stats, FILE holds
// "peak N", the largest number of delayed requests that were in flight at once; SIGUSR1 starts
// a new count (the file is rewritten at the next request). The loop is libfuse's multi-threaded
// one with up to --threads (default 1024) threads and a device descriptor per thread (clone_fd),
// so the server is never what a walk waits for.
#define FUSE_USE_VERSION 312
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <fuse_lowlevel.h>
#include <inttypes.h>
#include <pthread.h>
#include <signal.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <time.h>
#include <unistd.h>

// One inode the kernel knows: an O_PATH descriptor, found again by device and inode number.
struct Inode {
  int fd;
  dev_t dev;
  ino_t ino;
  uint64_t lookups;  // guarded by table_lock
  struct Inode* next;
};

enum { kBuckets = 1 << 16 };

static struct Inode root;
static struct Inode* table[kBuckets];
static pthread_mutex_t table_lock = PTHREAD_MUTEX_INITIALIZER;
static long delay_us = 1000;
static const char* stats_path;
static atomic_int in_flight;
static atomic_int peak;
static pthread_mutex_t stats_lock = PTHREAD_MUTEX_INITIALIZER;

static struct Inode* InodeOf(fuse_ino_t ino) {
  return ino == FUSE_ROOT_ID ? &root : (struct Inode*)(uintptr_t)ino;
}

static void WritePeak(int value) {
  if (stats_path == NULL) return;
  pthread_mutex_lock(&stats_lock);
  if (atomic_load(&peak) == value) {  // a later, larger peak wrote already
    FILE* f = fopen(stats_path, "w");
    if (f != NULL) {
      fprintf(f, "peak %d\n", value);
      fclose(f);
    }
  }
  pthread_mutex_unlock(&stats_lock);
}

// Called before each delayed request: counts it in flight and sleeps.
static void Begin(void) {
  int now = atomic_fetch_add(&in_flight, 1) + 1;
  int seen = atomic_load(&peak);
  while (now > seen) {
    if (atomic_compare_exchange_weak(&peak, &seen, now)) {
      WritePeak(now);
      break;
    }
  }
  struct timespec pause = {delay_us / 1000000, (delay_us % 1000000) * 1000};
  while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
  }
}

static void End(void) { atomic_fetch_sub(&in_flight, 1); }

static void ResetPeak(int signal_number) {
  (void)signal_number;
  atomic_store(&peak, 0);
}

static void ReplyEntry(fuse_req_t req, fuse_ino_t parent, const char* name) {
  struct fuse_entry_param entry;
  memset(&entry, 0, sizeof(entry));
  int parent_fd = InodeOf(parent)->fd;
  int fd = openat(parent_fd, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0 || fstatat(fd, "", &entry.attr, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW) != 0) {
    int error = errno;
    if (fd >= 0) close(fd);
    fuse_reply_err(req, error);
    return;
  }
  size_t bucket = (entry.attr.st_ino ^ entry.attr.st_dev) % kBuckets;
  pthread_mutex_lock(&table_lock);
  struct Inode* inode = table[bucket];
  while (inode != NULL && (inode->ino != entry.attr.st_ino || inode->dev != entry.attr.st_dev)) {
    inode = inode->next;
  }
  if (inode != NULL) {
    close(fd);
  } else {
    inode = calloc(1, sizeof(*inode));
    if (inode == NULL) abort();
    inode->fd = fd;
    inode->dev = entry.attr.st_dev;
    inode->ino = entry.attr.st_ino;
    inode->next = table[bucket];
    table[bucket] = inode;
  }
  ++inode->lookups;
  pthread_mutex_unlock(&table_lock);
  entry.ino = (uintptr_t)inode;
  entry.attr_timeout = 0;
  entry.entry_timeout = 0;
  fuse_reply_entry(req, &entry);
}

static void Forget(fuse_ino_t ino, uint64_t count) {
  if (ino == FUSE_ROOT_ID) return;
  struct Inode* inode = InodeOf(ino);
  pthread_mutex_lock(&table_lock);
  inode->lookups -= count;
  if (inode->lookups == 0) {
    struct Inode** link = &table[(inode->ino ^ inode->dev) % kBuckets];
    while (*link != inode) link = &(*link)->next;
    *link = inode->next;
    close(inode->fd);
    free(inode);
  }
  pthread_mutex_unlock(&table_lock);
}

static void OpInit(void* userdata, struct fuse_conn_info* conn) {
  (void)userdata;
  // Plain readdir: the kernel then looks up each name it needs, as on a drive without
  // attribute prefetching, and every lookup is delayed.
  conn->want &= ~(FUSE_CAP_READDIRPLUS | FUSE_CAP_READDIRPLUS_AUTO);
}

static void OpLookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
  Begin();
  ReplyEntry(req, parent, name);
  End();
}

static void OpForget(fuse_req_t req, fuse_ino_t ino, uint64_t nlookup) {
  Forget(ino, nlookup);
  fuse_reply_none(req);
}

static void OpForgetMulti(fuse_req_t req, size_t count, struct fuse_forget_data* forgets) {
  for (size_t i = 0; i < count; ++i) Forget(forgets[i].ino, forgets[i].nlookup);
  fuse_reply_none(req);
}

static void OpGetattr(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info* fi) {
  (void)fi;
  Begin();
  struct stat attr;
  if (fstatat(InodeOf(ino)->fd, "", &attr, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW) != 0) {
    fuse_reply_err(req, errno);
  } else {
    fuse_reply_attr(req, &attr, 0);
  }
  End();
}

static void OpReadlink(fuse_req_t req, fuse_ino_t ino) {
  char target[PATH_MAX + 1];
  ssize_t length = readlinkat(InodeOf(ino)->fd, "", target, PATH_MAX);
  if (length < 0) {
    fuse_reply_err(req, errno);
    return;
  }
  target[length] = '\0';
  fuse_reply_readlink(req, target);
}

struct OpenDir {
  DIR* dir;
  off_t offset;
  struct dirent* entry;  // read but not yet returned
};

static void OpOpendir(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info* fi) {
  Begin();
  char path[64];
  snprintf(path, sizeof(path), "/proc/self/fd/%d", InodeOf(ino)->fd);
  int fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  struct OpenDir* open_dir = fd < 0 ? NULL : calloc(1, sizeof(*open_dir));
  if (open_dir != NULL) open_dir->dir = fdopendir(fd);
  if (open_dir == NULL || open_dir->dir == NULL) {
    int error = errno;
    if (fd >= 0) close(fd);
    free(open_dir);
    fuse_reply_err(req, error);
  } else {
    fi->fh = (uintptr_t)open_dir;
    fuse_reply_open(req, fi);
  }
  End();
}

static void OpReaddir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t offset,
                      struct fuse_file_info* fi) {
  (void)ino;
  Begin();
  struct OpenDir* open_dir = (struct OpenDir*)(uintptr_t)fi->fh;
  char* buffer = malloc(size);
  if (buffer == NULL) {
    fuse_reply_err(req, ENOMEM);
    End();
    return;
  }
  if (offset != open_dir->offset) {
    seekdir(open_dir->dir, offset);
    open_dir->entry = NULL;
    open_dir->offset = offset;
  }
  size_t used = 0;
  for (;;) {
    if (open_dir->entry == NULL) {
      errno = 0;
      open_dir->entry = readdir(open_dir->dir);
      if (open_dir->entry == NULL) break;
    }
    struct dirent* entry = open_dir->entry;
    struct stat attr;
    memset(&attr, 0, sizeof(attr));
    attr.st_ino = entry->d_ino;
    attr.st_mode = (mode_t)entry->d_type << 12;
    size_t need =
        fuse_add_direntry(req, buffer + used, size - used, entry->d_name, &attr, entry->d_off);
    if (need > size - used) break;  // kept for the next call
    used += need;
    open_dir->offset = entry->d_off;
    open_dir->entry = NULL;
  }
  fuse_reply_buf(req, buffer, used);
  free(buffer);
  End();
}

static void OpReleasedir(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info* fi) {
  (void)ino;
  struct OpenDir* open_dir = (struct OpenDir*)(uintptr_t)fi->fh;
  closedir(open_dir->dir);
  free(open_dir);
  fuse_reply_err(req, 0);
}

static void OpStatfs(fuse_req_t req, fuse_ino_t ino) {
  struct statvfs stats;
  if (fstatvfs(InodeOf(ino)->fd, &stats) != 0) {
    fuse_reply_err(req, errno);
  } else {
    fuse_reply_statfs(req, &stats);
  }
}

static const struct fuse_lowlevel_ops kOps = {
    .init = OpInit,
    .lookup = OpLookup,
    .forget = OpForget,
    .forget_multi = OpForgetMulti,
    .getattr = OpGetattr,
    .readlink = OpReadlink,
    .opendir = OpOpendir,
    .readdir = OpReaddir,
    .releasedir = OpReleasedir,
    .statfs = OpStatfs,
};

static int Usage(void) {
  fprintf(stderr, "usage: slow_fs [--delay-us N] [--threads N] [--stats FILE] SOURCE MOUNTPOINT\n");
  return 2;
}

int main(int argc, char** argv) {
  unsigned threads = 1024;
  const char* source = NULL;
  const char* mountpoint = NULL;
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--delay-us") == 0 && i + 1 < argc) {
      delay_us = atol(argv[++i]);
    } else if (strcmp(argv[i], "--threads") == 0 && i + 1 < argc) {
      threads = (unsigned)atoi(argv[++i]);
    } else if (strcmp(argv[i], "--stats") == 0 && i + 1 < argc) {
      stats_path = argv[++i];
    } else if (source == NULL) {
      source = argv[i];
    } else if (mountpoint == NULL) {
      mountpoint = argv[i];
    } else {
      return Usage();
    }
  }
  if (source == NULL || mountpoint == NULL || delay_us < 0) return Usage();
  root.fd = open(source, O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (root.fd < 0) {
    fprintf(stderr, "slow_fs: cannot open %s: %s\n", source, strerror(errno));
    return 1;
  }
  signal(SIGUSR1, ResetPeak);
  if (stats_path != NULL) WritePeak(0);

  // default_permissions: the kernel checks modes itself, so the file system needs no access op.
  char* fuse_argv[] = {argv[0], "-o", "ro,default_permissions,fsname=slow_fs,subtype=slow_fs",
                       NULL};
  struct fuse_args args = FUSE_ARGS_INIT(3, fuse_argv);
  struct fuse_session* session = fuse_session_new(&args, &kOps, sizeof(kOps), NULL);
  if (session == NULL) return 1;
  int status = 1;
  if (fuse_set_signal_handlers(session) == 0) {
    if (fuse_session_mount(session, mountpoint) == 0) {
      struct fuse_loop_config* config = fuse_loop_cfg_create();
      fuse_loop_cfg_set_clone_fd(config, 1);
      fuse_loop_cfg_set_max_threads(config, threads);
      fuse_loop_cfg_set_idle_threads(config, threads);
      status = fuse_session_loop_mt(session, config) == 0 ? 0 : 1;
      fuse_loop_cfg_destroy(config);
      fuse_session_unmount(session);
    }
    fuse_remove_signal_handlers(session);
  }
  fuse_session_destroy(session);
  return status;
}
