/* Times a command: wall time per run (CLOCK_MONOTONIC around posix_spawn .. wait4) and peak
 * RSS per run (wait4's rusage, which covers only that child).
 *
 *   timer [-n RUNS] [-w WARMUP] [-a SAMPLES] -- COMMAND [ARG...]
 *       runs COMMAND (stdout to /dev/null) WARMUP untimed times, then RUNS timed times;
 *       -a appends every timed run to SAMPLES as "nanoseconds rss_kib".
 *   timer -s SAMPLES...
 *       summarises sample files, e.g. of several interleaved blocks.
 *
 * Prints one line: runs=N median_us=.. p90_us=.. max_rss_kib=.. failures=N.
 * Exits 1 when any run failed, as its figures then measure an error path. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char **environ;

struct sample {
    uint64_t ns;
    long rss_kib;
};

struct samples {
    struct sample *items;
    size_t count, capacity;
};

static void push(struct samples *s, struct sample item) {
    if (s->count == s->capacity) {
        s->capacity = s->capacity ? s->capacity * 2 : 256;
        s->items = realloc(s->items, s->capacity * sizeof *s->items);
        if (!s->items) { perror("realloc"); exit(2); }
    }
    s->items[s->count++] = item;
}

static uint64_t now_ns(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (uint64_t)t.tv_sec * 1000000000u + (uint64_t)t.tv_nsec;
}

/* One run; returns 0 when the command exited 0. */
static int run_once(char **command, const posix_spawn_file_actions_t *actions, struct sample *out) {
    pid_t pid;
    uint64_t start = now_ns();
    int rc = posix_spawnp(&pid, command[0], actions, NULL, command, environ);
    if (rc != 0) {
        fprintf(stderr, "timer: %s: %s\n", command[0], strerror(rc));
        exit(2);
    }
    int status;
    struct rusage usage;
    pid_t waited;
    do waited = wait4(pid, &status, 0, &usage);
    while (waited < 0 && errno == EINTR);
    uint64_t end = now_ns();
    if (waited < 0) { perror("wait4"); exit(2); }
    out->ns = end - start;
    out->rss_kib = usage.ru_maxrss;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
}

static int by_time(const void *a, const void *b) {
    uint64_t x = ((const struct sample *)a)->ns, y = ((const struct sample *)b)->ns;
    return x < y ? -1 : x > y;
}

static void summarise(struct samples *s, size_t failures) {
    if (s->count == 0) {
        printf("runs=0 failures=%zu\n", failures);
        return;
    }
    qsort(s->items, s->count, sizeof *s->items, by_time);
    size_t n = s->count;
    double median = n % 2 ? (double)s->items[n / 2].ns
                          : ((double)s->items[n / 2 - 1].ns + (double)s->items[n / 2].ns) / 2;
    size_t p90_rank = (n * 9 + 9) / 10; /* nearest rank: ceil(0.9 n) */
    double p90 = (double)s->items[p90_rank - 1].ns;
    long max_rss = 0;
    for (size_t i = 0; i < n; ++i)
        if (s->items[i].rss_kib > max_rss) max_rss = s->items[i].rss_kib;
    printf("runs=%zu median_us=%.1f p90_us=%.1f max_rss_kib=%ld failures=%zu\n", n, median / 1000,
           p90 / 1000, max_rss, failures);
}

static int usage(void) {
    fputs("usage: timer [-n RUNS] [-w WARMUP] [-a SAMPLES] -- COMMAND [ARG...]\n"
          "       timer -s SAMPLES...\n",
          stderr);
    return 2;
}

static long count_argument(const char *text) {
    char *end;
    long value = strtol(text, &end, 10);
    if (*text == '\0' || *end != '\0' || value < 0) exit(usage());
    return value;
}

int main(int argc, char **argv) {
    long runs = 100, warmup = 5;
    const char *append_to = NULL;
    int summary_only = 0, opt;
    while ((opt = getopt(argc, argv, "+n:w:a:s")) != -1) {
        switch (opt) {
        case 'n': runs = count_argument(optarg); break;
        case 'w': warmup = count_argument(optarg); break;
        case 'a': append_to = optarg; break;
        case 's': summary_only = 1; break;
        default: return usage();
        }
    }
    struct samples samples = {0};

    if (summary_only) {
        if (optind == argc) return usage();
        for (int i = optind; i < argc; ++i) {
            FILE *file = fopen(argv[i], "r");
            if (!file) { perror(argv[i]); return 2; }
            unsigned long long ns;
            long rss;
            while (fscanf(file, "%llu %ld", &ns, &rss) == 2) push(&samples, (struct sample){ns, rss});
            fclose(file);
        }
        summarise(&samples, 0);
        return 0;
    }

    if (optind == argc || runs == 0) return usage();
    char **command = argv + optind;

    int devnull = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (devnull < 0) { perror("/dev/null"); return 2; }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, devnull, STDOUT_FILENO);

    FILE *out = NULL;
    if (append_to && !(out = fopen(append_to, "a"))) { perror(append_to); return 2; }

    size_t failures = 0;
    struct sample sample;
    /* Warm-up fills the page cache and the dynamic loader's caches; its runs are not kept. */
    for (long i = 0; i < warmup; ++i) failures += (size_t)run_once(command, &actions, &sample);
    for (long i = 0; i < runs; ++i) {
        failures += (size_t)run_once(command, &actions, &sample);
        push(&samples, sample);
        if (out) fprintf(out, "%llu %ld\n", (unsigned long long)sample.ns, sample.rss_kib);
    }
    if (out) fclose(out);
    posix_spawn_file_actions_destroy(&actions);
    summarise(&samples, failures);
    return failures ? 1 : 0;
}
