// The least work a walk of a tree can do, as the machine's limit for the benchmark: each
// directory is opened once with openat() relative to its parent's descriptor and read with
// getdents64(); entries are counted and nothing else is done with them.
//
//   limit_walker [-j THREADS] [-2] DIR   (THREADS: 0 or absent = every CPU of the affinity mask)
//
// Prints the number of entries below DIR (files and directories, without . and ..).
// -2 opens and reads every directory twice, once for its files and once for its
// subdirectories, to show what a walk that lists each directory twice costs at the least.
// Threads share one stack of directories to open; a directory's descriptor stays open until
// every child queued from it has been opened, and the stack keeps that number small.
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

enum { kBufferBytes = 64 * 1024 };

struct Dir {
  int fd;
  atomic_int refs;  // this directory's own listing plus each queued child
};

struct Item {
  struct Dir* parent;
  struct Item* next;
  char name[];
};

static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t wake = PTHREAD_COND_INITIALIZER;
static struct Item* stack;
static long pending;  // items queued or being listed; guarded by lock
static int waiting;   // threads asleep on wake; guarded by lock
static atomic_long errors;
static int twice;

static void Release(struct Dir* dir) {
  if (atomic_fetch_sub_explicit(&dir->refs, 1, memory_order_acq_rel) == 1) {
    close(dir->fd);
    free(dir);
  }
}

static struct Item* NewItem(struct Dir* parent, const char* name) {
  size_t length = strlen(name) + 1;
  struct Item* item = malloc(sizeof(struct Item) + length);
  if (item == NULL) abort();
  item->parent = parent;
  memcpy(item->name, name, length);
  return item;
}

static int IsDir(int fd, const struct dirent64* entry) {
  if (entry->d_type != DT_UNKNOWN) return entry->d_type == DT_DIR;
  struct stat st;
  return fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
}

// The first of the two reads of -2: a descriptor of its own, only the files counted.
static long CountFiles(int parentFd, const char* name, char* buffer) {
  int fd = openat(parentFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    atomic_fetch_add(&errors, 1);
    return 0;
  }
  long count = 0;
  long got;
  while ((got = syscall(SYS_getdents64, fd, buffer, kBufferBytes)) > 0) {
    for (long offset = 0; offset < got;) {
      struct dirent64* entry = (struct dirent64*)(buffer + offset);
      offset += entry->d_reclen;
      const char* n = entry->d_name;
      if (n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0'))) continue;
      if (!IsDir(fd, entry)) ++count;
    }
  }
  if (got < 0) atomic_fetch_add(&errors, 1);
  close(fd);
  return count;
}

// Lists one directory; its subdirectories are pushed in one batch under one lock.
static long List(struct Dir* dir, char* buffer) {
  long count = 0;
  struct Item* first = NULL;
  struct Item* last = NULL;
  long children = 0;
  for (;;) {
    long got = syscall(SYS_getdents64, dir->fd, buffer, kBufferBytes);
    if (got <= 0) {
      if (got < 0) atomic_fetch_add(&errors, 1);
      break;
    }
    for (long offset = 0; offset < got;) {
      struct dirent64* entry = (struct dirent64*)(buffer + offset);
      offset += entry->d_reclen;
      const char* n = entry->d_name;
      if (n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0'))) continue;
      int isDir = IsDir(dir->fd, entry);
      if (!twice || isDir) ++count;
      if (!isDir) continue;
      struct Item* item = NewItem(dir, n);
      atomic_fetch_add_explicit(&dir->refs, 1, memory_order_relaxed);
      item->next = first;
      first = item;
      if (last == NULL) last = item;
      ++children;
    }
  }
  pthread_mutex_lock(&lock);
  if (first != NULL) {
    last->next = stack;
    stack = first;
    pending += children;
    if (waiting > 0) {
      if (children > 1) pthread_cond_broadcast(&wake);
      else pthread_cond_signal(&wake);
    }
  }
  if (--pending == 0) pthread_cond_broadcast(&wake);  // this listing is done
  pthread_mutex_unlock(&lock);
  Release(dir);
  return count;
}

static void* Worker(void* result) {
  char* buffer = malloc(kBufferBytes);
  if (buffer == NULL) abort();
  long count = 0;
  for (;;) {
    pthread_mutex_lock(&lock);
    while (stack == NULL && pending > 0) {
      ++waiting;
      pthread_cond_wait(&wake, &lock);
      --waiting;
    }
    if (stack == NULL) {  // pending == 0: the walk is over
      pthread_mutex_unlock(&lock);
      break;
    }
    struct Item* item = stack;
    stack = item->next;
    pthread_mutex_unlock(&lock);

    if (twice) count += CountFiles(item->parent->fd, item->name, buffer);
    int fd = openat(item->parent->fd, item->name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    Release(item->parent);
    free(item);
    if (fd < 0) {
      atomic_fetch_add(&errors, 1);
      pthread_mutex_lock(&lock);
      if (--pending == 0) pthread_cond_broadcast(&wake);
      pthread_mutex_unlock(&lock);
      continue;
    }
    struct Dir* dir = malloc(sizeof(struct Dir));
    if (dir == NULL) abort();
    dir->fd = fd;
    atomic_init(&dir->refs, 1);
    count += List(dir, buffer);
  }
  free(buffer);
  *(long*)result = count;
  return NULL;
}

int main(int argc, char** argv) {
  int threads = 0;
  const char* root = NULL;
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "-j") == 0 && i + 1 < argc) threads = atoi(argv[++i]);
    else if (strcmp(argv[i], "-2") == 0) twice = 1;
    else root = argv[i];
  }
  if (root == NULL) {
    fprintf(stderr, "usage: limit_walker [-j THREADS] [-2] DIR\n");
    return 2;
  }
  if (threads <= 0) {
    cpu_set_t set;
    threads = sched_getaffinity(0, sizeof(set), &set) == 0 ? CPU_COUNT(&set) : 1;
  }
  // Descriptors held open scale with the number of threads and the tree's depth.
  struct rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }

  struct Dir* top = malloc(sizeof(struct Dir));
  top->fd = open(root, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (top->fd < 0) {
    fprintf(stderr, "limit_walker: cannot open %s: %s\n", root, strerror(errno));
    return 1;
  }
  atomic_init(&top->refs, 1);
  pending = 1;
  char* buffer = malloc(kBufferBytes);
  long total = twice ? CountFiles(AT_FDCWD, root, buffer) : 0;
  total += List(top, buffer);
  free(buffer);

  long* counts = calloc((size_t)threads, sizeof(long));
  pthread_t* ids = calloc((size_t)threads, sizeof(pthread_t));
  for (int t = 1; t < threads; ++t) pthread_create(&ids[t], NULL, Worker, &counts[t]);
  Worker(&counts[0]);
  for (int t = 1; t < threads; ++t) pthread_join(ids[t], NULL);
  for (int t = 0; t < threads; ++t) total += counts[t];
  printf("%ld\n", total);
  if (atomic_load(&errors) != 0) {
    fprintf(stderr, "limit_walker: %ld directories could not be read\n", atomic_load(&errors));
    return 1;
  }
  return 0;
}
