/* Load on the stand-in gateway plr-gateway, as its clients make it.
 * usage: gateway_load SOCKET screenshots CLIENTS SAMPLES
 *          CLIENTS threads ask for 2048x2048 screenshots of tab 11 one after another, reading
 *          each reply whole; meanwhile SAMPLES "status" requests are timed one at a time (each
 *          from connect to the end of its reply). Prints the median, p90 and largest time.
 *        gateway_load SOCKET wide CLIENTS
 *          CLIENTS threads each send one request line of about 1 MB, an object of 87,000 keys,
 *          all at once, and read their replies; returns when every one is answered.
 *        gateway_load SOCKET pages CLIENTS DELAY_MS
 *          CLIENTS threads each ask for the page of tab 12 ("read_tab") at once, wait DELAY_MS
 *          and then read their replies; prints how many came whole, and the time.
 *        gateway_load SOCKET waits CLIENTS SELECTOR_BYTES GATEWAY_PID
 *          CLIENTS waits for a selector of SELECTOR_BYTES on tab 11, sent in batches of 32;
 *          prints how many were answered at once (told busy) and the gateway's resident size
 *          while it keeps the others.
 *        gateway_load SOCKET behind TAB WAITS FILLS
 *          WAITS waits with 1 MB selectors on tab 11 kept aside, FILLS "fill_tab" of 1 MB on the
 *          fields #f0, #f1, ... of TAB, one 2048x2048 screenshot of tab 11 left unread, then the
 *          page of TAB asked for and a "status" behind it; prints the fills taken and refused, the
 *          status's time and the page's (from its request to its last byte, the screenshot read
 *          once the status has been answered or given up on).
 *        gateway_load SOCKET small CLIENTS
 *          CLIENTS clients ask for the page of tab 12 and read nothing; once 3 have read theirs, a
 *          small "read_tab" of tab 11 is timed.
 *        gateway_load SOCKET state TAB COUNT GATEWAY_PID
 *          COUNT "replace_tab" of 1 MB on #r0, #r1, ... and COUNT "fill_tab" on #f0, #f1, ... of
 *          TAB, then its page read; prints the changes taken and refused, the page's size and the
 *          gateway's peak memory.
 *        gateway_load SOCKET stop GATEWAY_PID
 *          asks for a 2048x2048 screenshot of tab 13, sends the gateway SIGTERM 3 s later and
 *          prints the reply's size and code, and the times from the signal to the reply and to
 *          the gateway's end. */
#define _GNU_SOURCE
#include <errno.h>
#include <signal.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

static const char *socket_path;
static atomic_int stopping;
static atomic_int screenshots_done;

static const char screenshot_line[] =
    "{\"id\":\"b\",\"method\":\"screenshot_tab\",\"params\":{\"tabId\":11,"
    "\"clip\":{\"x\":0,\"y\":0,\"width\":2048,\"height\":2048}}}\n";
static const char status_line[] = "{\"id\":\"s\",\"method\":\"status\"}\n";

static int connect_gateway(void) {
    struct sockaddr_un address;
    memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    snprintf(address.sun_path, sizeof address.sun_path, "%s", socket_path);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || connect(fd, (const struct sockaddr *)&address, sizeof address) != 0) {
        perror("gateway_load: connect");
        exit(1);
    }
    return fd;
}

/* One request line out, the reply read to its line feed; the reply's size, 0 when it had none. */
static size_t exchange(const char *line, size_t size) {
    int fd = connect_gateway();
    for (size_t sent = 0; sent < size;) {
        ssize_t n = send(fd, line + sent, size - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) { close(fd); return 0; }
        sent += (size_t)n;
    }
    static __thread char buffer[1 << 16];
    size_t received = 0;
    for (;;) {
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        received += (size_t)n;
        if (buffer[n - 1] == '\n') break;
    }
    close(fd);
    return received;
}

static double now_ms(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

static void *screenshot_client(void *unused) {
    (void)unused;
    while (!atomic_load(&stopping)) {
        if (exchange(screenshot_line, sizeof screenshot_line - 1) < 1000) {
            fputs("gateway_load: a screenshot came back short\n", stderr);
            exit(1);
        }
        atomic_fetch_add(&screenshots_done, 1);
    }
    return NULL;
}

static char *wide_line;
static size_t wide_size;

static void *wide_client(void *unused) {
    (void)unused;
    if (exchange(wide_line, wide_size) == 0) {
        fputs("gateway_load: no reply to a wide request\n", stderr);
        exit(1);
    }
    return NULL;
}

static int page_delay_ms;
static atomic_int pages_whole;

static void *page_client(void *unused) {
    (void)unused;
    static const char line[] = "{\"id\":\"p\",\"method\":\"read_tab\",\"params\":{\"tabId\":12}}\n";
    int fd = connect_gateway();
    if (send(fd, line, sizeof line - 1, MSG_NOSIGNAL) != (ssize_t)(sizeof line - 1)) { close(fd); return NULL; }
    usleep((useconds_t)page_delay_ms * 1000);
    static __thread char buffer[1 << 16];
    size_t received = 0;
    char last = 0;
    for (;;) {
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        received += (size_t)n;
        last = buffer[n - 1];
    }
    close(fd);
    if (last == '\n' && received > 1000000) atomic_fetch_add(&pages_whole, 1);
    return NULL;
}

static long status_kib(const char *pid, const char *key) {
    char path[64], line[256];
    snprintf(path, sizeof path, "/proc/%s/status", pid);
    FILE *status = fopen(path, "r");
    long kib = -1;
    if (status == NULL) return kib;
    while (fgets(line, sizeof line, status) != NULL)
        if (strncmp(line, key, strlen(key)) == 0) kib = atol(line + strlen(key));
    fclose(status);
    return kib;
}

static int waits(int clients, size_t selector_bytes, const char *pid) {
    char *line = malloc(selector_bytes + 200);
    size_t at = (size_t)sprintf(line, "{\"id\":\"w\",\"method\":\"wait_tab\",\"params\":{\"tabId\":11,"
                                      "\"timeoutMs\":86400000,\"selector\":\"");
    memset(line + at, 's', selector_bytes);
    at += selector_bytes;
    at += (size_t)sprintf(line + at, "\"}}\n");
    int *fds = calloc((size_t)clients, sizeof *fds);
    for (int i = 0; i < clients; ++i) {
        fds[i] = connect_gateway();
        for (size_t sent = 0; sent < at;) {
            ssize_t n = send(fds[i], line + sent, at - sent, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            sent += (size_t)n;
        }
        if (i % 32 == 31) usleep(300000); /* each batch handled before the next comes */
    }
    usleep(1000000);
    int told = 0;
    for (int i = 0; i < clients; ++i) {
        char byte;
        if (recv(fds[i], &byte, 1, MSG_DONTWAIT | MSG_PEEK) == 1) ++told;
    }
    printf("waits=%d selector_bytes=%zu told_busy=%d kept=%d rss_kib=%ld hwm_kib=%ld\n", clients, selector_bytes, told,
           clients - told, status_kib(pid, "VmRSS:"), status_kib(pid, "VmHWM:"));
    for (int i = 0; i < clients; ++i) close(fds[i]);
    return 0;
}

/* Ended: no process, or one that has exited and waits to be reaped. */
static int ended(const char *pid) {
    char path[64], stat[512];
    snprintf(path, sizeof path, "/proc/%s/stat", pid);
    FILE *file = fopen(path, "r");
    if (file == NULL) return 1;
    size_t n = fread(stat, 1, sizeof stat - 1, file);
    fclose(file);
    stat[n] = 0;
    const char *state = strrchr(stat, ')');
    return state == NULL || state[2] == 'Z';
}

static int stop_while_drawing(const char *pid) {
    static const char line[] = "{\"id\":\"b\",\"method\":\"screenshot_tab\",\"params\":{\"tabId\":13,"
                               "\"clip\":{\"x\":0,\"y\":0,\"width\":2048,\"height\":2048}}}\n";
    int fd = connect_gateway();
    if (send(fd, line, sizeof line - 1, MSG_NOSIGNAL) != (ssize_t)(sizeof line - 1)) return 1;
    sleep(3);
    double signalled = now_ms();
    kill((pid_t)atol(pid), SIGTERM);
    char reply[4096];
    size_t received = 0;
    for (;;) {
        ssize_t n = read(fd, reply + received, sizeof reply - 1 - received);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || received + (size_t)n >= sizeof reply - 1) break;
        received += (size_t)n;
    }
    reply[received] = 0;
    double replied = now_ms();
    close(fd);
    while (!ended(pid) && now_ms() - signalled < 120000) usleep(10000);
    const char *code = strstr(reply, "\"code\":\"");
    printf("stop while drawing: reply %zu bytes (%.*s) %.0f ms after the signal, gateway ended %.0f ms after it\n",
           received, code != NULL ? (int)strcspn(code + 8, "\"") : 4, code != NULL ? code + 8 : "none",
           replied - signalled, now_ms() - signalled);
    return 0;
}

static void send_all(int fd, const char *line, size_t size) {
    for (size_t sent = 0; sent < size;) {
        ssize_t n = send(fd, line + sent, size - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        sent += (size_t)n;
    }
}

/* Reads to the line feed or the end, giving up after `limit_s` of silence; the bytes read, and
 * whether the line came whole. */
static size_t read_reply(int fd, int limit_s, int *whole) {
    struct timeval limit = {limit_s, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    static char buffer[1 << 16];
    size_t received = 0;
    *whole = 0;
    for (;;) {
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        received += (size_t)n;
        if (buffer[n - 1] == '\n') { *whole = 1; break; }
    }
    return received;
}

/* One exchange whose reply is read with a limit: 1 when it came whole and holds a "result". */
static int exchange_result(const char *line, size_t size, int limit_s) {
    int fd = connect_gateway();
    send_all(fd, line, size);
    struct timeval limit = {limit_s, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    char head[64] = {0};
    ssize_t n = recv(fd, head, sizeof head - 1, MSG_PEEK);
    int whole = 0;
    read_reply(fd, limit_s, &whole);
    close(fd);
    return n > 0 && whole && strstr(head, "\"result\"") != NULL;
}

static char *megabyte_line(const char *format_head, const char *format_tail) {
    char *line = malloc(1100000);
    size_t at = (size_t)sprintf(line, "%s", format_head);
    memset(line + at, 'v', 1000000);
    at += 1000000;
    sprintf(line + at, "%s", format_tail);
    return line;
}

static int behind(int tab, int wait_count, int fills) {
    int *waits = calloc((size_t)wait_count + 1, sizeof *waits);
    char *wait = malloc(1100000);
    size_t at = (size_t)sprintf(wait, "{\"id\":\"w\",\"method\":\"wait_tab\",\"params\":{\"tabId\":11,"
                                      "\"timeoutMs\":86400000,\"selector\":\"");
    memset(wait + at, 's', 1000000);
    at += 1000000;
    at += (size_t)sprintf(wait + at, "\"}}\n");
    for (int i = 0; i < wait_count; ++i) {
        waits[i] = connect_gateway();
        send_all(waits[i], wait, at);
    }
    int taken = 0;
    for (int i = 0; i < fills; ++i) {
        char head[128];
        snprintf(head, sizeof head, "{\"id\":\"f\",\"method\":\"fill_tab\",\"params\":{\"tabId\":%d,\"selector\":\"#f%d\",\"value\":\"", tab, i);
        char *line = megabyte_line(head, "\"}}\n");
        taken += exchange_result(line, strlen(line), 60);
        free(line);
    }
    usleep(500000);
    int unread = connect_gateway();
    send_all(unread, screenshot_line, sizeof screenshot_line - 1);
    usleep(1000000);
    char page_line[128];
    snprintf(page_line, sizeof page_line, "{\"id\":\"p\",\"method\":\"read_tab\",\"params\":{\"tabId\":%d}}\n", tab);
    double asked = now_ms();
    int page = connect_gateway();
    send_all(page, page_line, strlen(page_line));
    usleep(300000);
    double status_began = now_ms();
    int status_ok = exchange_result(status_line, sizeof status_line - 1, 60);
    double status_ms = now_ms() - status_began;
    int whole = 0;
    read_reply(unread, 60, &whole);
    close(unread);
    size_t page_bytes = read_reply(page, 90, &whole);
    double page_ms = now_ms() - asked;
    close(page);
    printf("fills taken=%d refused=%d; status %s in %.0f ms; page %s (%zu bytes) %.0f ms after it was asked for\n", taken,
           fills - taken, status_ok ? "answered" : "NOT answered", status_ms, whole ? "whole" : "NOT whole", page_bytes,
           page_ms);
    for (int i = 0; i < wait_count; ++i) close(waits[i]);
    return 0;
}

static int small_after_pages(int clients) {
    static const char line[] = "{\"id\":\"p\",\"method\":\"read_tab\",\"params\":{\"tabId\":12}}\n";
    static const char small[] = "{\"id\":\"c\",\"method\":\"read_tab\",\"params\":{\"tabId\":11}}\n";
    int *fds = calloc((size_t)clients, sizeof *fds);
    for (int i = 0; i < clients; ++i) {
        fds[i] = connect_gateway();
        send_all(fds[i], line, sizeof line - 1);
    }
    usleep(2000000);
    for (int i = 0; i < 3; ++i) {
        int whole = 0;
        read_reply(fds[i], 90, &whole);
    }
    double began = now_ms();
    int ok = exchange_result(small, sizeof small - 1, 90);
    printf("small read_tab after %d pages, 3 read: %s in %.0f ms\n", clients, ok ? "answered" : "NOT answered",
           now_ms() - began);
    for (int i = 0; i < clients; ++i) close(fds[i]);
    return 0;
}

static int bounded_state(int tab, int count, const char *pid) {
    int taken = 0;
    for (int i = 0; i < 2 * count; ++i) {
        char head[128];
        if (i < count)
            snprintf(head, sizeof head, "{\"id\":\"r\",\"method\":\"replace_tab\",\"params\":{\"tabId\":%d,\"selector\":\"#r%d\",\"html\":\"", tab, i);
        else
            snprintf(head, sizeof head, "{\"id\":\"f\",\"method\":\"fill_tab\",\"params\":{\"tabId\":%d,\"selector\":\"#f%d\",\"value\":\"", tab, i - count);
        char *line = megabyte_line(head, "\"}}\n");
        taken += exchange_result(line, strlen(line), 60);
        free(line);
    }
    char page_line[128];
    snprintf(page_line, sizeof page_line, "{\"id\":\"p\",\"method\":\"read_tab\",\"params\":{\"tabId\":%d}}\n", tab);
    double began = now_ms();
    int page = connect_gateway();
    send_all(page, page_line, strlen(page_line));
    int whole = 0;
    size_t bytes = read_reply(page, 120, &whole);
    close(page);
    printf("state: changes taken=%d refused=%d; page %s (%zu bytes) in %.0f ms; peak %ld MiB\n", taken,
           2 * count - taken, whole ? "whole" : "NOT whole", bytes, now_ms() - began, status_kib(pid, "VmHWM:") / 1024);
    return 0;
}

static int by_value(const void *a, const void *b) {
    double x = *(const double *)a, y = *(const double *)b;
    return (x > y) - (x < y);
}

static void start(pthread_t *threads, int count, void *(*body)(void *)) {
    for (int i = 0; i < count; ++i)
        if (pthread_create(&threads[i], NULL, body, NULL) != 0) { perror("pthread_create"); exit(1); }
}

int main(int argc, char **argv) {
    if (argc < 4) {
        fputs("usage: gateway_load SOCKET screenshots CLIENTS SAMPLES | SOCKET wide CLIENTS |"
              " SOCKET pages CLIENTS DELAY_MS | SOCKET waits CLIENTS SELECTOR_BYTES GATEWAY_PID |"
              " SOCKET stop GATEWAY_PID | SOCKET behind TAB WAITS FILLS | SOCKET small CLIENTS |"
              " SOCKET state TAB COUNT GATEWAY_PID\n", stderr);
        return 2;
    }
    socket_path = argv[1];
    int clients = atoi(argv[3]);
    pthread_t *threads = calloc((size_t)clients, sizeof *threads);
    if (strcmp(argv[2], "wide") == 0) {
        wide_line = malloc(1100000);
        size_t at = (size_t)sprintf(wide_line, "{\"id\":\"w\",\"method\":\"status\",\"params\":{");
        for (int key = 0; key < 87000; ++key) at += (size_t)sprintf(wide_line + at, "%s\"k%05d\":0", key ? "," : "", key);
        at += (size_t)sprintf(wide_line + at, "}}\n");
        wide_size = at;
        start(threads, clients, wide_client);
        for (int i = 0; i < clients; ++i) pthread_join(threads[i], NULL);
        printf("%d wide requests of %zu bytes answered\n", clients, wide_size);
        return 0;
    }
    if (strcmp(argv[2], "pages") == 0 && argc == 5) {
        page_delay_ms = atoi(argv[4]);
        double began = now_ms();
        start(threads, clients, page_client);
        for (int i = 0; i < clients; ++i) pthread_join(threads[i], NULL);
        printf("pages: %d of %d replies whole in %.0f ms\n", atomic_load(&pages_whole), clients, now_ms() - began);
        return 0;
    }
    if (strcmp(argv[2], "stop") == 0) return stop_while_drawing(argv[3]);
    if (strcmp(argv[2], "behind") == 0 && argc == 6) return behind(clients, atoi(argv[4]), atoi(argv[5]));
    if (strcmp(argv[2], "small") == 0) return small_after_pages(clients);
    if (strcmp(argv[2], "state") == 0 && argc == 6) return bounded_state(clients, atoi(argv[4]), argv[5]);
    if (strcmp(argv[2], "waits") == 0 && argc == 6) return waits(clients, (size_t)atol(argv[4]), argv[5]);
    if (strcmp(argv[2], "screenshots") != 0 || argc != 5) {
        fputs("gateway_load: unknown mode\n", stderr);
        return 2;
    }
    int samples = atoi(argv[4]);
    double *times = calloc((size_t)samples, sizeof *times);
    start(threads, clients, screenshot_client);
    /* Timed only once the screenshots keep the gateway busy. */
    while (atomic_load(&screenshots_done) < clients) usleep(1000);
    for (int i = 0; i < samples; ++i) {
        double began = now_ms();
        if (exchange(status_line, sizeof status_line - 1) == 0) {
            fputs("gateway_load: status had no reply\n", stderr);
            return 1;
        }
        times[i] = now_ms() - began;
    }
    atomic_store(&stopping, 1);
    int made = atomic_load(&screenshots_done);
    for (int i = 0; i < clients; ++i) pthread_join(threads[i], NULL);
    qsort(times, (size_t)samples, sizeof *times, by_value);
    printf("clients=%d status_median_ms=%.2f status_p90_ms=%.2f status_max_ms=%.2f screenshots=%d\n", clients,
           times[samples / 2], times[samples * 9 / 10], times[samples - 1], made);
    return 0;
}
