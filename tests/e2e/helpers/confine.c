// Runs a program under conditions that reach it alone: the sandbox that starts this launcher, and
// the test around it, keep their own limits and system calls. Linked statically, because the box
// it runs in holds nothing but the fixture.
//
//   confine [--nofile N] [--as KIB] [--stack BYTES] [--user UID] [--nproc N] [--cpus LIST]
//           [--fail SYSCALL=ERRNO[/EVERY]]... [--count SYSCALL]... [--record-writes]
//           [--record-paths] [--inherit N] [--peak-threads] -- PROGRAM [ARG...]
//
// The program runs in a child. With --fail, --count, --record-writes or --record-paths the child
// installs a seccomp filter whose chosen calls come to this process (a user notification): each is
// counted, a failing call is answered with the errno (every call, or every EVERY-th), a counted one
// is let through, a write to standard output is copied
// and let through, and so is the path of an open or stat that the system resolves from the root or
// the working folder (absolute, or relative to AT_FDCWD).
// With --inherit the program starts holding N descriptors more, as one started by a parent that
// leaks its own does; the child reports how many it hands on, and how many more the program may
// open under the limit. Once the child has exec'd, its
// limits, user and CPUs are read from its own /proc entry. With --peak-threads (and no seccomp
// rule, whose calls this process would serve instead) the program's threads are read from its
// /proc entry every 200 us until it ends, and the most seen reported. At the
// end one report goes to standard error, a line a fact, each starting "confine: ", and the
// launcher ends as the program did (its status, or its signal).
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#define MAX_RULES 16

struct Name {
  const char* name;
  int value;
};

static const struct Name kSyscalls[] = {
    {"openat2", SYS_openat2},
    {"openat", SYS_openat},
    {"open", SYS_open},
    {"statx", SYS_statx},
    {"clone3", SYS_clone3},
    {"clone", SYS_clone},
    {"write", SYS_write},
    {"getdents64", SYS_getdents64},
    {"newfstatat", SYS_newfstatat},
    {"close", SYS_close},
    {"mmap", SYS_mmap},
    {"fstat", SYS_fstat},
};

static const struct Name kErrnos[] = {
    {"ENOSYS", ENOSYS}, {"EAGAIN", EAGAIN}, {"EMFILE", EMFILE},     {"ENFILE", ENFILE},
    {"ENOMEM", ENOMEM}, {"EACCES", EACCES}, {"EPERM", EPERM},       {"EIO", EIO},
    {"EINTR", EINTR},   {"ENOENT", ENOENT}, {"ENOTCONN", ENOTCONN}, {"ETIMEDOUT", ETIMEDOUT},
};

struct Rule {
  const char* name;
  int nr;
  int error;  // 0: let the call through (only counted, or recorded)
  long every;
  long calls;
  long failed;
};

static struct Rule rules[MAX_RULES];
static int rule_count;
static int record_writes;
static int record_paths;

// The calls whose path --record-paths records: the argument that holds it, and the one that holds
// the folder it is relative to (-1: always the working folder).
static const struct {
  const char* name;
  int path, base;
} kPathCalls[] = {
    {"open", 0, -1}, {"openat", 1, 0}, {"openat2", 1, 0}, {"statx", 1, 0}, {"newfstatat", 1, 0}};

static void Die(const char* what) {
  fprintf(stderr, "confine: fatal: %s: %s\n", what, strerror(errno));
  exit(125);
}

static int Lookup(const struct Name* table, size_t n, const char* name) {
  for (size_t i = 0; i < n; i++)
    if (strcmp(table[i].name, name) == 0) return table[i].value;
  fprintf(stderr, "confine: fatal: unknown name '%s'\n", name);
  exit(125);
}

static struct Rule* RuleFor(const char* name) {
  int nr = Lookup(kSyscalls, sizeof kSyscalls / sizeof *kSyscalls, name);
  for (int i = 0; i < rule_count; i++)
    if (rules[i].nr == nr) return &rules[i];
  if (rule_count == MAX_RULES) {
    fprintf(stderr, "confine: fatal: too many rules\n");
    exit(125);
  }
  rules[rule_count] = (struct Rule){.name = name, .nr = nr, .every = 1};
  return &rules[rule_count++];
}

// --fail openat2=ENOSYS, --fail openat2=EMFILE/25
static void AddFailure(char* text) {
  char* equals = strchr(text, '=');
  if (!equals) {
    fprintf(stderr, "confine: fatal: --fail wants SYSCALL=ERRNO[/EVERY]\n");
    exit(125);
  }
  *equals = '\0';
  char* slash = strchr(equals + 1, '/');
  if (slash) *slash = '\0';
  struct Rule* rule = RuleFor(text);
  rule->error = Lookup(kErrnos, sizeof kErrnos / sizeof *kErrnos, equals + 1);
  rule->every = slash ? atol(slash + 1) : 1;
  if (rule->every < 1) rule->every = 1;
}

static void Limit(int resource, const char* value) {
  struct rlimit limit = {.rlim_cur = strtoull(value, NULL, 10)};
  limit.rlim_max = limit.rlim_cur;
  if (setrlimit(resource, &limit) != 0) Die("setrlimit");
}

static int InstallFilter(void) {
  struct sock_filter code[4 + 2 * MAX_RULES];
  int n = 0;
  code[n++] =
      (struct sock_filter)BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch));
  code[n++] = (struct sock_filter)BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0);
  code[n++] = (struct sock_filter)BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
  code[n++] =
      (struct sock_filter)BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr));
  for (int i = 0; i < rule_count; i++) {
    code[n++] = (struct sock_filter)BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, rules[i].nr, 0, 1);
    code[n++] = (struct sock_filter)BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF);
  }
  code[n++] = (struct sock_filter)BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
  struct sock_fprog program = {.len = (unsigned short)n, .filter = code};
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) Die("no_new_privs");
  int listener = (int)syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER,
                              SECCOMP_FILTER_FLAG_NEW_LISTENER, &program);
  if (listener < 0) Die("seccomp");
  return listener;
}

static void SendFd(int socket, int fd) {
  char data = 0;
  struct iovec iov = {.iov_base = &data, .iov_len = 1};
  union {
    struct cmsghdr header;
    char space[CMSG_SPACE(sizeof(int))];
  } control = {0};
  struct msghdr message = {
      .msg_iov = &iov, .msg_iovlen = 1, .msg_control = &control, .msg_controllen = sizeof control};
  struct cmsghdr* header = CMSG_FIRSTHDR(&message);
  header->cmsg_level = SOL_SOCKET;
  header->cmsg_type = SCM_RIGHTS;
  header->cmsg_len = CMSG_LEN(sizeof(int));
  memcpy(CMSG_DATA(header), &fd, sizeof fd);
  if (sendmsg(socket, &message, 0) != 1) Die("sendmsg");
}

static int ReceiveFd(int socket) {
  char data;
  struct iovec iov = {.iov_base = &data, .iov_len = 1};
  union {
    struct cmsghdr header;
    char space[CMSG_SPACE(sizeof(int))];
  } control;
  struct msghdr message = {
      .msg_iov = &iov, .msg_iovlen = 1, .msg_control = &control, .msg_controllen = sizeof control};
  if (recvmsg(socket, &message, 0) != 1) return -1;
  struct cmsghdr* header = CMSG_FIRSTHDR(&message);
  if (!header || header->cmsg_type != SCM_RIGHTS) return -1;
  int fd;
  memcpy(&fd, CMSG_DATA(header), sizeof fd);
  return fd;
}

struct Options {
  const char *nofile, *as, *stack, *user, *nproc, *cpus, *inherit;
};

// Leaves n more descriptors open across the exec: one object, duplicated (the box has no
// /dev/null to open).
static void Inherit(long n) {
  if (n <= 0) return;
  int fd = eventfd(0, 0);
  if (fd < 0) Die("eventfd");
  for (long k = 1; k < n; k++)
    if (fcntl(fd, F_DUPFD, 0) < 0) Die("dup");
}

// The descriptors the program will hold when it starts: those open without close-on-exec.
static int HandedOn(void) {
  DIR* fds = opendir("/proc/self/fd");
  if (!fds) Die("open /proc/self/fd");
  int count = 0;
  for (struct dirent* entry; (entry = readdir(fds));) {
    int fd = atoi(entry->d_name);
    if (entry->d_name[0] == '.' || fd == dirfd(fds)) continue;
    int flags = fcntl(fd, F_GETFD);
    count += flags >= 0 && !(flags & FD_CLOEXEC);
  }
  closedir(fds);
  return count;
}

// How many more descriptors the program may open when it starts: the numbers below the limit
// that are free then (a descriptor held at or above the limit takes none of them).
static int Spare(void) {
  struct rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) Die("getrlimit");
  int spare = 0;
  for (rlim_t fd = 0; fd < limit.rlim_cur && fd < (1 << 20); fd++) {
    int flags = fcntl((int)fd, F_GETFD);
    spare += flags < 0 || (flags & FD_CLOEXEC);
  }
  return spare;
}

// In the child: every condition, in an order that keeps each possible, then the program.
static void RunChild(const struct Options* o, char** program, int exec_pipe, int fd_socket,
                     pid_t parent) {
  // First: before a limit that may leave no room for them, a user who may not read this
  // process's /proc entry, and the filter, whose calls this process does not serve until the exec.
  if (o->inherit) Inherit(atol(o->inherit));
  fprintf(stderr, "confine: held %d\n", HandedOn());
  fflush(stderr);
  if (o->cpus) {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (char* part = strtok(strdup(o->cpus), ","); part; part = strtok(NULL, ",")) {
      int first, last;
      int fields = sscanf(part, "%d-%d", &first, &last);
      if (fields < 1) Die("cpus");
      for (int cpu = first; cpu <= (fields == 2 ? last : first); cpu++) CPU_SET(cpu, &set);
    }
    if (sched_setaffinity(0, sizeof set, &set) != 0) Die("sched_setaffinity");
  }
  if (o->user) {
    uid_t id = (uid_t)atol(o->user);
    if (setgroups(0, NULL) != 0 || setresgid(id, id, id) != 0 || setresuid(id, id, id) != 0)
      Die("become the user");
  }
  if (o->nofile) Limit(RLIMIT_NOFILE, o->nofile);
  if (o->as) Limit(RLIMIT_AS, o->as);
  if (o->stack) Limit(RLIMIT_STACK, o->stack);
  if (o->nproc) Limit(RLIMIT_NPROC, o->nproc);
  fprintf(stderr, "confine: spare %d\n", Spare());
  fflush(stderr);
  // After the user change, which clears it; the launcher's end (a killed box) ends the program.
  if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) Die("pdeathsig");
  if (getppid() != parent) _exit(125);
  if (fd_socket >= 0) {
    int listener = InstallFilter();
    SendFd(fd_socket, listener);
    close(listener);
    close(fd_socket);
  }
  execv(program[0], program);
  int error = errno;
  if (write(exec_pipe, &error, sizeof error) < 0) _exit(127);
  _exit(127);
}

// The fields of /proc/PID/limits and /proc/PID/status that a test asks for.
static void ReportProc(pid_t pid) {
  static const char* const limits[][2] = {{"Max open files", "nofile"},
                                          {"Max address space", "as"},
                                          {"Max stack size", "stack"},
                                          {"Max processes", "nproc"}};
  char path[64], line[512];
  snprintf(path, sizeof path, "/proc/%d/limits", (int)pid);
  FILE* file = fopen(path, "r");
  if (!file) Die("open the program's limits");
  while (fgets(line, sizeof line, file))
    for (size_t i = 0; i < sizeof limits / sizeof *limits; i++) {
      size_t length = strlen(limits[i][0]);
      char soft[32], hard[32];
      if (strncmp(line, limits[i][0], length) == 0 && line[length] == ' ' &&
          sscanf(line + length, "%31s %31s", soft, hard) == 2)
        fprintf(stderr, "confine: %s %s %s\n", limits[i][1], soft, hard);
    }
  fclose(file);
  snprintf(path, sizeof path, "/proc/%d/status", (int)pid);
  file = fopen(path, "r");
  if (!file) Die("open the program's status");
  while (fgets(line, sizeof line, file)) {
    unsigned real, effective;
    char cpus[256];
    if (sscanf(line, "Uid: %u %u", &real, &effective) == 2)
      fprintf(stderr, "confine: uid %u %u\n", real, effective);
    if (sscanf(line, "Cpus_allowed_list: %255s", cpus) == 1)
      fprintf(stderr, "confine: cpus %s\n", cpus);
  }
  fclose(file);
}

struct Writes {
  char* text;  // one "confine: write HEX" line a write, joined
  size_t length, capacity;
};

static void Append(struct Writes* w, const char* text, size_t n) {
  if (w->length + n + 1 > w->capacity) {
    w->capacity = (w->length + n + 1) * 2;
    w->text = realloc(w->text, w->capacity);
    if (!w->text) Die("realloc");
  }
  memcpy(w->text + w->length, text, n);
  w->length += n;
  w->text[w->length] = '\0';
}

static void RecordWrite(struct Writes* w, const struct seccomp_notif* call) {
  size_t size = (size_t)call->data.args[2];
  char* data = malloc(size ? size : 1);
  struct iovec local = {.iov_base = data, .iov_len = size};
  struct iovec remote = {.iov_base = (void*)(uintptr_t)call->data.args[1], .iov_len = size};
  ssize_t got = process_vm_readv((pid_t)call->pid, &local, 1, &remote, 1, 0);
  Append(w, "confine: write ", 15);
  static const char hex[] = "0123456789abcdef";
  for (ssize_t i = 0; i < got; i++) {
    char pair[2] = {hex[(unsigned char)data[i] >> 4], hex[(unsigned char)data[i] & 15]};
    Append(w, pair, 2);
  }
  Append(w, "\n", 1);
  free(data);
}

// "confine: path SYSCALL HEX" for an open or stat resolved from the root or the working
// folder; its path is read a page at a time, up to its end or PATH_MAX bytes.
static void RecordPath(struct Writes* w, const struct seccomp_notif* call) {
  for (size_t i = 0; i < sizeof kPathCalls / sizeof *kPathCalls; i++) {
    if (Lookup(kSyscalls, sizeof kSyscalls / sizeof *kSyscalls, kPathCalls[i].name) !=
        call->data.nr)
      continue;
    uintptr_t address = (uintptr_t)call->data.args[kPathCalls[i].path];
    char path[4097];
    size_t length = 0;
    while (length < sizeof path - 1) {
      size_t piece = 4096 - (address + length) % 4096;
      if (piece > sizeof path - 1 - length) piece = sizeof path - 1 - length;
      struct iovec local = {.iov_base = path + length, .iov_len = piece};
      struct iovec remote = {.iov_base = (void*)(address + length), .iov_len = piece};
      ssize_t got = process_vm_readv((pid_t)call->pid, &local, 1, &remote, 1, 0);
      if (got <= 0) break;
      void* end = memchr(path + length, '\0', (size_t)got);
      if (end) {
        length = (size_t)((char*)end - path);
        break;
      }
      length += (size_t)got;
    }
    int base = kPathCalls[i].base < 0 ? AT_FDCWD : (int)call->data.args[kPathCalls[i].base];
    if ((length == 0 || path[0] != '/') && base != AT_FDCWD) return;
    char head[64];
    Append(w, head, (size_t)snprintf(head, sizeof head, "confine: path %s ", kPathCalls[i].name));
    static const char hex[] = "0123456789abcdef";
    for (size_t j = 0; j < length; j++) {
      char pair[2] = {hex[(unsigned char)path[j] >> 4], hex[(unsigned char)path[j] & 15]};
      Append(w, pair, 2);
    }
    Append(w, "\n", 1);
    return;
  }
}

// Answers the child's filtered calls until it has ended.
static void Serve(int listener, pid_t child, struct Writes* writes, struct Writes* paths) {
  int pidfd = (int)syscall(SYS_pidfd_open, child, 0);
  if (pidfd < 0) Die("pidfd_open");
  struct seccomp_notif call;
  struct seccomp_notif_resp answer;
  for (;;) {
    struct pollfd fds[2] = {{.fd = listener, .events = POLLIN}, {.fd = pidfd, .events = POLLIN}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      Die("poll");
    }
    if (fds[0].revents & POLLIN) {
      memset(&call, 0, sizeof call);
      if (ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, &call) != 0) continue;  // the caller left
      memset(&answer, 0, sizeof answer);
      answer.id = call.id;
      answer.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
      for (int i = 0; i < rule_count; i++) {
        struct Rule* rule = &rules[i];
        if (rule->nr != call.data.nr) continue;
        rule->calls++;
        if (rule->error && rule->calls % rule->every == 0) {
          rule->failed++;
          answer.flags = 0;
          answer.error = -rule->error;
        } else if (record_writes && rule->nr == SYS_write && call.data.args[0] == 1) {
          RecordWrite(writes, &call);
        }
      }
      if (record_paths) RecordPath(paths, &call);
      ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, &answer);  // fails only if the caller left
      continue;
    }
    if (fds[1].revents & POLLIN) break;
    if (fds[0].revents & (POLLHUP | POLLERR)) break;
  }
  close(pidfd);
}

static long peak_threads = -1;  // -1: not sampled

// The Threads: line of /proc/PID/status; 0 once the process is gone.
static long ThreadsOf(const char* status_path) {
  char text[4096];
  int fd = open(status_path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  ssize_t got = read(fd, text, sizeof text - 1);
  close(fd);
  if (got <= 0) return 0;
  text[got] = '\0';
  const char* line = strstr(text, "\nThreads:");
  return line ? strtol(line + strlen("\nThreads:"), NULL, 10) : 0;
}

int main(int argc, char** argv) {
  struct Options o = {0};
  int i = 1;
  for (; i < argc && strcmp(argv[i], "--") != 0; i++) {
    const char* option = argv[i];
    const char* value = i + 1 < argc ? argv[i + 1] : NULL;
    if (strcmp(option, "--record-writes") == 0) {
      record_writes = 1;
      RuleFor("write");
      continue;
    }
    if (strcmp(option, "--peak-threads") == 0) {
      peak_threads = 0;
      continue;
    }
    if (strcmp(option, "--record-paths") == 0) {
      record_paths = 1;
      for (size_t k = 0; k < sizeof kPathCalls / sizeof *kPathCalls; k++)
        RuleFor(kPathCalls[k].name);
      continue;
    }
    if (!value) break;
    i++;
    if (strcmp(option, "--nofile") == 0) o.nofile = value;
    else if (strcmp(option, "--as") == 0) o.as = value;
    else if (strcmp(option, "--stack") == 0) o.stack = value;
    else if (strcmp(option, "--user") == 0) o.user = value;
    else if (strcmp(option, "--nproc") == 0) o.nproc = value;
    else if (strcmp(option, "--cpus") == 0) o.cpus = value;
    else if (strcmp(option, "--inherit") == 0) o.inherit = value;
    else if (strcmp(option, "--fail") == 0) AddFailure(argv[i]);
    else if (strcmp(option, "--count") == 0) RuleFor(value);
    else break;
  }
  if (i + 1 >= argc || strcmp(argv[i], "--") != 0) {
    fprintf(stderr, "usage: confine [options] -- PROGRAM [ARG...]\n");
    return 125;
  }
  char** program = argv + i + 1;
  // Started as /proc/self/fd/N: the program is not to inherit that descriptor.
  int own;
  if (sscanf(argv[0], "/proc/self/fd/%d", &own) == 1) fcntl(own, F_SETFD, FD_CLOEXEC);

  int exec_pipe[2], sockets[2] = {-1, -1};
  if (pipe2(exec_pipe, O_CLOEXEC) != 0) Die("pipe");
  if (rule_count > 0 && socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets) != 0)
    Die("socketpair");
  pid_t parent = getpid();
  pid_t child = fork();
  if (child < 0) Die("fork");
  if (child == 0) {
    close(exec_pipe[0]);
    if (sockets[0] >= 0) close(sockets[0]);
    RunChild(&o, program, exec_pipe[1], sockets[1], parent);
  }
  close(exec_pipe[1]);
  int listener = -1;
  if (sockets[0] >= 0) {
    close(sockets[1]);
    listener = ReceiveFd(sockets[0]);
    close(sockets[0]);
  }
  int error = 0;
  ssize_t got = read(exec_pipe[0], &error, sizeof error);
  close(exec_pipe[0]);
  if (got > 0) {
    fprintf(stderr, "confine: fatal: cannot run %s: %s\n", program[0], strerror(error));
    waitpid(child, NULL, 0);
    return 127;
  }
  if (rule_count > 0 && listener < 0) {
    fprintf(stderr, "confine: fatal: no seccomp listener from the child\n");
    kill(child, SIGKILL);
    return 125;
  }
  ReportProc(child);  // the child is the program now, and stays until it is waited for
  struct Writes writes = {0}, paths = {0};
  if (listener >= 0) Serve(listener, child, &writes, &paths);
  int status;
  struct rusage usage;
  if (peak_threads >= 0 && listener < 0) {
    char status_path[64];
    snprintf(status_path, sizeof status_path, "/proc/%d/status", (int)child);
    for (;;) {
      pid_t ended = wait4(child, &status, WNOHANG, &usage);
      if (ended == child) break;
      if (ended < 0 && errno != EINTR) Die("wait4");
      long threads = ThreadsOf(status_path);
      if (threads > peak_threads) peak_threads = threads;
      usleep(200);
    }
  } else {
    while (wait4(child, &status, 0, &usage) < 0)
      if (errno != EINTR) Die("wait4");
  }
  for (int r = 0; r < rule_count; r++) {
    fprintf(stderr, "confine: calls %s %ld\n", rules[r].name, rules[r].calls);
    if (rules[r].error) fprintf(stderr, "confine: failed %s %ld\n", rules[r].name, rules[r].failed);
  }
  if (writes.text) fputs(writes.text, stderr);
  if (paths.text) fputs(paths.text, stderr);
  fprintf(stderr, "confine: peak-kib %ld\n", usage.ru_maxrss);
  if (peak_threads >= 0 && listener < 0)
    fprintf(stderr, "confine: peak-threads %ld\n", peak_threads);
  fflush(stderr);
  if (WIFSIGNALED(status)) {
    signal(WTERMSIG(status), SIG_DFL);
    raise(WTERMSIG(status));
    return 128 + WTERMSIG(status);
  }
  return WEXITSTATUS(status);
}
