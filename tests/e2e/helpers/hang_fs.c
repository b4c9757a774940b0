// A small FUSE file system whose chosen requests are never answered, as a daemon that hangs or a
// server that went away holds them: the kernel waits for the reply without interruption, and only
// an abort of the connection (/sys/fs/fuse/connections/N/abort) lets the caller go.
//
//   hang_fs [--subtype NAME] [--hang OP:PATH[@N]] [--slow OP:PATH=MS] [--fail OP:PATH=ERRNO]...
//           MOUNTPOINT ENTRY...
//
// ENTRY is a path below the root ("a/b/file.txt"; one that ends in "/" is a folder); the folders
// on the way are made. OP is lookup, getattr, opendir, readdir or statfs; PATH the absolute path
// it names ("/" for the root; for lookup the path looked up; one that ends in "*" names every path
// that begins with what comes before it). The first N such requests are
// answered, every later one is held (N 0, the default: from the start). Each held request writes
// "held OP PATH" to standard output. --slow answers each such request after MS milliseconds, as a
// healthy drive far away does; --fail answers each with the error number ERRNO, as a share whose
// server went away does. The mount's type is fuse.NAME (default fuse.hang). Nothing is cached by
// the kernel, so every request reaches the daemon. Runs in the foreground, on one thread (a held
// request costs no thread; a slow one delays the others), until unmounted or its connection is
// aborted.
#define FUSE_USE_VERSION 312
#define _GNU_SOURCE
#include <errno.h>
#include <fuse_lowlevel.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <time.h>

enum { kMaxNodes = 8192, kMaxRules = 32 };

struct Node {
  char* path;  // "/" or "/a/b"
  const char* name;
  int parent;  // index; the root is its own
  int directory;
};

enum Action { kHold, kSlow, kFail };

struct Rule {
  const char* op;
  const char* path;
  enum Action action;
  long value;  // kHold: requests still to answer before the rule holds; kSlow: ms; kFail: errno
};

static struct Node nodes[kMaxNodes];
static int nodeCount;
static struct Rule rules[kMaxRules];
static int ruleCount;

// Inode numbers are node index + 1, so the root is FUSE_ROOT_ID.
static int NodeOf(fuse_ino_t ino) {
  return ino >= 1 && ino <= (fuse_ino_t)nodeCount ? (int)ino - 1 : -1;
}

static int Find(const char* path) {
  for (int i = 0; i < nodeCount; ++i) {
    if (strcmp(nodes[i].path, path) == 0) return i;
  }
  return -1;
}

static int Add(const char* path, int directory) {
  int found = Find(path);
  if (found >= 0) return found;
  if (nodeCount == kMaxNodes) exit(2);
  char* copy = strdup(path);
  char* cut = strrchr(copy, '/');
  int parent = 0;
  if (cut != copy) {
    *cut = '\0';
    parent = Add(copy, 1);
    *cut = '/';
  } else if (nodeCount == 0) {
    parent = 0;  // the root
  } else {
    parent = Find("/");
  }
  nodes[nodeCount] = (struct Node){copy, cut + 1, parent, directory};
  return nodeCount++;
}

// Whether a request is done with by its rule (held, or failed); the first rule that names it
// counts it, a slow one delays it.
static int Names(const char* rule, const char* path) {
  size_t length = strlen(rule);
  if (length > 0 && rule[length - 1] == '*') return strncmp(rule, path, length - 1) == 0;
  return strcmp(rule, path) == 0;
}

static int Holds(fuse_req_t req, const char* op, const char* path) {
  for (int i = 0; i < ruleCount; ++i) {
    if (strcmp(rules[i].op, op) != 0 || !Names(rules[i].path, path)) continue;
    if (rules[i].action == kSlow) {
      struct timespec delay = {rules[i].value / 1000, (rules[i].value % 1000) * 1000000};
      nanosleep(&delay, NULL);
      return 0;
    }
    if (rules[i].action == kFail) {
      fuse_reply_err(req, (int)rules[i].value);
      return 1;
    }
    if (rules[i].value > 0) {
      --rules[i].value;
      return 0;
    }
    printf("held %s %s\n", op, path);
    fflush(stdout);
    return 1;
  }
  return 0;
}

static void Attributes(int node, struct stat* st) {
  memset(st, 0, sizeof(*st));
  st->st_ino = (ino_t)node + 1;
  st->st_mode = nodes[node].directory ? S_IFDIR | 0755 : S_IFREG | 0644;
  st->st_nlink = nodes[node].directory ? 2 : 1;
}

static void Lookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
  int dir = NodeOf(parent);
  if (dir < 0) {
    fuse_reply_err(req, ENOENT);
    return;
  }
  char path[4096];
  snprintf(path, sizeof(path), "%s/%s", dir == 0 ? "" : nodes[dir].path, name);
  if (Holds(req, "lookup", path)) return;
  int node = Find(path);
  if (node < 0) {
    fuse_reply_err(req, ENOENT);
    return;
  }
  struct fuse_entry_param entry = {.ino = (fuse_ino_t)node + 1};
  Attributes(node, &entry.attr);
  fuse_reply_entry(req, &entry);
}

static void GetAttr(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info* fi) {
  (void)fi;
  int node = NodeOf(ino);
  if (node < 0) {
    fuse_reply_err(req, ENOENT);
    return;
  }
  if (Holds(req, "getattr", nodes[node].path)) return;
  struct stat st;
  Attributes(node, &st);
  fuse_reply_attr(req, &st, 0);
}

static void OpenDir(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info* fi) {
  int node = NodeOf(ino);
  if (node < 0 || !nodes[node].directory) {
    fuse_reply_err(req, ENOTDIR);
    return;
  }
  if (Holds(req, "opendir", nodes[node].path)) return;
  fuse_reply_open(req, fi);
}

// The whole listing fits one reply of the sizes the kernel asks for: offsets count entries.
static void ReadDir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t offset,
                    struct fuse_file_info* fi) {
  (void)fi;
  int dir = NodeOf(ino);
  if (dir < 0) {
    fuse_reply_err(req, ENOENT);
    return;
  }
  if (Holds(req, "readdir", nodes[dir].path)) return;
  char* buffer = calloc(1, size);
  size_t used = 0;
  off_t index = 0;
  for (int i = 1; i < nodeCount; ++i) {
    if (nodes[i].parent != dir) continue;
    if (index++ < offset) continue;
    struct stat st;
    Attributes(i, &st);
    size_t need = fuse_add_direntry(req, buffer + used, size - used, nodes[i].name, &st, index);
    if (need > size - used) break;
    used += need;
  }
  fuse_reply_buf(req, buffer, used);
  free(buffer);
}

static void StatFs(fuse_req_t req, fuse_ino_t ino) {
  int node = NodeOf(ino);
  if (Holds(req, "statfs", node >= 0 ? nodes[node].path : "/")) return;
  struct statvfs st = {.f_bsize = 4096, .f_namemax = 255};
  fuse_reply_statfs(req, &st);
}

static const struct fuse_lowlevel_ops kOperations = {
    .lookup = Lookup,
    .getattr = GetAttr,
    .opendir = OpenDir,
    .readdir = ReadDir,
    .statfs = StatFs,
};

int main(int argc, char** argv) {
  const char* subtype = "hang";
  int i = 1;
  for (; i + 1 < argc && strncmp(argv[i], "--", 2) == 0; i += 2) {
    if (strcmp(argv[i], "--subtype") == 0) {
      subtype = argv[i + 1];
    } else if (strcmp(argv[i], "--hang") == 0 && ruleCount < kMaxRules) {
      char* hang = strdup(argv[i + 1]);
      char* colon = strchr(hang, ':');
      if (colon == NULL) return 2;
      *colon = '\0';
      char* at = strchr(colon + 1, '@');
      long answered = 0;
      if (at != NULL) {
        *at = '\0';
        answered = strtol(at + 1, NULL, 10);
      }
      rules[ruleCount++] = (struct Rule){hang, colon + 1, kHold, answered};
    } else if ((strcmp(argv[i], "--slow") == 0 || strcmp(argv[i], "--fail") == 0) &&
               ruleCount < kMaxRules) {
      char* rule = strdup(argv[i + 1]);
      char* colon = strchr(rule, ':');
      char* equals = strrchr(rule, '=');
      if (colon == NULL || equals == NULL || equals < colon) return 2;
      *colon = '\0';
      *equals = '\0';
      enum Action action = argv[i][2] == 's' ? kSlow : kFail;
      rules[ruleCount++] = (struct Rule){rule, colon + 1, action, strtol(equals + 1, NULL, 10)};
    } else {
      return 2;
    }
  }
  if (i >= argc) return 2;
  const char* mountpoint = argv[i++];
  Add("/", 1);
  for (; i < argc; ++i) {
    char path[4096];
    size_t length = strlen(argv[i]);
    int directory = length > 0 && argv[i][length - 1] == '/';
    snprintf(path, sizeof(path), "/%.*s", (int)(length - (size_t)directory), argv[i]);
    Add(path, directory);
  }

  char options[256];
  snprintf(options, sizeof(options), "fsname=hang,subtype=%s,allow_other", subtype);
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
