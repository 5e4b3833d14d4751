/* A stand-in gateway for the benchmark: one fixed reply per connection, so what is timed is
 * the client and not the server. The reply is a small status result, or the bytes of
 * REPLY_FILE as they stand (prepared large replies).
 * usage: bench_gateway SOCKET_PATH [CONNECTIONS [REPLY_FILE]]
 *        (serves until killed, or CONNECTIONS when not negative) */
#define _GNU_SOURCE
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

static const char status_reply[] =
    "{\"id\":\"x\",\"result\":{\"extensions\":[{\"id\":\"a\",\"version\":\"1.0\"}],"
    "\"running\":true,\"version\":\"0.1.0\"}}\n";

static const char *reply = status_reply;
static size_t reply_size = sizeof status_reply - 1;

static char socket_path[sizeof(((struct sockaddr_un *)0)->sun_path)];

static void on_terminate(int signal_number) {
    (void)signal_number;
    unlink(socket_path);
    _exit(0);
}

static void serve(int fd) {
    /* A client that never finishes its line must not stall the clients after it. */
    struct timeval timeout = {.tv_sec = 5, .tv_usec = 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    char buffer[8192];
    for (;;) {
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        if (memchr(buffer, '\n', (size_t)n)) break;
    }
    const char *data = reply;
    size_t size = reply_size;
    while (size > 0) {
        ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        data += n;
        size -= (size_t)n;
    }
}

int main(int argc, char **argv) {
    if (argc < 2 || argc > 4) {
        fputs("usage: bench_gateway SOCKET_PATH [CONNECTIONS [REPLY_FILE]]\n", stderr);
        return 2;
    }
    long remaining = argc >= 3 ? strtol(argv[2], NULL, 10) : -1;
    if (remaining < 0) remaining = -1;
    if (argc == 4) {
        FILE *file = fopen(argv[3], "rb");
        if (!file) { perror(argv[3]); return 1; }
        char *bytes = NULL;
        size_t size = 0, capacity = 0, n;
        do {
            if (capacity - size < 1 << 20) {
                capacity = capacity * 2 + (1 << 20);
                bytes = realloc(bytes, capacity);
                if (!bytes) { perror("realloc"); return 1; }
            }
            n = fread(bytes + size, 1, capacity - size, file);
            size += n;
        } while (n > 0);
        fclose(file);
        reply = bytes;
        reply_size = size;
    }
    struct sockaddr_un address;
    memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    /* Bound under a temporary name and renamed once listening, so the path never exists
     * while a connect() to it could still be refused. */
    if (strlen(argv[1]) >= sizeof socket_path ||
        snprintf(address.sun_path, sizeof address.sun_path, "%s.tmp", argv[1]) >= (int)sizeof address.sun_path) {
        fputs("bench_gateway: socket path too long\n", stderr);
        return 2;
    }
    strcpy(socket_path, argv[1]);

    int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0) { perror("socket"); return 1; }
    unlink(address.sun_path);
    if (bind(listener, (const struct sockaddr *)&address, sizeof address) != 0) { perror("bind"); return 1; }
    if (listen(listener, 64) != 0) { perror("listen"); return 1; }

    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = on_terminate;
    sigaction(SIGTERM, &action, NULL);
    sigaction(SIGINT, &action, NULL);
    signal(SIGPIPE, SIG_IGN);

    if (rename(address.sun_path, socket_path) != 0) { perror("rename"); return 1; }

    while (remaining != 0) {
        int fd = accept4(listener, NULL, NULL, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            perror("accept");
            break;
        }
        serve(fd);
        close(fd);
        if (remaining > 0) --remaining;
    }
    unlink(socket_path);
    return 0;
}
